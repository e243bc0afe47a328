// Counts heap allocations, to show that a processing path makes none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mptest {

// The allocations made, by the test program or a watched library, while the counter exists.
class AllocationCounter {
public:
    AllocationCounter();
    long count() const;
    // The bytes those allocations asked for, all together.
    uint64_t bytes() const;

private:
    long start;
    uint64_t startBytes;
};

// While it exists, every allocation of exactly size bytes, by the test program or a watched
// library, fails as it does when memory runs out (what the host allocates for itself
// excepted), so that a test can reach a module's answer to a failed allocation.
class FailingAllocations {
public:
    explicit FailingAllocations(size_t size);
    ~FailingAllocations();
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;
};

// While it exists, the n-th allocation from its creation on (n from 1, counted as
// AllocationCounter counts) fails as it does when memory runs out, so that a test can make
// each allocation of a routine fail in turn.
class FailingAllocationNumber {
public:
    explicit FailingAllocationNumber(long n);
    ~FailingAllocationNumber();
    FailingAllocationNumber(const FailingAllocationNumber&) = delete;
    FailingAllocationNumber& operator=(const FailingAllocationNumber&) = delete;
    // Whether the n-th allocation came and failed.
    bool failed() const;
};

// The allocations, by the test program or a watched library, not yet freed; the difference of
// two readings shows whether a stretch of work leaves memory behind.
long liveAllocations();

// Makes the allocations of a loaded module library count as well. Natively every library's
// operator new already resolves to the test program's counting one; a Windows DLL carries its
// own runtime, so its calls into the C runtime's heap are redirected through counting ones.
void watchLibraryAllocations(const std::string& path);

} // namespace mptest
