/*
 * Turns the JSON text of a patch into a checked Patch: module instances, signal sources,
 * connections, probes, a GUI session, plot settings and the order in which to compute it all. The
 * text passes through checkShape, then the JSON parser, then one Reader, whose read() takes the
 * sections in a fixed order because later ones look up names and indices that earlier ones
 * recorded. Values are reached through Place, which pairs a value with its JSON pointer so that an
 * error can say where it lies. Bad input ends the reading with a PatchError, while a number
 * outside a pin's range only adds a warning.
 */
#include "patch.h"
#include "whole_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

namespace mphost {

// strtod leaves end at the first character after the number, and the rest has to be exactly "s" or
// "ms". So "250ms" at 48000 Hz gives 0.25 * 48000 = 12000, while "250" and "250 ms" give -1, as do
// negative amounts. The result is not rounded; time() does that.
double samplesOf(const std::string& text, float sampleRate) {
    char* end = nullptr;
    const double amount = std::strtod(text.c_str(), &end);
    const std::string unit = end;
    const double seconds = unit == "s" ? amount : unit == "ms" ? amount / 1000 : -1;
    // The first test refuses a text without a number: for "ms" alone strtod returns 0, which would
    // otherwise pass as a time of 0.
    return end != text.c_str() && amount >= 0 && seconds >= 0 ? seconds * double(sampleRate) : -1;
}

namespace {

using json = nlohmann::ordered_json;

// The end of a source's last stretch, which has no next one to end it.
constexpr int64_t forever = std::numeric_limits<int64_t>::max();

// What a patch may ask for, so that no file, however small, asks for more memory or time than
// a render of hours at the highest rate needs. The messages state each figure.
constexpr double highestRate = 768000;          // Hz, from 1 Hz
constexpr int64_t largestRender = 100000000000; // samples: 36 hours at 768 kHz
constexpr int64_t mostInstances = 8192;         // module instances, voices included
constexpr int64_t elementBudget = 4000000;      // what the patch expands to (spend below)
constexpr int64_t mostChannel = 255;            // of a WAV source
constexpr size_t largestFile = 8 << 20;         // bytes of patch text
constexpr size_t deepestNesting = 32;           // arrays and objects within each other
constexpr size_t mostMembers = 1000;            // of one object
constexpr size_t mostWarnings = 20;

// In a JSON pointer '/' separates the levels and '~' starts an escape, so both are replaced within
// a key. Doing it in one pass keeps the '~' of a new escape from being escaped again: "a/b~c"
// becomes "a~1b~0c".
std::string escapePointer(const std::string& key) {
    std::string escaped;
    for (char c : key)
        escaped += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
    return escaped;
}

// Decodes each UTF-8 sequence to a code point and writes it as one UTF-16 unit or as a surrogate
// pair. It takes the first byte of a sequence at its word, as the text comes from nlohmann's
// parser, which refuses malformed UTF-8.
std::u16string utf16(const std::string& utf8) {
    std::u16string text;
    for (size_t i = 0; i < utf8.size();) {
        const auto byte = uint8_t(utf8[i]);
        const int length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
        // The mask keeps the bits of the first byte that belong to the character: 0x1F, 0x0F or
        // 0x07 for 2, 3 or 4 bytes. For C3 A9 that leaves 0x03, and the loop makes 0x03 << 6 |
        // 0x29 = 0xE9.
        uint32_t code = length == 1 ? byte : byte & (0x3F >> (length - 1));
        // The second condition keeps a sequence cut short from being read past the end of the
        // string.
        for (int k = 1; k < length && i + size_t(k) < utf8.size(); ++k)
            code = code << 6 | (uint8_t(utf8[i + size_t(k)]) & 0x3F);
        i += size_t(length);
        // Code points above 0xFFFF take two units. U+1F600 leaves 0xF600 after the subtraction;
        // its upper bits, 0x3D, give 0xD83D, and its lower ten, 0x200, give 0xDE00.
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

const char* kindName(PinKind kind) {
    switch (kind) {
    case PinKind::Audio:
        return "audio";
    case PinKind::Float:
        return "float";
    case PinKind::Int:
        return "int";
    case PinKind::Bool:
        return "bool";
    case PinKind::Text:
        return "text";
    }
    return "";
}

// A place in the document: its JSON pointer, and the value there. A member or element that
// is not there is null, which every reading of a value refuses, naming the place.
struct Place {
    // Refers into the document, or to the null of none(). A Place is therefore cheap to copy and
    // to keep, as Reader does for later messages, but it must not outlive the document.
    const json& value;
    std::string pointer;

    Place operator[](const std::string& key) const {
        const auto found = value.is_object() ? value.find(key) : value.end();
        return {found != value.end() ? *found : none(), pointer + "/" + escapePointer(key)};
    }
    Place operator[](size_t index) const {
        return {value.is_array() && index < value.size() ? value[index] : none(),
                pointer + "/" + std::to_string(index)};
    }
    // contains() is false for a value that is not an object, so this needs no test of the type
    // beforehand.
    bool has(const std::string& key) const { return value.contains(key); }

    // Static, so that a reference to it stays valid for as long as a Place may be kept.
    static const json& none() {
        static const json null;
        return null;
    }
};

// The value at a place of the voice template: one of an array holding one per voice.
Place voicePlace(const Place& place, int32_t voice) {
    // A single value serves every voice alike. With [220, 440], voice 1 reads 440, and an error
    // names the element because the pointer then ends in "/1".
    return voice >= 0 && place.value.is_array() ? place[size_t(voice)] : place;
}

// A stream writes 0.5 as "0.5", where std::to_string would give "0.500000".
std::string numberText(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// The names a scope resolves: the whole patch, or one voice of the voice template.
struct Scope {
    // -1 stands for the whole patch; the two maps are then null and names are looked up in full.
    // In a voice the maps hold the bare names of the template and are tried first, so "env" in
    // voice 3 means "env[3]" even if a global module is called "env" too.
    int32_t voice = -1;
    const std::map<std::string, int32_t>* localInstances = nullptr;
    const std::map<std::string, int32_t>* localSources = nullptr;
};

// Reads one document once, as read() moves the finished patch out. fail() leaves by exception from
// any depth, so helpers such as required(), object() and text() return only what they accepted,
// and the code after them needs no further test.
class Reader {
public:
    // The document, the catalogue and the WAV reader are kept by reference and have to outlive the
    // Reader; the path is copied.
    Reader(const json& document, const std::string& path, const PinCatalogue& catalogue,
           const WavReader& readWav)
        : document(document), path(path), catalogue(catalogue), readWav(readWav) {
        patch.file = path;
    }

    // The message begins with the file and the pointer, as in "a.json: /modules/env/id: ". Being
    // noreturn lets functions such as pinIndex() end in a call of it without returning a value.
    [[noreturn]] void fail(const Place& place, const std::string& what) const {
        throw PatchError(where(place) + what);
    }

    // Keeps 20 different lines; the 21st entry is the closing notice, and from then on the size is
    // above the limit and the rest is dropped. Lines are compared because the template is read
    // once per voice, and the same value would otherwise be reported for each of them.
    void warn(const Place& place, const std::string& what) {
        const std::string line = where(place) + what;
        auto& warnings = patch.warnings;
        if (warnings.size() > mostWarnings ||
            std::find(warnings.begin(), warnings.end(), line) != warnings.end())
            return;
        warnings.push_back(warnings.size() < mostWarnings
                               ? line
                               : path + ": more values outside their pins' ranges, not shown");
    }

    Patch read() {
        const Place root{document, ""};
        if (!document.is_object()) fail(root, "a patch is a JSON object");
        allowOnly(root, {"sampleRate", "blockLength", "duration", "modules", "sources",
                         "connections", "probes", "voices", "session", "plot", "comment"});
        // Has to come before the first time is read, since time() turns a text such as "250ms"
        // into samples with patch.sampleRate.
        const Place rate = required(root, "sampleRate");
        if (!rate.value.is_number() ||
            !(rate.value.get<double>() >= 1 && rate.value.get<double>() <= highestRate))
            fail(rate, "the sample rate is a number above 0: from 1 to 768000 Hz");
        patch.sampleRate = float(rate.value.get<double>());
        patch.blockLength = int32_t(integer(required(root, "blockLength"), 1, 65536,
                                            "the block length is a whole number of samples "
                                            "from 1 to 65536"));
        const Place duration = required(root, "duration");
        patch.duration = time(duration);
        if (patch.duration <= 0) fail(duration, "the duration is longer than 0");

        const Scope global;
        // Modules come before sources, because the pitch or level of a source can name a module's
        // output, and that is looked up among the instances already read.
        if (root.has("modules")) readModules(root["modules"], global, globalInstances);
        // A global source's name is its full name.
        if (root.has("sources")) readSources(root["sources"], global, sourceNames);
        // Resolved before the voices are read, so the pitch or level of a global source can name
        // only global modules.
        resolveModulations();
        if (root.has("voices")) readVoices(root["voices"]);
        // Read after the voices, so that a global connection or probe can name one voice's module
        // in full, as in "env[3].out".
        if (root.has("connections")) readConnections(root["connections"], global);
        if (root.has("probes")) readProbes(root["probes"], global);
        if (root.has("session")) readSession(root["session"]);
        // Comes after both kinds of probes have been read, because the plot's kinds are assigned
        // to probes by name.
        if (root.has("plot")) readPlot(root["plot"]);
        // This and order() need the complete list of connections, those of the voices included, so
        // they come last.
        checkValues();
        order(root);
        return std::move(patch);
    }

private:
    // Refusing unknown members catches a misspelt optional one, which would otherwise be passed
    // over in silence while its default applied.
    void allowOnly(const Place& place, std::initializer_list<const char*> keys) const {
        for (const auto& item : place.value.items())
            if (std::find_if(keys.begin(), keys.end(),
                             [&](const char* k) { return item.key() == k; }) == keys.end())
                fail(place[item.key()], "unknown member \"" + item.key() + "\"");
    }

    std::string where(const Place& place) const {
        return path + ": " + (place.pointer.empty() ? "/" : place.pointer) + ": ";
    }

    // Everything the patch expands to, over all voices, comes out of one budget: the pins of
    // module instances, the sources and their events, notes, connections, probe reads and
    // session steps. Spent before the memory is taken.
    void spend(const Place& place, int64_t elements) {
        // The count runs over the whole document and is never given back, so many small sections
        // reach the limit just as one large section does. Exactly 4000000 still passes.
        spent += elements;
        if (spent > elementBudget)
            fail(place, "the patch grows past 4000000 elements (pins of module instances, "
                        "sources and their events, notes, connections, probe reads and "
                        "session steps, over all voices)");
    }

    Place required(const Place& place, const std::string& key) const {
        if (!place.has(key)) fail(place, "missing \"" + key + "\"");
        return place[key];
    }

    // Returns the place it was given, so that the test can be wrapped around a lookup.
    Place object(const Place& place) const {
        if (!place.value.is_object()) fail(place, "expected an object");
        return place;
    }

    std::string text(const Place& place) const {
        if (!place.value.is_string()) fail(place, "expected a string");
        return place.value.get<std::string>();
    }

    // A number a float holds.
    double number(const Place& place) const {
        if (!place.value.is_number() || !(std::fabs(place.value.get<double>()) <= FLT_MAX))
            fail(place, "expected a number, at most 3.4e38 in size");
        return place.value.get<double>();
    }

    // A whole number from low to high; what says so in the message.
    int64_t integer(const Place& place, int64_t low, int64_t high, const std::string& what) const {
        // Anything but a number becomes NaN, which fails every comparison, so the one test below
        // covers a wrong type, a value out of range and a fraction. 64.0 is accepted and 64.5 is
        // not.
        const double v = place.value.is_number() ? place.value.get<double>() : std::nan("");
        if (!(v >= double(low) && v <= double(high) && v == std::floor(v))) fail(place, what);
        return int64_t(v);
    }

    bool flag(const Place& place) const {
        if (!place.value.is_boolean()) fail(place, "expected true or false");
        return place.value.get<bool>();
    }

    // A time: a whole number of samples, or a string such as "250ms" or "1.5s"; at most the
    // largest render.
    int64_t time(const Place& place) const {
        const json& v = place.value;
        // Stays -1 unless the value is a whole number or a text that samplesOf() can read. So 2.5,
        // true and "5 min" all end at the same message, and so does -3, which is whole but below
        // 0.
        double samples = -1;
        if (v.is_number() && v.get<double>() == std::floor(v.get<double>()))
            samples = v.get<double>();
        if (v.is_string()) samples = samplesOf(v.get<std::string>(), patch.sampleRate);
        if (!(samples >= 0))
            fail(place, "a time is a whole number of samples or a string such as \"250ms\" or "
                        "\"1.5s\"");
        // Tested before the rounding, because a text such as "1e300s" gives a number of samples
        // that no 64-bit integer holds.
        if (samples > double(largestRender))
            fail(place, v.dump() + (v.is_string() ? "" : " samples") +
                            " is more than the largest render, 100000000000 samples");
        // Rounds to the nearest sample: "1ms" at 44100 Hz is 44.1 samples and becomes 44.
        return int64_t(std::llround(samples));
    }

    // Tests the rounded time, so a very short one is refused as well: "0.001ms" at 48000 Hz is
    // 0.048 samples, which rounds to 0.
    int64_t positiveTime(const Place& place) const {
        const int64_t t = time(place);
        if (t <= 0) fail(place, "expected a time longer than 0");
        return t;
    }

    // Runs once for the global modules and once per voice for the template's. The caller's map
    // takes the bare names of this scope, while instanceNames takes the full names, which are
    // unique over the patch.
    void readModules(const Place& modules, const Scope& scope,
                     std::map<std::string, int32_t>& names) {
        object(modules);
        for (const auto& item : modules.value.items()) {
            const Place m = object(modules[item.key()]);
            // A dot separates module from pin in a reference, and brackets mark the voice in a
            // full name. Without this rule a global module called "env[3]" could take the name of
            // voice 3's "env".
            if (item.key().empty() || item.key().find_first_of(".[]") != std::string::npos)
                fail(m, "a module name is not empty and holds no \".\", \"[\" or \"]\"");
            allowOnly(m, {"library", "id", "values"});
            if (int64_t(patch.instances.size()) >= mostInstances)
                fail(m, "more than 8192 module instances, voices included");
            ModuleInstance instance;
            instance.name = item.key() + suffix(scope);
            instance.library = text(required(m, "library"));
            // A name, so that a patch loads code only from the plugins folder.
            if (instance.library.find_first_of("/\\") != std::string::npos)
                fail(m["library"], "a library is named without a folder; it is found in the "
                                   "plugins folder");
            instance.moduleId = text(required(m, "id"));
            instance.voice = scope.voice;
            // The handler for the more specific exception comes first, so that an unknown id is
            // reported at "id" and any other failure of the catalogue at "library".
            try {
                instance.pins = catalogue(instance.library, instance.moduleId);
            } catch (const UnknownModuleId& e) {
                fail(m["id"], e.what());
            } catch (const std::exception& e) {
                fail(m["library"], e.what());
            }
            spend(m, int64_t(instance.pins.pins.size()));
            // The size before push_back is the index the instance is about to get. Both entries
            // have to be made here, as the move below also takes away instance.name.
            names[item.key()] = int32_t(patch.instances.size());
            instanceNames[instance.name] = int32_t(patch.instances.size());
            patch.instances.push_back(std::move(instance));
            if (m.has("values")) {
                const Place values = object(m["values"]);
                for (const auto& v : values.value.items())
                    setValue(int32_t(patch.instances.size() - 1), values[v.key()], v.key(), true);
            }
        }
    }

    static std::string suffix(const Scope& scope) {
        return scope.voice < 0 ? "" : "[" + std::to_string(scope.voice) + "]";
    }

    // Returns the position in the module's list of pins, which is how a pin is identified from
    // here on. The names passed over are collected on the way, so that a failed search can list
    // them all.
    int32_t pinIndex(int32_t instance, const std::string& name, const Place& place) const {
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
    PinValue pinValue(const PinInfo& pin, const std::string& moduleId, const Place& place) {
        PinValue v;
        const json& j = place.value;
        const std::string name = "pin \"" + pin.name + "\"";
        switch (pin.kind) {
        case PinKind::Audio:
        case PinKind::Float:
            // Tested before number() so that the message for a wrong type names the pin; number()
            // then limits the size to what a float holds.
            if (!j.is_number()) fail(place, name + " takes a number");
            v.number = number(place);
            break;
        case PinKind::Int:
            v.integer =
                int32_t(integer(place, INT32_MIN, INT32_MAX, name + " takes a whole number"));
            break;
        case PinKind::Bool:
            // JSON numbers are compared by value, so 1.0 counts as 1, while 0.5 or 2 is refused.
            if (!j.is_boolean() && j != 0 && j != 1)
                fail(place, name + " takes true or false (or 1 or 0)");
            v.flag = j.is_boolean() ? j.get<bool>() : j == 1;
            return v;
        case PinKind::Text:
            if (!j.is_string()) fail(place, name + " takes a string");
            v.text = utf16(j.get<std::string>());
            return v;
        }
        // Only the numeric kinds get here, since Bool and Text have returned. A bound that is NaN
        // makes its comparison false and so sets no limit on that side.
        const double given = j.get<double>();
        if (given < pin.minimum || given > pin.maximum)
            warn(place, j.dump() + " is outside the range of \"" + moduleId + "\" " + name + ", " +
                            rangeText(pin) + "; the module gets it as it is");
        return v;
    }

    // A bound that is NaN is not there and is left out of the text. This is called only after a
    // number has crossed one of the bounds, so at least one of them is a number.
    static std::string rangeText(const PinInfo& pin) {
        if (std::isnan(pin.maximum)) return "from " + numberText(pin.minimum);
        if (std::isnan(pin.minimum)) return "up to " + numberText(pin.maximum);
        return numberText(pin.minimum) + " to " + numberText(pin.maximum);
    }

    void setValue(int32_t instance, const Place& place, const std::string& pinName, bool initial) {
        const int32_t pin = pinIndex(instance, pinName, place);
        const ModuleInstance& m = patch.instances[size_t(instance)];
        const PinInfo& info = m.pins.pins[size_t(pin)];
        if (info.output && initial) fail(place, "\"" + pinName + "\" is an output");
        PinValue v = pinValue(info, m.moduleId, place);
        patch.instances[size_t(instance)].values.emplace_back(pin, std::move(v));
        // The place is kept because a connection to the same pin may be read only later;
        // checkValues() then reports the conflict at the value.
        valuePlaces.emplace(std::make_pair(instance, pin), place);
    }

    void readSources(const Place& sources, const Scope& scope,
                     std::map<std::string, int32_t>& names) {
        object(sources);
        for (const auto& item : sources.value.items()) {
            const Place s = object(sources[item.key()]);
            if (item.key().empty() || item.key().find_first_of(".[]") != std::string::npos)
                fail(s, "a source name is not empty and holds no \".\", \"[\" or \"]\"");
            // In a voice these names are already in the map when its sources are read, and an
            // entry of the same name would replace the voice's own signal there.
            if (scope.voice >= 0 && (item.key() == "gate" || item.key() == "active"))
                fail(s, "\"gate\" and \"active\" name the voice's own signals");
            spend(s, 1);
            Source source = readSource(s, scope);
            source.name = item.key() + suffix(scope);
            source.voice = scope.voice;
            names[item.key()] = int32_t(patch.sources.size());
            addSource(std::move(source), s);
        }
    }

    // Adds to patch.sources and sourcePlaces together, so that one index fits both; connect()
    // relies on that to find where a source was written. The name is stored first, before the move
    // empties the source.
    void addSource(Source source, const Place& place) {
        sourceNames[source.name] = int32_t(patch.sources.size());
        patch.sources.push_back(std::move(source));
        sourcePlaces.push_back(place);
    }

    // A number, or in the voice template an array holding one number per voice.
    double perVoice(const Place& place, const Scope& scope) const {
        // A wrong length is refused for the array as a whole. Outside the voice template an array
        // goes on to number(), which refuses it.
        if (scope.voice >= 0 && place.value.is_array() &&
            place.value.size() != size_t(patch.voiceCount))
            fail(place, "expected one number per voice");
        return number(voicePlace(place, scope.voice));
    }

    // The places of a piecewise source's levels: what the pins it feeds receive.
    template <typename Visit> void forEachLevel(const Place& s, int32_t voice, Visit visit) const {
        // The levels are taken from the document and not from the finished stretches, so that an
        // error or warning points at the very value. A voice's own "gate" and "active" have the
        // whole "voices" object as their place, and as that has no type, initial or level, nothing
        // is visited for them.
        const json& type = s["type"].value;
        auto second = [&](const Place& list) {
            for (size_t i = 0; i < list.value.size(); ++i)
                visit(list[i][1]);
        };
        if (type == "constant") visit(voicePlace(s["value"], voice));
        if (type == "steps") second(s["steps"]);
        if (type == "ramps") second(s["points"]);
        for (const char* level : {"initial", "level"})
            if (s.has(level)) visit(s[level]);
    }

    Source readSource(const Place& s, const Scope& scope) {
        Source source;
        const std::string type = text(required(s, "type"));
        // Every time is at most the largest render and count at most a million: the pulses'
        // times stay far within 64 bits.
        auto pulses = [&](int64_t width, const Place& shorter, const char* why) {
            // Without a start the first pulse begins at sample 0. The last one begins at no more
            // than about 1e17, with a million periods of the longest time, while 64 bits reach
            // 9.2e18.
            const int64_t start = s.has("start") ? time(s["start"]) : 0;
            const int64_t period = positiveTime(required(s, "period"));
            // A pulse as long as its period would leave no sample at 0 before the next pulse
            // begins.
            if (width >= period) fail(shorter, why);
            const Place count = required(s, "count");
            const int64_t n = integer(count, 0, 1000000, "expected a count from 0 to 1000000");
            spend(count, 2 * n + 1);
            const double level = s.has("level") ? number(s["level"]) : 1.0;
            source.stretches.reserve(size_t(2 * n + 1));
            // The source is 0 until the first pulse. Start 0, period 100, width 10 and count 2
            // give five stretches: this one, the level at 0 and 100, and 0 at 10 and 110.
            // finishStretches() then lets the level at sample 0 replace this one.
            source.stretches.push_back({0, 0, 0, 0});
            for (int64_t k = 0; k < n; ++k) {
                source.stretches.push_back({start + k * period, level, level, 0});
                source.stretches.push_back({start + k * period + width, 0, 0, 0});
            }
        };
        if (type == "constant") {
            allowOnly(s, {"type", "value"});
            const double v = perVoice(required(s, "value"), scope);
            source.stretches.push_back({0, v, v, 0});
        } else if (type == "steps") {
            allowOnly(s, {"type", "initial", "steps"});
            const double initial = s.has("initial") ? number(s["initial"]) : 0.0;
            // Holds from sample 0 to the first step, and a step at time 0 replaces it. The steps
            // may be listed in any order, as finishStretches() sorts them; of two at the same time
            // the one listed later counts.
            source.stretches.push_back({0, initial, initial, 0});
            const Place steps = required(s, "steps");
            if (!steps.value.is_array()) fail(steps, "expected an array of [time, value]");
            spend(steps, int64_t(steps.value.size()));
            for (size_t i = 0; i < steps.value.size(); ++i) {
                const Place step = steps[i];
                if (!step.value.is_array() || step.value.size() != 2)
                    fail(step, "a step is [time, value]");
                const double v = number(step[1]);
                source.stretches.push_back({time(step[0]), v, v, 0});
            }
        } else if (type == "ramps") {
            allowOnly(s, {"type", "points"});
            const Place points = required(s, "points");
            if (!points.value.is_array() || points.value.empty())
                fail(points, "expected an array of [time, value]");
            spend(points, 2 * int64_t(points.value.size()));
            std::vector<std::pair<int64_t, double>> p;
            for (size_t i = 0; i < points.value.size(); ++i) {
                const Place point = points[i];
                if (!point.value.is_array() || point.value.size() != 2)
                    fail(point, "a point is [time, value]");
                p.emplace_back(time(point[0]), number(point[1]));
                // Strictly later, so that each ramp between two points spans at least one sample.
                // Unlike steps, points are not sorted into place: one out of order is an error.
                if (i > 0 && p[i].first <= p[i - 1].first)
                    fail(point, "points follow each other in time");
            }
            // The first value holds before the first point and the last value after the last one.
            // Points [100, 0] and [200, 1] give 0 up to sample 100, a rise from 0 to 1 up to
            // sample 200, and 1 from there on.
            source.stretches.push_back({0, p[0].second, p[0].second, 0});
            for (size_t i = 0; i + 1 < p.size(); ++i)
                source.stretches.push_back({p[i].first, p[i].second, p[i + 1].second, 0});
            source.stretches.push_back({p.back().first, p.back().second, p.back().second, 0});
        } else if (type == "gates") {
            allowOnly(s, {"type", "start", "period", "width", "count", "level"});
            const Place width = required(s, "width");
            pulses(positiveTime(width), width, "a pulse is shorter than its period");
        } else if (type == "triggers") {
            allowOnly(s, {"type", "start", "period", "count", "level"});
            // A trigger is a pulse of one sample. The width is fixed, so only the period can be at
            // fault when the two do not fit, and the message points there.
            pulses(1, required(s, "period"), "a trigger train's period is longer than 1 sample");
        } else if (type == "sine" || type == "saw" || type == "square") {
            allowOnly(s, {"type", "frequency", "amplitude", "phase", "pitch", "level"});
            source.kind = type == "sine"  ? Source::Sine
                          : type == "saw" ? Source::Saw
                                          : Source::Square;
            source.frequency = perVoice(required(s, "frequency"), scope);
            if (!(source.frequency >= 0)) fail(s["frequency"], "expected a frequency of 0 or more");
            if (s.has("amplitude")) source.amplitude = perVoice(s["amplitude"], scope);
            if (s.has("phase")) source.phase = number(s["phase"]);
            // The source is not in the list yet, so the size of the list is noted as the index it
            // will have. That holds only while readSources() adds each source directly after
            // reading it.
            pendingModulations.push_back({patch.sources.size(), scope, s});
        } else if (type == "noise") {
            allowOnly(s, {"type", "seed", "amplitude"});
            source.kind = Source::Noise;
            const auto seed = integer(required(s, "seed"), 0, UINT32_MAX,
                                      "a seed is a whole number from 0 to 4294967295");
            // Each voice gets a seed of its own, so that the voices do not all play the same
            // noise: seed 7 gives 7 in voice 0 and 9 in voice 2. Outside a voice nothing is added.
            // The sum wraps at 32 bits, so 4294967295 gives 0 in voice 1.
            source.seed = uint32_t(seed) + uint32_t(std::max(scope.voice, 0));
            if (s.has("amplitude")) source.amplitude = perVoice(s["amplitude"], scope);
        } else if (type == "wav") {
            allowOnly(s, {"type", "file", "channel"});
            source.kind = Source::Wav;
            std::string file = text(required(s, "file"));
            const size_t slash = path.find_last_of("/\\");
            // A relative file is found beside the patch ("/x" is rooted, if not absolute, on
            // Windows too).
            const bool rooted =
                !file.empty() && (file[0] == '/' || std::filesystem::u8path(file).is_absolute());
            // With the patch at "songs/a.json", "kick.wav" becomes "songs/kick.wav". When the
            // patch's path has no folder, the name stays as it is.
            if (!rooted && slash != std::string::npos) file = path.substr(0, slash + 1) + file;
            const int channel = s.has("channel")
                                    ? int(integer(s["channel"], 0, mostChannel,
                                                  "a channel is a whole number from 0 to 255"))
                                    : 0;
            try {
                source.samples = readWav(file, channel);
            } catch (const std::exception& e) {
                fail(s["file"], e.what());
            }
        } else {
            fail(s["type"], "unknown source type \"" + type +
                                "\" (known: constant, steps, ramps, gates, triggers, sine, "
                                "saw, square, noise, wav)");
        }
        // The branches for constant, steps, ramps, gates and triggers set no kind; they rely on
        // Piecewise being what a new Source starts with.
        if (source.kind == Source::Piecewise) finishStretches(source, s);
        return source;
    }

    // Sorted by start, a later stretch replacing an earlier one at the same sample, each
    // knowing where it ends.
    void finishStretches(Source& source, const Place& s) const {
        // The sort has to be stable: stretches with the same start keep the order in which they
        // were added, and the loop below lets the last of them win by looking only at the one
        // before.
        std::stable_sort(source.stretches.begin(), source.stretches.end(),
                         [](const Stretch& a, const Stretch& b) { return a.start < b.start; });
        std::vector<Stretch> kept;
        kept.reserve(source.stretches.size());
        for (const Stretch& stretch : source.stretches) {
            if (!kept.empty() && kept.back().start == stretch.start) kept.pop_back();
            kept.push_back(stretch);
        }
        // Each stretch ends where the next one starts, so there are no gaps between them: starts
        // 0, 100 and 200 get the ends 100, 200 and forever.
        for (size_t i = 0; i < kept.size(); ++i)
            kept[i].end = i + 1 < kept.size() ? kept[i + 1].start : forever;
        for (const Stretch& stretch : kept)
            if (!std::isfinite(stretch.from) || !std::isfinite(stretch.to))
                fail(s, "values are finite");
        source.stretches = std::move(kept);
    }

    // Expands the template by reading the same modules, sources and connections once for each
    // voice, each time with a Scope that gives the names that voice's instances. The voices'
    // probes come last, since each of them collects from every voice.
    void readVoices(const Place& voices) {
        object(voices);
        allowOnly(voices,
                  {"count", "release", "modules", "sources", "connections", "probes", "notes"});
        patch.voiceCount = int32_t(integer(required(voices, "count"), 1, 256,
                                           "a voice count is a whole number from 1 to 256"));
        const int64_t release = voices.has("release") ? time(voices["release"]) : 0;
        // The notes are read before the loop because each voice's "gate" and "active" are made
        // from them, and these have to exist before the voice's connections can name them.
        const auto notes = readNotes(required(voices, "notes"), release);

        // Given their full size at once, because each Scope holds pointers to the elements;
        // growing the vectors would leave those pointers dangling.
        std::vector<std::map<std::string, int32_t>> instances(size_t(patch.voiceCount));
        std::vector<std::map<std::string, int32_t>> sources(size_t(patch.voiceCount));
        for (int32_t v = 0; v < patch.voiceCount; ++v) {
            const Scope scope{v, &instances[size_t(v)], &sources[size_t(v)]};
            // The voice's own signals, from its notes.
            auto add = [&](Source source, const char* name) {
                source.name = name + suffix(scope);
                source.voice = v;
                sources[size_t(v)][name] = int32_t(patch.sources.size());
                addSource(std::move(source), voices);
            };
            add(notes[size_t(v)].first, "gate");
            // Taken between the two additions, so that it is the index of "active" and not of
            // "gate".
            patch.voiceActivity.push_back(int32_t(patch.sources.size()));
            add(notes[size_t(v)].second, "active");
            if (voices.has("modules")) readModules(voices["modules"], scope, instances[size_t(v)]);
            if (voices.has("sources")) readSources(voices["sources"], scope, sources[size_t(v)]);
            resolveModulations();
            // What the host feeds a voice by itself.
            for (const auto& [name, index] : instances[size_t(v)]) {
                const ModuleInstance& m = patch.instances[size_t(index)];
                // An input that asks for the voice's activity is connected without a word in the
                // patch. This comes before the patch's own connections and takes up the input, so
                // a connection to it in the patch is refused as a second one.
                for (size_t p = 0; p < m.pins.pins.size(); ++p)
                    if (m.pins.pins[p].hostConnect == "Voice/Active" && !m.pins.pins[p].output)
                        connect(voices, {-1, -1}, sources[size_t(v)]["active"],
                                {index, int32_t(p)});
            }
            if (voices.has("connections")) readConnections(voices["connections"], scope);
        }
        if (voices.has("probes")) {
            const Place probes = object(voices["probes"]);
            for (const auto& item : probes.value.items()) {
                Probe probe{item.key(), {}, {}, {}};
                // One probe collects a read from every voice: "env.out" with a count of 4 reads
                // env[0].out to env[3].out. An array is not accepted here, as probeRead() expects
                // a string.
                for (int32_t v = 0; v < patch.voiceCount; ++v) {
                    const Scope scope{v, &instances[size_t(v)], &sources[size_t(v)]};
                    probeRead(probe, probes[item.key()], scope);
                }
                addProbe(probes[item.key()], std::move(probe));
            }
        }
    }

    // Each voice's note gate and its activity: active from a note's start until release
    // after its end.
    std::vector<std::pair<Source, Source>> readNotes(const Place& notes, int64_t release) {
        if (!notes.value.is_array()) fail(notes, "expected an array of notes");
        // Each voice's two signals, each a stretch to begin with and two per note.
        spend(notes, 4 * int64_t(notes.value.size()) + 2 * patch.voiceCount);
        // By voice, the notes in time order, each with its index in the list.
        std::vector<std::vector<std::tuple<int64_t, int64_t, size_t>>> byVoice(
            size_t(patch.voiceCount));
        for (size_t i = 0; i < notes.value.size(); ++i) {
            const Place note = object(notes[i]);
            allowOnly(note, {"voice", "on", "off"});
            const int64_t voice = integer(required(note, "voice"), 0, patch.voiceCount - 1,
                                          "a voice is a whole number from 0 to " +
                                              std::to_string(patch.voiceCount - 1));
            const int64_t on = time(required(note, "on")), off = time(required(note, "off"));
            if (off <= on) fail(note["off"], "a note ends after it starts");
            byVoice[size_t(voice)].emplace_back(on, off, i);
        }
        std::vector<std::pair<Source, Source>> result;
        for (auto& list : byVoice) {
            // The tuples sort by start first. Once they are in time order, comparing each note
            // with the one before it is enough to find every overlap.
            std::sort(list.begin(), list.end());
            for (size_t k = 1; k < list.size(); ++k)
                if (std::get<0>(list[k]) < std::get<1>(list[k - 1]))
                    fail(notes[std::max(std::get<2>(list[k]), std::get<2>(list[k - 1]))],
                         "the note overlaps another one of its voice");
            Source gate, active;
            gate.stretches.push_back({0, 0, 0, 0});
            active.stretches.push_back({0, 0, 0, 0});
            for (const auto& [on, off, index] : list) {
                // For notes 0 to 100 and 100 to 200 both a 0 and a 1 are added at sample 100. The
                // 1 is added later and replaces the 0 in finishStretches(), so the gate stays at 1
                // across the two notes.
                gate.stretches.push_back({on, 1, 1, 0});
                gate.stretches.push_back({off, 0, 0, 0});
                // A note starting within the release of the one before keeps the voice active.
                if (active.stretches.back().start >= on)
                    active.stretches.pop_back();
                else
                    active.stretches.push_back({on, 1, 1, 0});
                active.stretches.push_back({off + release, 0, 0, 0});
            }
            finishStretches(gate, notes);
            finishStretches(active, notes);
            result.emplace_back(std::move(gate), std::move(active));
        }
        return result;
    }

    // An "instance.pin" reference in a scope.
    PinRef pinRef(const Place& place, const Scope& scope) const {
        // Split at the first dot. A module name holds none, so further dots belong to the pin:
        // "osc.out.left" is the pin "out.left" of "osc".
        const std::string ref = text(place);
        const size_t dot = ref.find('.');
        if (dot == std::string::npos) fail(place, "\"" + ref + "\" is not of the form module.pin");
        const std::string name = ref.substr(0, dot);
        int32_t instance = -1;
        if (scope.localInstances && scope.localInstances->count(name))
            instance = scope.localInstances->at(name);
        else if (instanceNames.count(name))
            instance = instanceNames.at(name);
        if (instance < 0) fail(place, "no module \"" + name + "\"");
        return {instance, pinIndex(instance, ref.substr(dot + 1), place)};
    }

    // Returns -1 for an unknown name and leaves the error to the caller, which knows the place to
    // report.
    int32_t sourceIndex(const std::string& name, const Scope& scope) const {
        if (scope.localSources && scope.localSources->count(name))
            return scope.localSources->at(name);
        return sourceNames.count(name) ? sourceNames.at(name) : -1;
    }

    void readConnections(const Place& connections, const Scope& scope) {
        if (!connections.value.is_array()) fail(connections, "expected an array of connections");
        for (size_t i = 0; i < connections.value.size(); ++i) {
            const Place c = object(connections[i]);
            allowOnly(c, {"from", "to"});
            const Place from = required(c, "from");
            const PinRef to = pinRef(required(c, "to"), scope);
            const std::string fromText = text(from);
            // The dot decides what the text means. Source names cannot contain one, as
            // readSources() refuses it, so no source can be mistaken for a pin.
            if (fromText.find('.') == std::string::npos) {
                const int32_t source = sourceIndex(fromText, scope);
                if (source < 0) fail(from, "no source \"" + fromText + "\"");
                connect(c, {-1, -1}, source, to);
            } else {
                const PinRef out = pinRef(from, scope);
                if (!patch.pin(out).output)
                    fail(from, "\"" + patch.pinName(out) + "\" is an input, not an output");
                connect(c, out, -1, to);
            }
        }
    }

    void connect(const Place& place, PinRef from, int32_t source, PinRef to) {
        const PinInfo& in = patch.pin(to);
        const std::string toName = patch.pinName(to);
        if (in.output)
            fail(place, "\"" + toName + "\" is an output; a connection ends at an input");
        if (in.kind == PinKind::Text || patch.instances[size_t(to.instance)].pins.gui)
            fail(place, "\"" + toName + "\" is a GUI pin, which takes no connection");
        // insert() reports false when the pin is already in the set, so each input has at most one
        // feed. Signals are not mixed by connecting two of them to one pin.
        if (!connectedInputs.insert({to.instance, to.pin}).second)
            fail(place, "\"" + toName + "\" already has a connection");
        spend(place, 1);
        if (source >= 0) {
            const Source& s = patch.sources[size_t(source)];
            // Steps, gates, triggers and constants hold one value through each stretch. So does a
            // ramp between equal values, which therefore passes too; a sine, a noise or a WAV
            // source does not.
            const bool constantSteps =
                s.kind == Source::Piecewise &&
                std::all_of(s.stretches.begin(), s.stretches.end(),
                            [](const Stretch& st) { return st.from == st.to; });
            if (in.kind != PinKind::Audio && !constantSteps)
                fail(place, "source \"" + s.name + "\" varies from sample to sample; the " +
                                kindName(in.kind) + " pin \"" + toName +
                                "\" takes only constants and steps");
            // A source feeding many voices' pins of one module is looked at once.
            const ModuleInstance& m = patch.instances[size_t(to.instance)];
            // The levels go through pinValue() only for its errors and warnings, and the result is
            // dropped. A step to 0.5 that feeds a bool pin is refused here, at the place of that
            // step.
            if (s.kind == Source::Piecewise &&
                checkedLevels.insert({source, m.library, m.moduleId, to.pin}).second)
                forEachLevel(sourcePlaces[size_t(source)], s.voice,
                             [&](const Place& level) { pinValue(in, m.moduleId, level); });
        } else {
            const PinInfo& out = patch.pin(from);
            if (patch.instances[size_t(from.instance)].pins.gui)
                fail(place, "\"" + patch.pinName(from) +
                                "\" is a GUI pin, which takes no "
                                "connection");
            // Kinds have to be equal, as nothing is converted between pins: an int output does not
            // feed a float input.
            if (out.kind != in.kind)
                fail(place, "the " + std::string(kindName(out.kind)) + " output \"" +
                                patch.pinName(from) + "\" cannot feed the " + kindName(in.kind) +
                                " input \"" + toName + "\"");
        }
        // Either from names a pin and source is -1, or from is {-1, -1} and source is an index.
        // order() tells the two apart by from.instance.
        patch.connections.push_back({from, source, to});
    }

    void readProbes(const Place& probes, const Scope& scope) {
        object(probes);
        for (const auto& item : probes.value.items()) {
            const Place p = probes[item.key()];
            Probe probe{item.key(), {}, {}, {}};
            // An array gathers several reads under one name, while a single string is a probe with
            // one read. An empty array would make a probe that reads nothing.
            if (p.value.is_array()) {
                for (size_t i = 0; i < p.value.size(); ++i)
                    probeRead(probe, p[i], scope);
                if (p.value.empty()) fail(p, "a probe reads at least one pin or source");
            } else {
                probeRead(probe, p, scope);
            }
            addProbe(p, std::move(probe));
        }
    }

    // A pin "module.pin", or a source by its name.
    void probeRead(Probe& probe, const Place& place, const Scope& scope) {
        spend(place, 1);
        const std::string ref = text(place);
        if (ref.find('.') != std::string::npos) {
            probe.pins.push_back(pinRef(place, scope));
            return;
        }
        const int32_t source = sourceIndex(ref, scope);
        if (source < 0) fail(place, "no source \"" + ref + "\"");
        probe.sources.push_back(source);
    }

    void addProbe(const Place& place, Probe probe) {
        // The cast matters where char is signed: the bytes of a non-ASCII character would be
        // negative there, hence below 0x20, and would count as control characters.
        const bool control = std::any_of(probe.name.begin(), probe.name.end(),
                                         [](char c) { return uint8_t(c) < 0x20; });
        if (probe.name.empty() || probe.name.find_first_of("/\\:*?\"<>|") != std::string::npos ||
            probe.name[0] == '.' || control)
            fail(place, "a probe name is a file name: not empty, without / \\ : * ? \" < > |");
        // Global probes and those of the voices share one list, so a name used in both sections is
        // refused as well.
        for (const Probe& other : patch.probes)
            if (other.name == probe.name) fail(place, "a second probe \"" + probe.name + "\"");
        for (const PinRef& ref : probe.pins) {
            const PinInfo& pin = patch.pin(ref);
            if (pin.kind == PinKind::Text || patch.instances[size_t(ref.instance)].pins.gui)
                fail(place, "\"" + patch.pinName(ref) +
                                "\" is a GUI pin; probes read audio-side "
                                "pins");
        }
        patch.probes.push_back(std::move(probe));
    }

    void readSession(const Place& session) {
        object(session);
        allowOnly(session, {"module", "actions"});
        const Place module = required(session, "module");
        const std::string name = text(module);
        // Only global modules are searched, so a session cannot drive a module of the voice
        // template.
        if (!globalInstances.count(name)) fail(module, "no module \"" + name + "\"");
        const int32_t instance = globalInstances.at(name);
        if (!patch.instances[size_t(instance)].pins.gui)
            fail(module, "\"" + name + "\" has no GUI side");
        const Place actions = required(session, "actions");
        if (!actions.value.is_array()) fail(actions, "expected an array of actions");
        for (size_t i = 0; i < actions.value.size(); ++i) {
            const Place a = object(actions[i]);
            allowOnly(a, {"set", "announce"});
            spend(a, 1);
            GuiAction action;
            action.instance = instance;
            if (a.has("set")) {
                const Place set = object(a["set"]);
                // Paid before the loop for all pins of the step together, on top of the one
                // element for the action itself.
                spend(set, int64_t(set.value.size()));
                for (const auto& item : set.value.items()) {
                    const int32_t pin = pinIndex(instance, item.key(), set[item.key()]);
                    const ModuleInstance& m = patch.instances[size_t(instance)];
                    const PinInfo& info = m.pins.pins[size_t(pin)];
                    action.values.emplace_back(pin, pinValue(info, m.moduleId, set[item.key()]));
                    // Builds a readable line for the action, in the order of the file, such as
                    // "cutoff = 0.5, announce cutoff".
                    action.description += (action.description.empty() ? "" : ", ") + item.key() +
                                          " = " + item.value().dump();
                }
            }
            if (a.has("announce")) {
                action.announce = pinIndex(instance, text(a["announce"]), a["announce"]);
                action.description += (action.description.empty() ? "" : ", ") +
                                      std::string("announce ") + text(a["announce"]);
            }
            if (!a.has("set") && !a.has("announce")) fail(a, "an action sets or announces");
            patch.session.push_back(std::move(action));
        }
    }

    void readPlot(const Place& plot) {
        object(plot);
        allowOnly(plot, {"zoom", "stack", "kinds"});
        if (plot.has("stack")) patch.stackTraces = flag(plot["stack"]);
        if (plot.has("kinds")) {
            const Place kinds = object(plot["kinds"]);
            for (const auto& item : kinds.value.items()) {
                const Place kind = kinds[item.key()];
                auto probe = std::find_if(patch.probes.begin(), patch.probes.end(),
                                          [&](const Probe& p) { return p.name == item.key(); });
                if (probe == patch.probes.end()) fail(kind, "no probe \"" + item.key() + "\"");
                if (!kind.value.is_string() ||
                    (kind.value != "audio" && kind.value != "gate" && kind.value != "control"))
                    fail(kind, "a probe's kind is \"audio\", \"gate\" or \"control\"");
                probe->kind = kind.value.get<std::string>();
            }
        }
        // "stack" and "kinds" are dealt with above, so a plot without a zoom can leave here with
        // both applied.
        if (!plot.has("zoom")) return;
        const Place zoom = plot["zoom"];
        if (!zoom.value.is_array() || zoom.value.size() != 2) fail(zoom, "a zoom is [from, to]");
        patch.zoomFrom = time(zoom[0]);
        patch.zoomTo = time(zoom[1]);
        if (patch.zoomFrom >= patch.duration) fail(zoom[0], "a zoom starts within the duration");
        if (patch.zoomTo <= patch.zoomFrom) fail(zoom[1], "a zoom ends after it starts");
    }

    // Turns the noted "pitch" and "level" members into pin references, each in the scope it was
    // read in. It runs for the global sources and again for each voice.
    void resolveModulations() {
        for (const auto& pending : pendingModulations) {
            Source& source = patch.sources[pending.source];
            const Place& s = pending.place;
            for (const char* input : {"pitch", "level"}) {
                if (!s.has(input)) continue;
                const PinRef ref = pinRef(s[input], pending.scope);
                const PinInfo& pin = patch.pin(ref);
                if (!pin.output || pin.kind != PinKind::Audio)
                    fail(s[input], "\"" + patch.pinName(ref) + "\" is not an audio output");
                (std::string(input) == "pitch" ? source.pitch : source.level) = ref;
            }
        }
        // Without this, the next voice's call would resolve the entries of all earlier voices
        // again.
        pendingModulations.clear();
    }

    // Values set on connected inputs would be overwritten at once: refused.
    void checkValues() const {
        // Runs after all connections are read, so the order of values and connections in the file
        // does not matter. The error is reported at the value and not at the connection.
        for (const Connection& c : patch.connections) {
            const auto found = valuePlaces.find({c.to.instance, c.to.pin});
            if (found != valuePlaces.end())
                fail(found->second,
                     "\"" + patch.pinName(c.to) + "\" has a connection, which gives its value");
        }
    }

    // Modules and sources in an order that computes every output before the inputs it feeds.
    void order(const Place& root) {
        // Sources and modules share one numbering, sources first: with 3 sources, number 2 is the
        // last source and number 3 is module 0.
        const size_t sourceCount = patch.sources.size();
        const size_t n = sourceCount + patch.instances.size();
        std::vector<std::vector<size_t>> feeds(n);
        std::vector<int> waiting(n, 0);
        auto node = [&](int32_t instance) { return sourceCount + size_t(instance); };
        // waiting counts connections, not distinct feeders. Two connections between the same
        // modules count twice and are also counted down twice, as feeds holds the target once for
        // each.
        for (const Connection& c : patch.connections) {
            const size_t from = c.from.instance < 0 ? size_t(c.source) : node(c.from.instance);
            feeds[from].push_back(node(c.to.instance));
            ++waiting[node(c.to.instance)];
        }
        // A source with a pitch or level taken from a module has to wait for that module, which is
        // why sources take part in the ordering at all.
        for (size_t s = 0; s < sourceCount; ++s)
            for (const PinRef& ref : {patch.sources[s].pitch, patch.sources[s].level})
                if (ref.instance >= 0) {
                    feeds[node(ref.instance)].push_back(s);
                    ++waiting[s];
                }
        // First in, first out: the sources that need no module come first.
        std::vector<size_t> ready;
        for (size_t i = 0; i < n; ++i)
            if (waiting[i] == 0) ready.push_back(i);
        std::vector<bool> done(n, false);
        // ready grows while it is being walked, hence the index instead of an iterator. A node
        // enters the list when its last feeder is done, and so exactly once.
        for (size_t head = 0; head < ready.size(); ++head) {
            const size_t i = ready[head];
            done[i] = true;
            patch.order.push_back(
                {i < sourceCount, int32_t(i < sourceCount ? i : i - sourceCount)});
            for (size_t next : feeds[i])
                if (--waiting[next] == 0) ready.push_back(next);
        }
        // When every node was placed there is no cycle. Sources are fed only by modules, so each
        // cycle contains a module, and the list of names below is not empty.
        if (patch.order.size() == n) return;
        std::string names;
        for (size_t i = sourceCount; i < n; ++i)
            if (!done[i])
                names += (names.empty() ? "" : ", ") + patch.instances[i - sourceCount].name;
        fail(root.has("connections") ? root["connections"] : root,
             "the connections form a cycle through " + names);
    }

    struct PendingModulation {
        size_t source;
        Scope scope;
        Place place;
    };

    const json& document;
    std::string path;
    const PinCatalogue& catalogue;
    const WavReader& readWav;
    Patch patch;
    std::map<std::string, int32_t> globalInstances;
    // Every instance and source by its full name, "env" or "env[3]".
    std::map<std::string, int32_t> instanceNames, sourceNames;
    std::vector<Place> sourcePlaces; // by source
    std::map<std::pair<int32_t, int32_t>, Place> valuePlaces;
    std::set<std::pair<int32_t, int32_t>> connectedInputs;
    // Sources whose levels a pin of a module class has taken: source, library, module, pin.
    std::set<std::tuple<int32_t, std::string, std::string, int32_t>> checkedLevels;
    std::vector<PendingModulation> pendingModulations;
    int64_t spent = 0;
};

// "path: line 3, column 7: " for the byte at index.
std::string textPlace(const std::string& text, const std::string& path, size_t index) {
    const size_t line =
        size_t(std::count(text.begin(), text.begin() + std::ptrdiff_t(index), '\n'));
    // Index 0 is treated apart, since index - 1 would wrap to the largest size and rfind would
    // search the whole text.
    const size_t lineStart = index ? text.rfind('\n', index - 1) : std::string::npos;
    const size_t column = index - (lineStart == std::string::npos ? 0 : lineStart + 1);
    return path + ": line " + std::to_string(line + 1) + ", column " + std::to_string(column + 1) +
           ": ";
}

// Refuses, before the document is built, what would make building it slow or large: nesting
// deeper than a patch has, an object of very many members (each new member is compared with
// the ones before it), a number beyond a double's range.
void checkShape(const std::string& text, const std::string& path) {
    std::vector<size_t> members; // per open array (0) or object (its members so far)
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        auto fail = [&](const std::string& what) {
            throw PatchError(textPlace(text, path, i) + what);
        };
        if (c == '"') {
            // Skips the string, so that brackets, commas and digits in it are not counted. A
            // backslash also skips the character after it, which keeps an escaped quote from
            // ending the string.
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
        } else if (c == '{' || c == '[') {
            // An object starts at 1 and each comma directly in it adds one: 1000 members have 999
            // commas and reach 1000, which passes, while the next comma fails. An array stays at
            // 0, which marks its commas as not counted.
            members.push_back(c == '{' ? 1 : 0);
            if (members.size() > deepestNesting) fail("arrays and objects nest deeper than 32");
        } else if ((c == '}' || c == ']') && !members.empty()) {
            members.pop_back();
        } else if (c == ',' && !members.empty() && members.back() > 0 &&
                   ++members.back() > mostMembers) {
            fail("an object of more than 1000 members");
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            // Takes the whole run of characters that a number can contain. A malformed number is
            // left to the parser; only one such as 1e999, which strtod turns into infinity, is
            // refused here.
            const size_t end = std::min(text.find_first_not_of("+-.0123456789eE", i), text.size());
            if (!std::isfinite(std::strtod(text.substr(i, end - i).c_str(), nullptr)))
                fail("a number beyond the range of numbers, about 1.8e308");
            // Stops on the number's last character, because the loop then steps on by one.
            i = end - 1;
        }
    }
}

// The patch file's text. Refused whole when it is no file, or larger than a patch is: a
// device or a pipe is read only so far.
std::string readPatchText(const std::string& path) {
    FileText read = readFileText(path, largestFile);
    switch (read.problem) {
    case FileText::Missing:
        throw PatchError(path + ": no such file");
    case FileText::Folder:
        throw PatchError(path + ": a folder, not a patch file");
    case FileText::Unreadable:
        throw PatchError(path + ": cannot read the file");
    case FileText::TooLarge:
        throw PatchError(path + ": larger than a patch file may be, 8 MiB");
    case FileText::None:
        break;
    }
    if (read.text.empty()) throw PatchError(path + ": an empty file, not a patch");
    return std::move(read.text);
}

} // namespace

Patch parsePatch(const std::string& text, const std::string& path, const PinCatalogue& catalogue,
                 const WavReader& readWav) {
    // Has to run before the parser, also because nlohmann reports a number out of range with an
    // exception other than parse_error, which the handler below would not catch.
    checkShape(text, path);
    json document;
    try {
        document = json::parse(text);
    } catch (const json::parse_error& e) {
        // The byte the parser stopped at, counted from 1.
        const size_t byte = std::min(e.byte, text.size());
        std::string what = e.what();
        // The library's message begins with its own identifier and position. Both are cut off, as
        // textPlace() already gives the position together with the file.
        const size_t colon = what.find("syntax error");
        throw PatchError(textPlace(text, path, byte ? byte - 1 : 0) +
                         (colon == std::string::npos ? what : what.substr(colon)));
    }
    return Reader(document, path, catalogue, readWav).read();
}

// Prints the warnings to standard error and leaves them in the patch. parsePatch() only collects
// them, so its callers decide for themselves what to do with them.
Patch readPatch(const std::string& path, const PinCatalogue& catalogue, const WavReader& readWav) {
    Patch patch = parsePatch(readPatchText(path), path, catalogue, readWav);
    for (const std::string& warning : patch.warnings)
        std::cerr << warning << '\n';
    return patch;
}

} // namespace mphost
