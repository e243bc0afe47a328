// "Test Gui Pins", a module of MpTestModules built on the GUI base with one GUI pin of each
// kind. Announcing one of them sends the pin's value back, then whether its last delivery
// changed the value and its data type, so that a test sees the base's and the pins' rules
// from the host.
#pragma once

#include <cstdint>

namespace testgui {

enum Pin : int32_t {
    IntPin = 0, // also the id of a second pin, registered after the first
    BoolPin = 1,
    TextPin = 2,
    SilentPin = 3, // an int pin without a handler
};

// What the module sends besides a pin's value, each as a 4-byte integer.
enum Report : int32_t {
    Changed = 100,  // 1 if the pin's last delivery changed its value, else 0
    DataType = 101, // the pin's data type code
    Impostor = 102, // the handler of the second pin under IntPin ran
    Destroyed = 103,
};

} // namespace testgui
