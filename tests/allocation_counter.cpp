#include "allocation_counter.h"

#include "host_object.h"
#include "import_slots.h"

#include <atomic>
#include <cstdlib>
#include <new>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

std::atomic<long> allocations{0};
std::atomic<size_t> failingSize{0}; // 0: none fails

// What the host allocates while recording a module's call is not the module's.
void noteAllocation() {
    if (!mphost::insideHostCall()) ++allocations;
}

bool fails(std::size_t size) {
    return size != 0 && size == failingSize && !mphost::insideHostCall();
}

void* counted(std::size_t size) {
    noteAllocation();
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
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
// What a nothrow new expression calls when the constructor throws.
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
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

#ifdef _WIN32
namespace {

using Malloc = void*(__cdecl*)(size_t);
using Calloc = void*(__cdecl*)(size_t, size_t);
using Realloc = void*(__cdecl*)(void*, size_t);

Malloc realMalloc;
Calloc realCalloc;
Realloc realRealloc;

void* __cdecl countingMalloc(size_t size) {
    noteAllocation();
    return fails(size) ? nullptr : realMalloc(size);
}
void* __cdecl countingCalloc(size_t number, size_t size) {
    noteAllocation();
    return fails(number * size) ? nullptr : realCalloc(number, size);
}
void* __cdecl countingRealloc(void* p, size_t size) {
    noteAllocation();
    return fails(size) ? nullptr : realRealloc(p, size);
}

} // namespace

void watchLibraryAllocations(const std::string& path) {
    mphost::redirectImports(
        path,
        {{"malloc", reinterpret_cast<void*>(countingMalloc), reinterpret_cast<void**>(&realMalloc)},
         {"calloc", reinterpret_cast<void*>(countingCalloc), reinterpret_cast<void**>(&realCalloc)},
         {"realloc", reinterpret_cast<void*>(countingRealloc),
          reinterpret_cast<void**>(&realRealloc)}});
}
#else
void watchLibraryAllocations(const std::string&) {}
#endif

} // namespace mptest
