// Drives a library's factory with any module ids, sub-types and host objects, repeated creation
// and release, interface queries and version texts, and checks each result against the
// factory's rules for the modules it registers.
#pragma once

#include "choices.h"

#include "plugin_interface.h"

#include <string>
#include <vector>

namespace mpfuzz {

struct RegisteredModule {
    const char16_t* id;
    int32_t subType; // the one sub-type it has a creation function for
};

// An empty text when every result was right, else the first that was not.
std::string runFactory(gmpi::IMpFactory& factory, const std::vector<RegisteredModule>& registered,
                       Choices& choices);

} // namespace mpfuzz
