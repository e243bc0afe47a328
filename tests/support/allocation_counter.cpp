/*
 * Counts heap allocations and frees through the program's replaced global operators new and delete
 * and, on Windows, through a library's redirected C heap functions. Each allocation first raises
 * the totals and then asks fails whether to refuse it. What happens inside a host call is neither
 * counted nor refused. An AllocationCounter keeps the totals of its construction and reports
 * differences, so several can overlap. The failure classes arm process-wide variables instead, so
 * one object of each class at a time.
 */
#include "support/allocation_counter.h"

#include "library/import_slots.h"
#include "run/host_object.h"

#include <atomic>
#include <cstdlib>
#include <new>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

std::atomic<long> allocations{0};
std::atomic<uint64_t> allocatedBytes{0};
std::atomic<long> frees{0};
std::atomic<size_t> failingSize{0}; // 0: none fails
std::atomic<long> failingNumber{0}; // the allocation that fails, counted from 1; 0: none
std::atomic<bool> numberFailed{false};

// What the host allocates while recording a module's call is not the module's.
void noteAllocation(std::size_t size) {
    if (mphost::insideHostCall()) return;
    ++allocations;
    allocatedBytes += size;
}

void noteFree(const void* p) {
    // Deleting null is allowed and ends no allocation, so it is not counted. Host calls are
    // skipped as in noteAllocation, which keeps the two totals comparable.
    if (p && !mphost::insideHostCall()) ++frees;
}

// Called once per allocation, after noteAllocation.
bool fails(std::size_t size) {
    if (mphost::insideHostCall()) return false;
    // The total already includes the allocation being asked about, so the first one after arming
    // is number 1.
    if (failingNumber != 0 && allocations == failingNumber) {
        failingNumber = 0;
        numberFailed = true;
        return true;
    }
    // Zero in failingSize means off; without the first test, every request for 0 bytes would fail
    // while nothing is armed.
    return size != 0 && size == failingSize;
}

void* counted(std::size_t size) {
    noteAllocation(size);
    // malloc(0) may return null, which would be taken for a failure here, so an empty request asks
    // for 1 byte.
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
    noteAllocation(size);
    return fails(size) ? nullptr : std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    noteAllocation(size);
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

AllocationCounter::AllocationCounter() : start(allocations), startBytes(allocatedBytes) {}

long AllocationCounter::count() const {
    return allocations - start;
}

uint64_t AllocationCounter::bytes() const {
    return allocatedBytes - startBytes;
}

FailingAllocations::FailingAllocations(size_t size) {
    failingSize = size;
}
FailingAllocations::~FailingAllocations() {
    failingSize = 0;
}

FailingAllocationNumber::FailingAllocationNumber(long n) {
    numberFailed = false;
    // With 40 allocations counted so far and n = 3, the target is 43, which the third allocation
    // from here reaches.
    failingNumber = allocations + n;
}
FailingAllocationNumber::~FailingAllocationNumber() {
    // Disarms a target that was never reached, so that no later allocation fails.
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

// Filled by redirectImports with the library's own functions; a block must go back to the heap
// that gave it, so the counting versions call these.
Malloc realMalloc;
Calloc realCalloc;
Realloc realRealloc;
Free realFree;

void* __cdecl countingMalloc(size_t size) {
    noteAllocation(size);
    return fails(size) ? nullptr : realMalloc(size);
}
void* __cdecl countingCalloc(size_t number, size_t size) {
    // A calloc of 4 elements of 16 bytes counts as one allocation of 64 bytes, and is refused when
    // 64 is the failing size.
    noteAllocation(number * size);
    return fails(number * size) ? nullptr : realCalloc(number, size);
}
void* __cdecl countingRealloc(void* p, size_t size) {
    noteAllocation(size);
    return fails(size) ? nullptr : realRealloc(p, size);
}
void __cdecl countingFree(void* p) {
    noteFree(p);
    realFree(p);
}

} // namespace

// All four are redirected together, so that a block counted when allocated is also counted when
// freed.
void watchLibraryAllocations(const std::string& path) {
    mphost::redirectImports(
        path,
        {{"malloc", reinterpret_cast<void*>(countingMalloc), reinterpret_cast<void**>(&realMalloc)},
         {"calloc", reinterpret_cast<void*>(countingCalloc), reinterpret_cast<void**>(&realCalloc)},
         {"realloc", reinterpret_cast<void*>(countingRealloc),
          reinterpret_cast<void**>(&realRealloc)},
         {"free", reinterpret_cast<void*>(countingFree), reinterpret_cast<void**>(&realFree)}});
}
#else
void watchLibraryAllocations(const std::string&) {}
#endif

} // namespace mptest
