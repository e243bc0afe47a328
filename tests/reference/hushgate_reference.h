// Hushgate as the reference model the library is held against: its rules one sample at a time.
#pragma once

#include "plugin_interface.h"

namespace reference {

// A new Hushgate model on the host object, with no reference yet, as the factory makes one.
gmpi::IMpPlugin* makeHushgate(gmpi::IMpUnknown* host);

} // namespace reference
