// Tallystep's pin ids, written once for the module, its description and its tests.
#pragma once

#include <cstdint>

namespace tallystep {

enum Pin : int32_t {
    Value,    // int: the current value; delivered by the host, stepped and sent by the module
    ItemList, // text: the value list
    StepUp,   // bool: announced while false, steps up
    StepDown, // bool: announced while false, steps down
    Wrap,     // bool: a step past either end goes to the other end
    PinCount,
};

} // namespace tallystep
