#include "watch/realtime_watch.h"

#include "library/import_slots.h"
#include "run/host_object.h"

#include <cstdint>
#include <cstdio>

#ifdef _WIN32
#include <windows.h>

#include <cstring>
#else
#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#endif

namespace mphost {
namespace {

constexpr int deepest = 16;

// One watch at a time, on one thread; filled at the first forbidden call, read after it.
struct Offence {
    bool recorded = false;
    const char* function = nullptr;
    void* caller = nullptr; // where the call came from, when known apart from the stack
    void* frames[deepest] = {};
    int depth = 0;
};
Offence offence;

#ifdef _WIN32
// Compared with the calling thread rather than kept per thread: thread-local storage in this
// runtime allocates on first use.
DWORD watchingThread = 0;
bool watching() {
    return watchingThread != 0 && GetCurrentThreadId() == watchingThread;
}
void startWatching() {
    watchingThread = GetCurrentThreadId();
}
void stopWatching() {
    watchingThread = 0;
}
int captureStack(void** frames, int depth) {
    return CaptureStackBackTrace(1, DWORD(depth), frames, nullptr);
}
#else
} // namespace
} // namespace mphost
extern "C" __thread int mphost_watching; // in the interposers
namespace mphost {
namespace {
bool watching() {
    return mphost_watching;
}
void startWatching() {
    // The first backtrace loads the unwinder, which allocates: done before watching begins.
    void* frames[2];
    backtrace(frames, 2);
    mphost_watching = 1;
}
void stopWatching() {
    mphost_watching = 0;
}
int captureStack(void** frames, int depth) {
    return backtrace(frames, depth);
}
#endif

// The call being recorded may itself call watched functions.
bool recording = false;

void note(const char* function, void* caller = nullptr) {
    if (!watching() || recording || offence.recorded || insideHostCall()) return;
    recording = true;
    offence.function = function;
    offence.caller = caller;
    offence.depth = captureStack(offence.frames, deepest);
    offence.recorded = true;
    recording = false;
}

#ifdef _WIN32
std::string describeFrame(void* address) {
    HMODULE module = nullptr;
    char name[MAX_PATH] = "?";
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<const char*>(address), &module))
        GetModuleFileNameA(module, name, sizeof name);
    char line[MAX_PATH + 32];
    std::snprintf(line, sizeof line, "%s+0x%lx", name,
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address) -
                                             reinterpret_cast<uintptr_t>(module)));
    return line;
}

