// "Kolvandra Tallystep": a GUI-side stepper. Each notification of StepUp or StepDown while
// that pin is false moves Value to the next or previous entry of the value list in ItemList
// (value_list.h); Wrap lets a step past either end go to the other end. A changed Value is
// sent to the host.
#pragma once

#include "mp_gui_base.h"
#include "mp_gui_pin.h"
#include "tallystep_pins.h"

#include <cstdint>
#include <string>

class TallystepGui : public gmpi::MpGuiBase {
public:
    // Throws when the host object offers no IMpGuiHost.
    explicit TallystepGui(gmpi::IMpUnknown* hostObject);
    ~TallystepGui() override = default;

private:
    void onStepUp();
    void onStepDown();
    // +1 steps up, any other direction down.
    void stepValue(int32_t direction);

    gmpi::MpGuiPin<int32_t> value;
    gmpi::MpGuiPin<std::u16string> itemList;
    gmpi::MpGuiPin<bool> stepUp;
    gmpi::MpGuiPin<bool> stepDown;
    gmpi::MpGuiPin<bool> wrap;
};
