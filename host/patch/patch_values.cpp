// The patch reader's values: each taken from its place in the document and refused with a
// message that names the place; the budget all parts spend from.
#include "patch/patch_reader.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <sstream>

namespace mphost::reading {
namespace {

std::u16string utf16(const std::string& utf8) {
    std::u16string text;
    for (size_t i = 0; i < utf8.size();) {
        const auto byte = uint8_t(utf8[i]);
        const int length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
        uint32_t code = length == 1 ? byte : byte & (0x3F >> (length - 1));
        for (int k = 1; k < length && i + size_t(k) < utf8.size(); ++k)
            code = code << 6 | (uint8_t(utf8[i + size_t(k)]) & 0x3F);
        i += size_t(length);
        if (code >= 0x10000) {
            code -= 0x10000;
            text += char16_t(0xD800 + (code >> 10));
            text += char16_t(0xDC00 + (code & 0x3FF));
        } else {
            text += char16_t(code);
        }
    }
    return text;
}

std::string numberText(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

} // namespace

std::string escapePointer(const std::string& key) {
    std::string escaped;
    for (char c : key)
        escaped += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
    return escaped;
}

void PatchReader::fail(const Place& place, const std::string& what) const {
    throw PatchError(where(place) + what);
}

void PatchReader::warn(const Place& place, const std::string& what) {
    const std::string line = where(place) + what;
    auto& warnings = patch.warnings;
    if (warnings.size() > mostWarnings ||
        std::find(warnings.begin(), warnings.end(), line) != warnings.end())
        return;
    warnings.push_back(warnings.size() < mostWarnings
                           ? line
                           : path + ": more values outside their pins' ranges, not shown");
}

void PatchReader::allowOnly(const Place& place, std::initializer_list<const char*> keys) const {
    for (const auto& item : place.value.items())
        if (std::find_if(keys.begin(), keys.end(),
                         [&](const char* k) { return item.key() == k; }) == keys.end())
            fail(place[item.key()], "unknown member \"" + item.key() + "\"");
}

std::string PatchReader::where(const Place& place) const {
    return path + ": " + (place.pointer.empty() ? "/" : place.pointer) + ": ";
}

// Everything the patch expands to, over all voices, comes out of one budget: the pins of
// module instances, the sources and their events, notes, connections, probe reads and
// session steps. Spent before the memory is taken.
void PatchReader::spend(const Place& place, int64_t elements) {
    spent += elements;
    if (spent > elementBudget)
        fail(place, "the patch grows past 4000000 elements (pins of module instances, "
                    "sources and their events, notes, connections, probe reads and "
                    "session steps, over all voices)");
}

Place PatchReader::required(const Place& place, const std::string& key) const {
    if (!place.has(key)) fail(place, "missing \"" + key + "\"");
    return place[key];
}

Place PatchReader::object(const Place& place) const {
    if (!place.value.is_object()) fail(place, "expected an object");
    return place;
}

std::string PatchReader::text(const Place& place) const {
    if (!place.value.is_string()) fail(place, "expected a string");
    return place.value.get<std::string>();
}

// A number a float holds.
double PatchReader::number(const Place& place) const {
    if (!place.value.is_number() || !(std::fabs(place.value.get<double>()) <= FLT_MAX))
        fail(place, "expected a number, at most 3.4e38 in size");
    return place.value.get<double>();
}

// A whole number from low to high; what says so in the message.
int64_t PatchReader::integer(const Place& place, int64_t low, int64_t high,
                             const std::string& what) const {
    const double v = place.value.is_number() ? place.value.get<double>() : std::nan("");
    if (!(v >= double(low) && v <= double(high) && v == std::floor(v))) fail(place, what);
    return int64_t(v);
}

bool PatchReader::flag(const Place& place) const {
    if (!place.value.is_boolean()) fail(place, "expected true or false");
    return place.value.get<bool>();
}

// A time: a whole number of samples, or a string such as "250ms" or "1.5s"; at most the
// largest render.
int64_t PatchReader::time(const Place& place) const {
    const json& v = place.value;
    double samples = -1;
    if (v.is_number() && v.get<double>() == std::floor(v.get<double>())) samples = v.get<double>();
    if (v.is_string()) samples = samplesOf(v.get<std::string>(), patch.sampleRate);
    if (!(samples >= 0))
        fail(place, "a time is a whole number of samples or a string such as \"250ms\" or "
                    "\"1.5s\"");
    if (samples > double(largestRender))
        fail(place, v.dump() + (v.is_string() ? "" : " samples") +
                        " is more than the largest render, 100000000000 samples");
    return int64_t(std::llround(samples));
}

int64_t PatchReader::positiveTime(const Place& place) const {
    const int64_t t = time(place);
    if (t <= 0) fail(place, "expected a time longer than 0");
    return t;
}

std::string PatchReader::suffix(const Scope& scope) {
    return scope.voice < 0 ? "" : "[" + std::to_string(scope.voice) + "]";
}

int32_t PatchReader::pinIndex(int32_t instance, const std::string& name, const Place& place) const {
    const ModuleInstance& m = patch.instances[size_t(instance)];
    std::string known;
    for (size_t i = 0; i < m.pins.pins.size(); ++i) {
        if (m.pins.pins[i].name == name) return int32_t(i);
        known += (i ? ", " : "") + m.pins.pins[i].name;
    }
    fail(place, "\"" + m.moduleId + "\" has no pin \"" + name + "\" (its pins: " + known + ")");
}

// What a place gives a pin of a module, the same wherever a patch sets a pin: a starting
// value, a level of a source feeding it, a step of a GUI session. A number outside the
// pin's declared range goes to the module as it is, with a warning.
PinValue PatchReader::pinValue(const PinInfo& pin, const std::string& moduleId,
                               const Place& place) {
    PinValue v;
    const json& j = place.value;
    const std::string name = "pin \"" + pin.name + "\"";
    switch (pin.kind) {
    case PinKind::Audio:
    case PinKind::Float:
        if (!j.is_number()) fail(place, name + " takes a number");
        v.number = number(place);
        break;
    case PinKind::Int:
        v.integer = int32_t(integer(place, INT32_MIN, INT32_MAX, name + " takes a whole number"));
        break;
    case PinKind::Bool:
        if (!j.is_boolean() && j != 0 && j != 1)
            fail(place, name + " takes true or false (or 1 or 0)");
        v.flag = j.is_boolean() ? j.get<bool>() : j == 1;
        return v;
    case PinKind::Text:
        if (!j.is_string()) fail(place, name + " takes a string");
        v.text = utf16(j.get<std::string>());
        return v;
    }
    const double given = j.get<double>();
    if (given < pin.minimum || given > pin.maximum)
        warn(place, j.dump() + " is outside the range of \"" + moduleId + "\" " + name + ", " +
                        rangeText(pin) + "; the module gets it as it is");
    return v;
}

std::string PatchReader::rangeText(const PinInfo& pin) {
    if (std::isnan(pin.maximum)) return "from " + numberText(pin.minimum);
    if (std::isnan(pin.minimum)) return "up to " + numberText(pin.maximum);
    return numberText(pin.minimum) + " to " + numberText(pin.maximum);
}

} // namespace mphost::reading
