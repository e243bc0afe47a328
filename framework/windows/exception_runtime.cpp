// What a module DLL's C++ runtime keeps for exceptions, given back when the DLL is freed: hosts
// load and free module libraries as often as they like. The state of each thread's exceptions
// stands in for the runtime's, which the link then leaves out: that one lives in emulated
// thread-local storage, whose index the DLL takes at its first throw and never frees, and a
// process has only 1088 indexes. The runtime's reserve for exceptions thrown when memory runs
// out, taken at every load (19 KiB in a 32-bit DLL), is freed with it.
#include <windows.h>

#include <cstdlib>
#include <exception>

namespace {

// The Itanium C++ ABI's __cxa_eh_globals, with the links of the list of every thread's.
struct ExceptionGlobals {
    void* caughtExceptions;
    unsigned int uncaughtExceptions;
    ExceptionGlobals* previous;
    ExceptionGlobals* next;
};

} // namespace

namespace __gnu_cxx {
void __freeres(); // frees the reserve; the runtime declares it in no header
}

namespace {

// Made before any other static object of the DLL, gone after the last, when nothing throws
// any more.
class ExceptionRuntime {
public:
    ExceptionRuntime() : slot(TlsAlloc()) {}
    ~ExceptionRuntime() {
        while (threads)
            forget(threads);
        TlsFree(slot);
        __gnu_cxx::__freeres();
    }
    ExceptionRuntime(const ExceptionRuntime&) = delete;
    ExceptionRuntime& operator=(const ExceptionRuntime&) = delete;

    bool ready() const { return slot != TLS_OUT_OF_INDEXES; }

    ExceptionGlobals* thisThread() {
        auto* globals = static_cast<ExceptionGlobals*>(TlsGetValue(slot));
        if (globals) return globals;
        globals = static_cast<ExceptionGlobals*>(std::calloc(1, sizeof(ExceptionGlobals)));
        if (!globals) std::terminate(); // as the runtime's own does
        TlsSetValue(slot, globals);
        AcquireSRWLockExclusive(&lock);
        globals->next = threads;
        if (threads) threads->previous = globals;
        threads = globals;
        ReleaseSRWLockExclusive(&lock);
        return globals;
    }

    // At the end of a thread that threw in the DLL.
    void threadEnds() {
        if (auto* globals = static_cast<ExceptionGlobals*>(TlsGetValue(slot))) {
            TlsSetValue(slot, nullptr);
            forget(globals);
        }
    }

private:
    void forget(ExceptionGlobals* globals) {
        AcquireSRWLockExclusive(&lock);
        (globals->previous ? globals->previous->next : threads) = globals->next;
        if (globals->next) globals->next->previous = globals->previous;
        ReleaseSRWLockExclusive(&lock);
        std::free(globals);
    }

    const DWORD slot;
    SRWLOCK lock = SRWLOCK_INIT;
    ExceptionGlobals* threads = nullptr;
};

ExceptionRuntime runtime __attribute__((init_priority(101)));

} // namespace

extern "C" ExceptionGlobals* __cxa_get_globals() noexcept {
    return runtime.thisThread();
}

extern "C" ExceptionGlobals* __cxa_get_globals_fast() noexcept {
    return runtime.thisThread();
}

// The load entry point, called after the static objects are made (the factory's registrations
// among them): a DLL that found no thread-local storage index left refuses to load.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_THREAD_DETACH) runtime.threadEnds();
    return reason != DLL_PROCESS_ATTACH || runtime.ready();
}
