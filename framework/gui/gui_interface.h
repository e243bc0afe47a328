// The GUI side of the binary contract: the GUI object a module offers for sub-type 1, and the
// host's service interface through which it sends its pin values.
#pragma once

#include "../interface/plugin_interface.h"

namespace gmpi {

inline constexpr MpGuid MP_IID_USER_INTERFACE = {
    0xCACB3203, 0x4A57, 0x4209, {0x9E, 0x00, 0x0C, 0x4B, 0x95, 0x04, 0x57, 0xF6}};
inline constexpr MpGuid MP_IID_GUI_HOST = {
    0x174F9DDC, 0x1850, 0x40DB, {0xBA, 0xF0, 0xE0, 0xB4, 0x1D, 0x07, 0x96, 0x45}};

class IMpUserInterface : public IMpUnknown {
public:
    // [never called] The four host hooks keep their places in the table; each returns Ok.
    virtual int32_t MP_STDCALL hostHook1() = 0;
    // [GUI thread] Stores a value in a pin without notifying it; Failed for an unknown pin.
    virtual int32_t MP_STDCALL setPinValue(int32_t pinId, int32_t voice, int32_t size,
                                           const void* data) = 0;
    // [GUI thread] Tells a pin about its value, running its handler; Failed for an unknown pin.
    virtual int32_t MP_STDCALL announcePin(int32_t pinId, int32_t voice) = 0;
    // [never called]
    virtual int32_t MP_STDCALL hostHook2(int32_t a, int32_t b, int32_t c) = 0;
    // [never called]
    virtual int32_t MP_STDCALL hostHook3() = 0;
    // [never called]
    virtual int32_t MP_STDCALL hostHook4(int32_t a) = 0;
};

// A GUI module asks the host object for it while it is built [main thread] and keeps it.
class IMpGuiHost : public IMpUnknown {
public:
    // [GUI thread] A GUI module's new value for one of its pins; the bytes are valid only
    // during the call. The result is ignored.
    virtual int32_t MP_STDCALL transmitPinValue(int32_t pinId, int32_t size, const void* data,
                                                int32_t voice) = 0;
};

} // namespace gmpi
