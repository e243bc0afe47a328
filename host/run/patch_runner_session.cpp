// A patch's GUI session: every GUI pin's starting value, then each action's values and
// announcements, with what the module sent back.
#include "run/patch_runner_state.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace mphost {

void PatchRunner::guiValueSent(int32_t instance, int32_t pinId, int32_t size, const void* data) {
    // Rows exist only while runSession works through its actions: the pointer is null outside it,
    // and the list is empty while starting values are delivered. What a module sends at those
    // times is not recorded.
    if (!sessionRows || sessionRows->empty()) return;
    const Instance& from = *instances[size_t(instance)];
    const int32_t p = from.pinIndex(pinId);
    const PinInfo* pin = p >= 0 ? &patch.instances[size_t(instance)].pins.pins[size_t(p)] : nullptr;
    std::string value = "?";
    if (pin && data && pin->kind != PinKind::Text)
        value = std::to_string(int64_t(decode(pin->kind, data, size)));
    std::string& sent = sessionRows->back().sent;
    // Sends within one action share a line: 3 from a pin named Mode, then anything from undeclared
    // id 12, gives "Mode = 3, 12 = ?".
    sent += (sent.empty() ? "" : ", ") + (pin ? pin->name : std::to_string(pinId)) + " = " + value;
}

namespace {

// A GUI pin's value as the bytes setPinValue takes.
std::vector<uint8_t> guiBytes(const PinInfo& pin, const PinValue& value) {
    std::vector<uint8_t> bytes;
    // Two bytes a character, low byte first, with no terminator: "A" becomes 0x41 0x00, and an
    // empty text no bytes.
    if (pin.kind == PinKind::Text) {
        for (char16_t unit : value.text) {
            bytes.push_back(uint8_t(unit & 0xFF));
            bytes.push_back(uint8_t(unit >> 8));
        }
        return bytes;
    }
    const int32_t v = pin.kind == PinKind::Bool ? int32_t(value.flag) : value.integer;
    bytes.resize(4);
    std::memcpy(bytes.data(), &v, 4);
    return bytes;
}

PinValue defaultOf(const PinInfo& pin) {
    // Every reading of the default is filled, as guiBytes picks the one for the pin's kind: "12"
    // gives false, 12 and the text "12". strtol gives 0 where no number starts the string.
    PinValue v;
    v.flag = pin.defaultValue == "true";
    v.integer = int32_t(std::strtol(pin.defaultValue.c_str(), nullptr, 10));
    v.text = std::u16string(pin.defaultValue.begin(), pin.defaultValue.end());
    return v;
}

} // namespace

std::vector<SessionRow> PatchRunner::runSession() {
    std::vector<SessionRow> rows;
    sessionRows = &rows;
    auto deliver = [&](Instance& instance, const PinInfo& pin, const PinValue& value) {
        const std::vector<uint8_t> bytes = guiBytes(pin, value);
        instance.gui->setPinValue(pin.id, 0, int32_t(bytes.size()), bytes.data());
    };
    // Every pin starts with its value in the patch, or else its default.
    for (size_t i = 0; i < instances.size(); ++i) {
        if (!instances[i]->gui) continue;
        const ModuleInstance& m = patch.instances[i];
        for (size_t p = 0; p < m.pins.pins.size(); ++p) {
            const PinInfo& pin = m.pins.pins[p];
            // Values are keyed by the pin's index in the description, not by its id; the first
            // match counts.
            const auto given = std::find_if(m.values.begin(), m.values.end(),
                                            [&](const auto& v) { return v.first == int32_t(p); });
            // A pin with neither a given value nor a default is sent nothing.
            if (given != m.values.end())
                deliver(*instances[i], pin, given->second);
            else if (!pin.defaultValue.empty())
                deliver(*instances[i], pin, defaultOf(pin));
        }
    }
    for (const GuiAction& action : patch.session) {
        // The row is added before anything is delivered, because a module may answer from within
        // setPinValue or announcePin, and guiValueSent writes to the last row.
        rows.push_back({action.description, ""});
        Instance& instance = *instances[size_t(action.instance)];
        const ModuleInstance& m = patch.instances[size_t(action.instance)];
        for (const auto& [index, value] : action.values)
            deliver(instance, m.pins.pins[size_t(index)], value);
        // Announced after the action's values are set; a negative index means no announcement.
        if (action.announce >= 0)
            instance.gui->announcePin(m.pins.pins[size_t(action.announce)].id, 0);
    }
    // The pointer refers to a local, so it is cleared before returning; later sends then stop at
    // guiValueSent's first check.
    sessionRows = nullptr;
    return rows;
}

} // namespace mphost
