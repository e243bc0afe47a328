// Reading a patch document into a Patch: one reader walks the document, its parts by concern:
// the values and their places in the document, with the messages that name them
// (patch_values.cpp); the modules, connections, probes, session and plot, and the order of
// the run (patch_graph.cpp); the kinds of source (patch_sources.cpp); the voice template and
// its notes (patch_voices.cpp). Only the patch's own files include this.
#pragma once

#include "patch/patch.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace mphost::reading {

using json = nlohmann::ordered_json;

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

// The end of a stretch that lasts as long as any render.
constexpr int64_t forever = std::numeric_limits<int64_t>::max();

// "~" and "/" as a JSON pointer spells them within a key.
std::string escapePointer(const std::string& key);

// A place in the document: its JSON pointer, and the value there. A member or element that
// is not there is null, which every reading of a value refuses, naming the place.
struct Place {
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
    bool has(const std::string& key) const { return value.contains(key); }

    static const json& none() {
        static const json null;
        return null;
    }
};

// The value at a place of the voice template: one of an array holding one per voice.
inline Place voicePlace(const Place& place, int32_t voice) {
    return voice >= 0 && place.value.is_array() ? place[size_t(voice)] : place;
}

// The names a scope resolves: the whole patch, or one voice of the voice template.
struct Scope {
    int32_t voice = -1;
    const std::map<std::string, int32_t>* localInstances = nullptr;
    const std::map<std::string, int32_t>* localSources = nullptr;
};

class PatchReader {
public:
    PatchReader(const json& document, const std::string& path, const PinCatalogue& catalogue,
                const WavReader& readWav);
    [[noreturn]] void fail(const Place& place, const std::string& what) const;
    void warn(const Place& place, const std::string& what);
    Patch read();

private:
    // The values and their places (patch_values.cpp).
    void allowOnly(const Place& place, std::initializer_list<const char*> keys) const;
    std::string where(const Place& place) const;
    void spend(const Place& place, int64_t elements);
    Place required(const Place& place, const std::string& key) const;
    Place object(const Place& place) const;
    std::string text(const Place& place) const;
    double number(const Place& place) const;
    int64_t integer(const Place& place, int64_t low, int64_t high, const std::string& what) const;
    bool flag(const Place& place) const;
    int64_t time(const Place& place) const;
    int64_t positiveTime(const Place& place) const;
    static std::string suffix(const Scope& scope);
    int32_t pinIndex(int32_t instance, const std::string& name, const Place& place) const;
    PinValue pinValue(const PinInfo& pin, const std::string& moduleId, const Place& place);
    static std::string rangeText(const PinInfo& pin);

    // The patch's parts and the order of its run (patch_graph.cpp).
    void readModules(const Place& modules, const Scope& scope,
                     std::map<std::string, int32_t>& names);
    void setValue(int32_t instance, const Place& place, const std::string& pinName, bool initial);
    PinRef pinRef(const Place& place, const Scope& scope) const;
    int32_t sourceIndex(const std::string& name, const Scope& scope) const;
    void readConnections(const Place& connections, const Scope& scope);
    void connect(const Place& place, PinRef from, int32_t source, PinRef to);
    void readProbes(const Place& probes, const Scope& scope);
    void probeRead(Probe& probe, const Place& place, const Scope& scope);
    void addProbe(const Place& place, Probe probe);
    void readSession(const Place& session);
    void readPlot(const Place& plot);
    void checkValues() const;
    void order(const Place& root);

    // The kinds of source (patch_sources.cpp).
    void readSources(const Place& sources, const Scope& scope,
                     std::map<std::string, int32_t>& names);
    void addSource(Source source, const Place& place);
    double perVoice(const Place& place, const Scope& scope) const;
    void forEachLevel(const Place& s, int32_t voice,
                      const std::function<void(const Place&)>& visit) const;
    Source readSource(const Place& s, const Scope& scope);
    void finishStretches(Source& source, const Place& s) const;
    void resolveModulations();

    // The voice template (patch_voices.cpp).
    void readVoices(const Place& voices);
    std::vector<std::pair<Source, Source>> readNotes(const Place& notes, int64_t release);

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

} // namespace mphost::reading
