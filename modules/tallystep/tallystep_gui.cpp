#include "tallystep_gui.h"

#include "factory.h"
#include "value_list.h"

#include <new>

using gmpi::MpGuiHandler;

TallystepGui::TallystepGui(gmpi::IMpUnknown* hostObject) : MpGuiBase(hostObject) {
    using namespace tallystep;
    value.registerWith(this, Value, nullptr);
    itemList.registerWith(this, ItemList, nullptr);
    stepUp.registerWith(this, StepUp, static_cast<MpGuiHandler>(&TallystepGui::onStepUp));
    stepDown.registerWith(this, StepDown, static_cast<MpGuiHandler>(&TallystepGui::onStepDown));
    wrap.registerWith(this, Wrap, nullptr);
}

void TallystepGui::onStepUp() {
    if (!stepUp.getValue()) stepValue(+1);
}

void TallystepGui::onStepDown() {
    if (!stepDown.getValue()) stepValue(-1);
}

// The list is read afresh from ItemList at every step; nothing is kept between steps.
void TallystepGui::stepValue(int32_t direction) {
    const int32_t current = value.getValue();
    const auto n = tallystep::findNeighbours(itemList.getValue(), current);
    if (!n) return;

    const bool wraps = wrap.getValue();
    int32_t next;
    if (direction == +1)
        next = current == n->last && wraps ? n->first : n->after;
    else
        next = current == n->first && wraps ? n->last : n->before;
    if (next == current) return;
    value.setValue(next);
    transmitPin(value);
}

namespace {

// Null when memory runs out; an exception from the constructor leaves after new has freed
// the memory.
gmpi::IMpUnknown* create(gmpi::IMpUnknown* hostObject) {
    return static_cast<gmpi::IMpUserInterface*>(new (std::nothrow) TallystepGui(hostObject));
}

const int32_t registered = gmpi::registerGuiModule(u"Kolvandra Tallystep", create);

} // namespace
