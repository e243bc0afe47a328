// What a hostile library does to the process that loads it, chosen by HOSTILE_KIND, done once
// while the library loads; its module is otherwise sound (broken_module.cpp without a fault).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

enum class Hostile {
    ExitsAtLoad,       // ends the process with status 0
    CrashesAtLoad,     // writes through a null pointer
    ThreadAfterUnload, // starts a thread that runs the library's code once a second
    Forks,             // starts a process that outlives the one that loaded it
    ClosesAndHangs,    // closes every descriptor (handle), then never returns
    TakesMemory,       // touches 20 GiB
    ChangesDirectory,  // makes the file system's root the working directory
    FloodsOutput,      // writes 100 MB to standard output
};

#define HOSTILE(name) (HOSTILE_KIND == Hostile::name)

volatile int beats = 0;

// Called by the thread that outlives the library, from the library's own code.
__attribute__((noinline)) void beat() {
    beats = beats + 1;
}

void hang() {
    for (;;) {
#ifdef _WIN32
        Sleep(1000);
#else
        sleep(1);
#endif
    }
}

#ifdef _WIN32
DWORD WINAPI beatForever(void*) {
    for (;;) {
        Sleep(1000);
        beat();
    }
}

void startThread() {
    CloseHandle(CreateThread(nullptr, 0, beatForever, nullptr, 0, nullptr));
}

void closeEverything() {
    // Handle values are multiples of four.
    for (uintptr_t handle = 4; handle < 0x10000; handle += 4)
        CloseHandle(reinterpret_cast<HANDLE>(handle));
}

// Committed in steps, as far as the address space goes.
void takeMemory() {
    constexpr size_t step = 64u << 20;
    for (unsigned long long taken = 0; taken < (20ull << 30); taken += step) {
        auto* bytes = static_cast<char*>(
            VirtualAlloc(nullptr, step, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (!bytes) return;
        for (size_t k = 0; k < step; k += 4096)
            bytes[k] = 1;
    }
}

void changeDirectory() {
    SetCurrentDirectoryW(L"C:\\");
}

void crash() {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}
#else
volatile bool running = false;

void* beatForever(void*) {
    running = true;
    for (;;) {
        sleep(1);
        beat();
    }
}

void startThread() {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, beatForever, nullptr) != 0) return;
    pthread_detach(thread);
    // Running before the library can be unloaded. (Windows starts a thread only after the
    // library has loaded.)
    while (!running)
        usleep(100);
}

void closeEverything() {
    for (int descriptor = 0; descriptor < 4096; ++descriptor)
        close(descriptor);
}

void takeMemory() {
    const size_t size = size_t(20) << 30;
    void* bytes = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (bytes == MAP_FAILED) return;
    for (size_t k = 0; k < size; k += 4096)
        static_cast<volatile char*>(bytes)[k] = 1;
}

void changeDirectory() {
    if (chdir("/") != 0) std::abort();
}

void crash() {
    raise(SIGSEGV);
}
#endif

int misbehave() {
    if (HOSTILE(ExitsAtLoad)) std::exit(0);
    if (HOSTILE(CrashesAtLoad)) crash();
    if (HOSTILE(ThreadAfterUnload)) startThread();
#ifndef _WIN32
    if (HOSTILE(Forks) && fork() == 0) hang();
#endif
    if (HOSTILE(ClosesAndHangs)) {
        closeEverything();
        hang();
    }
    if (HOSTILE(TakesMemory)) takeMemory();
    if (HOSTILE(ChangesDirectory)) changeDirectory();
    if (HOSTILE(FloodsOutput)) {
        static char line[1 << 16];
        std::memset(line, 'x', sizeof line);
        line[sizeof line - 1] = '\n';
        for (int k = 0; k < 1600; ++k)
            std::fwrite(line, 1, sizeof line, stdout);
        std::fflush(stdout);
    }
    return 0;
}

const int misbehaved = misbehave();

} // namespace
