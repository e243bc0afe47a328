// Counts heap allocations, to show that a processing path makes none.
#pragma once

#include <string>

namespace mptest {

// The allocations made, by the test program or a watched library, while the counter exists.
class AllocationCounter {
public:
    AllocationCounter();
    long count() const;

private:
    long start;
};

// Makes the allocations of a loaded module library count as well. Natively every library's
// operator new already resolves to the test program's counting one; a Windows DLL carries its
// own runtime, so its calls into the C runtime's heap are redirected through counting ones.
void watchLibraryAllocations(const std::string& path);

} // namespace mptest
