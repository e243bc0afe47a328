// Redirecting what a loaded Windows DLL calls in other DLLs: the slots of its import table for
// a function get another address. A DLL carries its own runtime, so this is how a host or a
// test watches what the DLL allocates or waits on.
#pragma once

#include <string>
#include <vector>

namespace mphost {

struct ImportRedirect {
    const char* function; // imported by name, from any DLL
    void* replacement;
    void** original; // set to the slot's address unless it already holds one
};

// Windows only; throws std::runtime_error when the library is not loaded.
void redirectImports(const std::string& path, const std::vector<ImportRedirect>& redirects);

} // namespace mphost
