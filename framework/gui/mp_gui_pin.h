// GUI pins: the GUI-side end of a module's pin. A pin holds one value for all voices, takes
// the host's bytes through MpGuiBase::setPinValue, runs its handler on announcePin, and offers
// its value as raw bytes for sending. Pins are members of their module and registered in its
// constructor.
#pragma once

#include "mp_gui_base.h"

#include <cstdint>
#include <string>

namespace gmpi {

// A member operation of the module class, run when the host announces the pin. A module
// passes its own, e.g. static_cast<MpGuiHandler>(&TallystepGui::onStepUp).
using MpGuiHandler = void (MpGuiBase::*)();

class MpGuiPinBase {
public:
    MpGuiPinBase() = default;
    MpGuiPinBase(const MpGuiPinBase&) = delete;
    MpGuiPinBase& operator=(const MpGuiPinBase&) = delete;
    virtual ~MpGuiPinBase() = default;

    // [GUI thread] From setPinValue: stores the host's bytes as the new value; returns whether
    // it differs from the old one. Never throws.
    virtual bool storeRaw(int32_t voice, int32_t size, const void* data) = 0;
    // [GUI thread] From announcePin: runs the handler, if any, whether or not the last value
    // changed.
    virtual void notify(int32_t voice) = 0;
    // [never called] A PinDatatype code: DatatypeGuiInt, DatatypeBool or DatatypeText.
    virtual int32_t dataType() const = 0;

    // [main thread] [GUI thread] The id the pin is registered under; -1 before.
    int32_t getId() const { return pinId; }

protected:
    // [main thread] Takes the id and module, and enters the pin into the module's guiPins
    // unless the id is already there (the first pin registered under an id keeps it).
    void enterInto(MpGuiBase* owner, int32_t id);

    int32_t pinId = -1;
    MpGuiBase* module = nullptr;
};

// The base of pins holding a plain value: what a module needs to register and send one.
class MpGuiPinSimpleBase : public MpGuiPinBase {
public:
    // [main thread] From the module's constructor: resets the value, stores the handler (or
    // null for none) and registers the pin under id. Throws only when memory runs out.
    virtual void registerWith(MpGuiBase* owner, int32_t id, MpGuiHandler onNotify) = 0;
    // [never called] Holds its place in the table.
    virtual void reservedStore(int32_t, int32_t, int32_t) {}
    // [GUI thread] The value's bytes as the host takes them: 4 for an int, 1 for a bool, 2 per
    // code unit.
    virtual int32_t rawSize() const = 0;
    // [GUI thread] Valid until the value next changes.
    virtual const void* rawValue() const = 0;
    // [never called] Holds its place in the table; 0.
    virtual int32_t reservedQuery() const { return 0; }
};

// T is int32_t, bool or std::u16string.
template <typename T> class MpGuiPin : public MpGuiPinSimpleBase {
public:
    bool storeRaw(int32_t voice, int32_t size, const void* data) override;
    void notify(int32_t) override {
        if (handler) (module->*handler)();
    }
    int32_t dataType() const override;
    void registerWith(MpGuiBase* owner, int32_t id, MpGuiHandler onNotify) override {
        value = T{};
        handler = onNotify;
        enterInto(owner, id);
    }
    int32_t rawSize() const override { return int32_t(sizeof value); }
    const void* rawValue() const override { return &value; }

    // [GUI thread] The module reads and writes the value directly; writing sends nothing.
    const T& getValue() const { return value; }
    // [GUI thread] Stores a new value; MpGuiBase::transmitPin sends it.
    void setValue(const T& newValue) { value = newValue; }

private:
    T value{};
    MpGuiHandler handler = nullptr;
};

template <> bool MpGuiPin<int32_t>::storeRaw(int32_t, int32_t size, const void* data);
template <> bool MpGuiPin<bool>::storeRaw(int32_t, int32_t size, const void* data);
template <> bool MpGuiPin<std::u16string>::storeRaw(int32_t, int32_t size, const void* data);

template <> inline int32_t MpGuiPin<int32_t>::dataType() const {
    return DatatypeGuiInt;
}
template <> inline int32_t MpGuiPin<bool>::dataType() const {
    return DatatypeBool;
}
template <> inline int32_t MpGuiPin<std::u16string>::dataType() const {
    return DatatypeText;
}

// Text travels as its code units, without a terminator.
template <> inline int32_t MpGuiPin<std::u16string>::rawSize() const {
    return int32_t(2 * value.size());
}
template <> inline const void* MpGuiPin<std::u16string>::rawValue() const {
    return value.data();
}

} // namespace gmpi
