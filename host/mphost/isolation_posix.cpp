// The isolation's POSIX part: a child is a fork in a process group of its own.
#include "isolation_platform.h"

#include <cstdio>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mphost::validate {
namespace {

int channelToParent = -1;

void setNonBlocking(int descriptor) {
    fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK);
}

} // namespace

void takeChannelToParent(unsigned long long channel) {
    channelToParent = int(channel);
}

void sendToParent(const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t wrote = write(channelToParent, text.data() + done, text.size() - done);
        if (wrote <= 0) return;
        done += size_t(wrote);
    }
}

bool isChild() {
    return channelToParent >= 0;
}

// A crash's signal ends the child by itself.
void endCrashesAtOnce() {}

size_t threadCount() {
    size_t count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks))
            if (entry->d_name[0] != '.') ++count;
        closedir(tasks);
    }
    return count;
}

Child::Child(const ChildWork& work) {
    int channelEnds[2], outputEnds[2];
    if (pipe(channelEnds) != 0) {
        error = "cannot make a pipe to a child process";
        return;
    }
    if (pipe(outputEnds) != 0) {
        close(channelEnds[0]);
        close(channelEnds[1]);
        error = "cannot make a pipe to a child process";
        return;
    }
    std::fflush(nullptr); // nothing buffered may be written twice
    pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        close(channelEnds[0]);
        close(outputEnds[0]);
        const int nothing = open("/dev/null", O_RDONLY);
        dup2(nothing, 0);
        dup2(outputEnds[1], 1);
        dup2(outputEnds[1], 2);
        channelToParent = channelEnds[1];
        // No exit handlers, and no unwinding into the parent's code: they are the parent's.
        try {
            sendToParent(encodeOutcome(work.run(work.request)));
        } catch (...) {
            _exit(1);
        }
        _exit(0);
    }
    close(channelEnds[1]);
    close(outputEnds[1]);
    channel = channelEnds[0];
    output = outputEnds[0];
    if (pid < 0) {
        error = "cannot fork a child process";
        return;
    }
    setpgid(pid, pid); // here too, so that the group exists whichever runs first
    setNonBlocking(channel);
    setNonBlocking(output);
}

Child::~Child() {
    stopAll();
    for (int descriptor : {channel, output})
        if (descriptor >= 0) close(descriptor);
}

bool Child::read(Channel& into, Captured& captured) {
    return drainPipes(channel, output, readSome, into, captured);
}

std::optional<Ending> Child::ended() {
    int status = 0;
    if (reaped || waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
    reaped = true;
    if (WIFSIGNALED(status)) return Ending{true, strsignal(WTERMSIG(status)), 0};
    return Ending{false, "", static_cast<unsigned long>(WEXITSTATUS(status))};
}

uint64_t Child::residentBytes() const {
    unsigned long size = 0, resident = 0;
    const std::string statm = "/proc/" + std::to_string(pid) + "/statm";
    if (FILE* file = std::fopen(statm.c_str(), "r")) {
        if (std::fscanf(file, "%lu %lu", &size, &resident) != 2) resident = 0;
        std::fclose(file);
    }
    return uint64_t(resident) * uint64_t(sysconf(_SC_PAGESIZE));
}

void Child::pause() {
    pollfd readable[2] = {{channel, POLLIN, 0}, {output, POLLIN, 0}};
    poll(readable, 2, 10);
}

// The group outlives its first process while a process it started runs.
bool Child::othersLeft() const {
    return kill(-pid, 0) == 0;
}

// While the first process is not reaped its id is the group's; after, only while the group
// has members, so that the id cannot have gone to another group.
void Child::stopAll() {
    if (pid <= 0) return;
    if (reaped) {
        if (othersLeft()) kill(-pid, SIGKILL);
        return;
    }
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    reaped = true;
}

size_t Child::readSome(int descriptor, char* chunk, size_t room) {
    const ssize_t got = ::read(descriptor, chunk, room);
    return got > 0 ? size_t(got) : 0;
}

} // namespace mphost::validate
