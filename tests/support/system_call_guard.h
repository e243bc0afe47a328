// Shows that code makes no system call: no write, no memory mapping, no sleep, no lock that
// waits. Linux only.
#pragma once

#include <functional>

namespace mptest {

enum class Guarded {
    RanThrough,     // work made no system call
    MadeSystemCall, // the child was killed at its first one
    Unavailable,    // this machine cannot set up the guard
};

// Runs work in a forked child under strict seccomp, which kills the child at its first system
// call other than read, write and exit. The child shares nothing back, so work should be
// prepared in full (buffers, events) before the call.
Guarded runWithoutSystemCalls(const std::function<void()>& work);

} // namespace mptest
