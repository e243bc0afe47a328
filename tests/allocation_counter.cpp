#include "allocation_counter.h"

#include "host_object.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>

#include <cstring>
#endif

namespace {

std::atomic<long> allocations{0};
std::atomic<long> frees{0};
std::atomic<size_t> failingSize{0}; // 0: none fails
std::atomic<long> failingNumber{0}; // the allocation that fails, counted from 1; 0: none
std::atomic<bool> numberFailed{false};

// What the host allocates while recording a module's call is not the module's.
void noteAllocation() {
    if (!mphost::insideHostCall()) ++allocations;
}

// Deleting null is legal and matches no allocation, so counting it would make liveAllocations too
// low.
void noteFree(const void* p) {
    if (p && !mphost::insideHostCall()) ++frees;
}

// Called once per allocation, after noteAllocation.
bool fails(std::size_t size) {
    // Host allocations were not counted, and without this return one of failingSize bytes would be
    // refused.
    if (mphost::insideHostCall()) return false;
    if (failingNumber != 0 && allocations == failingNumber) {
        // Clearing the number makes the failure happen once; numberFailed keeps the result for
        // failed().
        failingNumber = 0;
        numberFailed = true;
        return true;
    }
    // Zero in failingSize means off, so a request for 0 bytes must not match it.
    return size != 0 && size == failingSize;
}

void* counted(std::size_t size) {
    noteAllocation();
    // malloc(0) may return null, which would look like exhausted memory, so an empty request takes
    // one byte.
    if (void* p = fails(size) ? nullptr : std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

} // namespace

// The replaceable global allocation functions; their deallocating partners stay the
// library's, which free what malloc gave.
void* operator new(std::size_t size) {
    return counted(size);
}
void* operator new[](std::size_t size) {
    return counted(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    noteAllocation();
    return fails(size) ? nullptr : std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    noteAllocation();
    return fails(size) ? nullptr : std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept {
    noteFree(p);
    std::free(p);
}
void operator delete[](void* p) noexcept {
    noteFree(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    noteFree(p);
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    noteFree(p);
    std::free(p);
}
// What a nothrow new expression calls when the constructor throws.
void operator delete(void* p, const std::nothrow_t&) noexcept {
    noteFree(p);
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    noteFree(p);
    std::free(p);
}

namespace mptest {

AllocationCounter::AllocationCounter() : start(allocations) {}

long AllocationCounter::count() const {
    return allocations - start;
}

FailingAllocations::FailingAllocations(size_t size) {
    failingSize = size;
}
FailingAllocations::~FailingAllocations() {
    failingSize = 0;
}

FailingAllocationNumber::FailingAllocationNumber(long n) {
    numberFailed = false;
    // With 10 allocations counted so far and n = 1, the target is 11, which the next counted
    // allocation reaches.
    failingNumber = allocations + n;
}
FailingAllocationNumber::~FailingAllocationNumber() {
    failingNumber = 0;
}
bool FailingAllocationNumber::failed() const {
    return numberFailed;
}

long liveAllocations() {
    return allocations - frees;
}

#ifdef _WIN32
namespace {

using Malloc = void*(__cdecl*)(size_t);
using Calloc = void*(__cdecl*)(size_t, size_t);
using Realloc = void*(__cdecl*)(void*, size_t);
using Free = void(__cdecl*)(void*);

// The counting functions below forward through these pointers, so they must be set before a
// redirected call arrives.
Malloc realMalloc;
Calloc realCalloc;
Realloc realRealloc;
Free realFree;

void* __cdecl countingMalloc(size_t size) {
    noteAllocation();
    return fails(size) ? nullptr : realMalloc(size);
}
void* __cdecl countingCalloc(size_t number, size_t size) {
    noteAllocation();
    // The size compared is the total, so calloc(4, 8) fails when failingSize is 32.
    return fails(number * size) ? nullptr : realCalloc(number, size);
}
void* __cdecl countingRealloc(void* p, size_t size) {
    noteAllocation();
    return fails(size) ? nullptr : realRealloc(p, size);
}
void __cdecl countingFree(void* p) {
    noteFree(p);
    realFree(p);
}

void* counterFor(const char* name) {
    if (std::strcmp(name, "malloc") == 0) return reinterpret_cast<void*>(countingMalloc);
    if (std::strcmp(name, "calloc") == 0) return reinterpret_cast<void*>(countingCalloc);
    if (std::strcmp(name, "realloc") == 0) return reinterpret_cast<void*>(countingRealloc);
    if (std::strcmp(name, "free") == 0) return reinterpret_cast<void*>(countingFree);
    return nullptr;
}

} // namespace

void watchLibraryAllocations(const std::string& path) {
    HMODULE crt = GetModuleHandleA("msvcrt.dll");
    HMODULE module = GetModuleHandleA(path.c_str());
    if (!crt || !module) throw std::runtime_error(path + ": not loaded");
    realMalloc = reinterpret_cast<Malloc>(reinterpret_cast<void*>(GetProcAddress(crt, "malloc")));
    realCalloc = reinterpret_cast<Calloc>(reinterpret_cast<void*>(GetProcAddress(crt, "calloc")));
    realRealloc =
        reinterpret_cast<Realloc>(reinterpret_cast<void*>(GetProcAddress(crt, "realloc")));
    realFree = reinterpret_cast<Free>(reinterpret_cast<void*>(GetProcAddress(crt, "free")));

    // Walk the module's import descriptors and redirect the heap functions' address slots.
    auto* base = reinterpret_cast<uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* library =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         library->Name; ++library) {
        auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + library->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + library->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* byName =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            void* counter = counterFor(reinterpret_cast<const char*>(byName->Name));
            if (!counter) continue;
            DWORD protection;
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE,
                           &protection);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(counter);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
        }
    }
}
#else
void watchLibraryAllocations(const std::string&) {}
#endif

} // namespace mptest
