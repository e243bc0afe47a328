// The base of every GUI-side module class: the IMpUserInterface object the host gets for
// sub-type 1. It stores host deliveries in the module's GUI pins and runs their handlers on
// notification; the module sends its own pin values back through the host's IMpGuiHost.
#pragma once

#include "gui_interface.h"

#include <cstdint>
#include <map>

namespace gmpi {

class MpGuiPinBase;
class MpGuiPinSimpleBase;

class MpGuiBase : public IMpUserInterface {
public:
    // [main thread] Asks the host object for IMpGuiHost; throws std::runtime_error("host
    // Interfaces not supported") when it offers none, which createInstance turns into Failed.
    explicit MpGuiBase(IMpUnknown* hostObject);
    MpGuiBase(const MpGuiBase&) = delete;
    MpGuiBase& operator=(const MpGuiBase&) = delete;

    // [main thread] [GUI thread] IMpUnknown and IMpUserInterface answer; anything else is
    // Unsupported with null stored.
    int32_t MP_STDCALL queryInterface(const MpGuid& iid, void** returnInterface) override;
    // [main thread] [GUI thread] A plain count: the host calls one object one call at a time.
    int32_t MP_STDCALL addRef() override;
    // [main thread] [GUI thread] The last release destroys the object.
    int32_t MP_STDCALL release() override;
    // [never called] Ok.
    int32_t MP_STDCALL hostHook1() override;
    // [GUI thread] Hands the bytes to the pin, which only stores them; Failed for an id that
    // is not registered.
    int32_t MP_STDCALL setPinValue(int32_t pinId, int32_t voice, int32_t size,
                                   const void* data) override;
    // [GUI thread] Runs the pin's handler, if it has one; Failed for an id that is not
    // registered.
    int32_t MP_STDCALL announcePin(int32_t pinId, int32_t voice) override;
    // [never called] Ok, whatever the arguments.
    int32_t MP_STDCALL hostHook2(int32_t a, int32_t b, int32_t c) override;
    // [never called] Ok.
    int32_t MP_STDCALL hostHook3() override;
    // [never called] Ok, whatever the argument.
    int32_t MP_STDCALL hostHook4(int32_t a) override;
    // [main thread] [GUI thread] Run by the last release.
    virtual ~MpGuiBase() = default;

protected:
    // [GUI thread] Sends the pin's current value to the host as this module instance's value
    // of that pin.
    void transmitPin(const MpGuiPinSimpleBase& pin);

private:
    friend class MpGuiPinBase; // pins enter themselves into guiPins when they register

    // Kept for the object's whole life and never released: an over-release could destroy a
    // host object, while a reference kept too long is harmless.
    IMpGuiHost* host = nullptr;
    int32_t referenceCount = 0; // plain: the host calls one object from one thread at a time
    std::map<int32_t, MpGuiPinBase*> guiPins; // the pins are members; the map owns none
};

} // namespace gmpi
