#include "support/system_call_guard.h"

#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace mptest {

Guarded runWithoutSystemCalls(const std::function<void()>& work) {
    constexpr int noGuard = 3;
    std::fflush(nullptr); // nothing buffered may be written twice
    const pid_t child = fork();
    if (child < 0) return Guarded::Unavailable;
    if (child == 0) {
        if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0) _exit(noGuard);
        work();
        // exit, not exit_group (which strict mode forbids), and no exit handlers.
        syscall(SYS_exit, 0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return Guarded::Unavailable;
    if (WIFEXITED(status) && WEXITSTATUS(status) == noGuard) return Guarded::Unavailable;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Guarded::RanThrough
                                                         : Guarded::MadeSystemCall;
}

} // namespace mptest
