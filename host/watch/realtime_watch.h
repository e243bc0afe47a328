// A watch on the processing path: while a thread watches, the first call it makes to the
// allocator, to a lock or to a function that may block or enter the system is recorded with
// its call stack. Calls a module makes into the host (insideHostCall) are the host's own.
//
// Natively the process's own definitions of those functions stand in front of the C library's
// for every library loaded; a Windows DLL carries its own runtime, so its import slots for
// them are redirected through watching ones (watchLibrary).
#pragma once

#include <string>

namespace mphost {

// Windows: redirects the named functions in the import slots of a loaded library. Elsewhere
// nothing is needed.
void watchLibrary(const std::string& path);

// While it exists, this thread's forbidden calls are recorded.
class RealtimeWatch {
public:
    RealtimeWatch();
    ~RealtimeWatch();
    RealtimeWatch(const RealtimeWatch&) = delete;
    RealtimeWatch& operator=(const RealtimeWatch&) = delete;
};

// The first forbidden call recorded since the last reset, as "malloc, called from:" and the
// stack one frame a line; empty when there was none.
std::string firstForbiddenCall();
void resetForbiddenCalls();

} // namespace mphost
