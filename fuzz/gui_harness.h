// Drives Tallystep's GUI object with any sequence of deliveries and notifications, checking each
// answer and each value it sends against a model of its stepping rules, built here from the
// rules themselves: the whole list of entries, searched.
#pragma once

#include "choices.h"

#include "plugin_interface.h"

#include <string>

namespace mpfuzz {

// An empty text when every step matched the model, else the first that did not.
std::string runTallystep(gmpi::IMpFactory& factory, Choices& choices);

} // namespace mpfuzz
