/*
 * Registers a GUI module that answers deliveries by sending pins back, which makes its inner state
 * visible to a test. A watched pin's storeRaw keeps its result in changed; the pin's handler then
 * calls report, which sends the value, that result and the data type, in that order.
 */
#include "test_gui_pins.h"

#include "factory.h"
#include "mp_gui_base.h"
#include "mp_gui_pin.h"

#include <string>

namespace {

using namespace gmpi;
using namespace testgui;

// A pin that remembers what its last delivery answered.
template <typename T> class WatchedPin : public MpGuiPin<T> {
public:
    bool storeRaw(int32_t voice, int32_t size, const void* data) override {
        // Kept in a member because the handlers take no arguments and could not learn the result
        // otherwise.
        changed = MpGuiPin<T>::storeRaw(voice, size, data);
        return changed;
    }
    bool changed = false;
};

class TestGuiPins : public MpGuiBase {
public:
    explicit TestGuiPins(IMpUnknown* hostObject) : MpGuiBase(hostObject) {
        intPin.registerWith(this, IntPin, static_cast<MpGuiHandler>(&TestGuiPins::onInt));
        boolPin.registerWith(this, BoolPin, static_cast<MpGuiHandler>(&TestGuiPins::onBool));
        textPin.registerWith(this, TextPin, static_cast<MpGuiHandler>(&TestGuiPins::onText));
        // Without a handler, a delivery to this pin leads to no report.
        silentPin.registerWith(this, SilentPin, nullptr);
        impostor.registerWith(this, IntPin, static_cast<MpGuiHandler>(&TestGuiPins::onImpostor));
        changed.registerWith(this, Changed, nullptr);
        dataType.registerWith(this, DataType, nullptr);
        impostorRan.registerWith(this, Impostor, nullptr);
        destroyed.registerWith(this, Destroyed, nullptr);
    }
    // The body runs before the members and the base are destroyed, so the pin can still transmit.
    ~TestGuiPins() override { send(destroyed, 1); }

private:
    void onInt() { report(intPin); }
    void onBool() { report(boolPin); }
    void onText() { report(textPin); }
    void onImpostor() { send(impostorRan, 1); }

    template <typename T> void report(const WatchedPin<T>& pin) {
        transmitPin(pin);
        send(changed, pin.changed);
        send(dataType, pin.dataType());
    }
    void send(MpGuiPin<int32_t>& pin, int32_t v) {
        pin.setValue(v);
        transmitPin(pin);
    }

    WatchedPin<int32_t> intPin;
    WatchedPin<bool> boolPin;
    WatchedPin<std::u16string> textPin;
    MpGuiPin<int32_t> silentPin;
    MpGuiPin<int32_t> impostor; // registered under IntPin after intPin, so never reached
    MpGuiPin<int32_t> changed, dataType, impostorRan, destroyed;
};

IMpUnknown* create(IMpUnknown* hostObject) {
    // The cast makes the returned pointer the IMpUnknown part of the GUI interface.
    return static_cast<IMpUserInterface*>(new TestGuiPins(hostObject));
}

// Initialising this constant performs the registration, so no other code has to call it.
const int32_t registered = registerGuiModule(u"Test Gui Pins", create);

} // namespace
