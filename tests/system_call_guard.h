// Shows that code makes no system call: no write, no memory mapping, no sleep, no lock that
// waits. Linux only.
#pragma once

#include <functional>

namespace mptest {

// Runs work in a forked child under strict seccomp, which kills the child at its first system
// call other than read, write and exit; true when work ran to its end. The child shares
// nothing back, so work should be prepared in full (buffers, events) before the call.
bool runsWithoutSystemCalls(const std::function<void()>& work);

} // namespace mptest