// The functions a DLL imports that allocate, lock, wait or enter the system, each replaced by
// one that tells the watch and calls the original through the slot's old address.
#define WATCHED(convention, result, name, parameters, arguments)                                   \
    result(convention* real_##name) parameters = nullptr;                                          \
    result convention watching_##name parameters {                                                 \
        note(#name, __builtin_return_address(0));                                                  \
        return real_##name arguments;                                                              \
    }
WATCHED(__cdecl, void*, malloc, (size_t n), (n))
WATCHED(__cdecl, void*, calloc, (size_t n, size_t s), (n, s))
WATCHED(__cdecl, void*, realloc, (void* p, size_t n), (p, n))
WATCHED(__cdecl, void, free, (void* p), (p))
WATCHED(__cdecl, void*, _aligned_malloc, (size_t n, size_t a), (n, a))
WATCHED(WINAPI, LPVOID, HeapAlloc, (HANDLE h, DWORD f, SIZE_T n), (h, f, n))
WATCHED(WINAPI, LPVOID, HeapReAlloc, (HANDLE h, DWORD f, LPVOID p, SIZE_T n), (h, f, p, n))
WATCHED(WINAPI, BOOL, HeapFree, (HANDLE h, DWORD f, LPVOID p), (h, f, p))
WATCHED(WINAPI, LPVOID, VirtualAlloc, (LPVOID p, SIZE_T n, DWORD t, DWORD f), (p, n, t, f))
WATCHED(WINAPI, void, EnterCriticalSection, (LPCRITICAL_SECTION c), (c))
WATCHED(WINAPI, void, AcquireSRWLockExclusive, (PSRWLOCK l), (l))
WATCHED(WINAPI, void, AcquireSRWLockShared, (PSRWLOCK l), (l))
WATCHED(WINAPI, DWORD, WaitForSingleObject, (HANDLE h, DWORD t), (h, t))
WATCHED(WINAPI, DWORD, WaitForSingleObjectEx, (HANDLE h, DWORD t, BOOL a), (h, t, a))
WATCHED(WINAPI, DWORD, WaitForMultipleObjects, (DWORD n, const HANDLE* h, BOOL all, DWORD t),
        (n, h, all, t))
WATCHED(WINAPI, void, Sleep, (DWORD t), (t))
WATCHED(WINAPI, DWORD, SleepEx, (DWORD t, BOOL a), (t, a))
WATCHED(WINAPI, BOOL, SwitchToThread, (), ())
WATCHED(WINAPI, BOOL, WriteFile, (HANDLE h, LPCVOID b, DWORD n, LPDWORD w, LPOVERLAPPED o),
        (h, b, n, w, o))
WATCHED(WINAPI, BOOL, ReadFile, (HANDLE h, LPVOID b, DWORD n, LPDWORD r, LPOVERLAPPED o),
        (h, b, n, r, o))
#undef WATCHED

#define ENTRY(name)                                                                                \
    ImportRedirect {                                                                               \
#name, reinterpret_cast < void*>(watching_##name),                                         \
            reinterpret_cast < void**>(&real_##name)                                               \
    }
const std::vector<ImportRedirect> redirects = {
    ENTRY(malloc),
    ENTRY(calloc),
    ENTRY(realloc),
    ENTRY(free),
    ENTRY(_aligned_malloc),
    ENTRY(HeapAlloc),
    ENTRY(HeapReAlloc),
    ENTRY(HeapFree),
    ENTRY(VirtualAlloc),
    ENTRY(EnterCriticalSection),
    ENTRY(AcquireSRWLockExclusive),
    ENTRY(AcquireSRWLockShared),
    ENTRY(WaitForSingleObject),
    ENTRY(WaitForSingleObjectEx),
    ENTRY(WaitForMultipleObjects),
    ENTRY(Sleep),
    ENTRY(SleepEx),
    ENTRY(SwitchToThread),
    ENTRY(WriteFile),
    ENTRY(ReadFile),
};
#undef ENTRY
#else
std::string describeFrame(char* symbol) {
    // "library(mangled+0x12) [0x...]": the name in the middle, demangled where it can be.
    std::string line = symbol;
    const size_t open = line.find('('), plus = line.find('+', open);
    if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return line;
    int status = 0;
    char* plain = abi::__cxa_demangle(line.substr(open + 1, plus - open - 1).c_str(), nullptr,
                                      nullptr, &status);
    if (status == 0 && plain) line = line.substr(0, open + 1) + plain + line.substr(plus);
    std::free(plain);
    return line;
}
#endif

} // namespace

#ifdef _WIN32
void watchLibrary(const std::string& path) {
    redirectImports(path, redirects);
}
#else
void watchLibrary(const std::string&) {}
#endif

RealtimeWatch::RealtimeWatch() {
    startWatching();
}

RealtimeWatch::~RealtimeWatch() {
    stopWatching();
}

std::string firstForbiddenCall() {
    if (!offence.recorded) return {};
    std::string report = std::string(offence.function) + ", called from:";
#ifdef _WIN32
    // Code built without frame pointers hides from the stack walk; the caller's address does
    // not.
    if (offence.caller) report += "\n    " + describeFrame(offence.caller) + " (the caller)";
    for (int i = 0; i < offence.depth; ++i)
        report += "\n    " + describeFrame(offence.frames[i]);
#else
    // The first two frames are the watch's own.
    char** symbols = backtrace_symbols(offence.frames, offence.depth);
    for (int i = 2; symbols && i < offence.depth; ++i)
        report += "\n    " + describeFrame(symbols[i]);
    std::free(symbols);
#endif
    return report;
}

void resetForbiddenCalls() {
    offence = Offence{};
}

} // namespace mphost

#ifndef _WIN32
extern "C" void mphost_note_forbidden_call(const char* function) {
    mphost::note(function);
}
#endif
