// A patch: module instances, host-side sources, the connections between them, probes, voices
// and a GUI session, with every name resolved to pin ids. Read from a JSON patch file; every
// error names the file and the place in it.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace mphost {

enum class PinKind { Audio, Float, Int, Bool, Text };

struct PinInfo {
    int32_t id = -1;
    std::string name;
    bool output = false;
    PinKind kind = PinKind::Audio;
    std::string hostConnect;  // a signal the host feeds to the pin itself, e.g. "Voice/Active"
    std::string defaultValue; // as the description writes it, empty for none
    // The declared range of an int or float pin; NaN for a side it leaves open.
    double minimum = std::numeric_limits<double>::quiet_NaN();
    double maximum = std::numeric_limits<double>::quiet_NaN();
};

// The pins of one module class, as its description declares them.
struct ModulePins {
    bool gui = false; // a GUI-side class: created with sub-type 1
    std::vector<PinInfo> pins;
};

// A library that has no module of the id asked for.
struct UnknownModuleId : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Finds the pins of a module id in a library; throws UnknownModuleId for an id the library
// lacks, std::runtime_error for a library that cannot be found or read.
using PinCatalogue =
    std::function<ModulePins(const std::string& library, const std::string& moduleId)>;
// Reads one channel of a WAV file as float samples; throws std::runtime_error when it cannot.
using WavReader = std::function<std::vector<float>(const std::string& path, int channel)>;

// A bad patch: the message names the file, the place and what is wrong.
struct PatchError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A pin of a module instance.
struct PinRef {
    int32_t instance = -1;
    int32_t pin = -1; // index into the instance's pins, not the pin id
};

// The value a pin starts with: audio and float pins take number, int pins integer, bool pins
// flag, text pins text.
struct PinValue {
    double number = 0;
    int32_t integer = 0;
    bool flag = false;
    std::u16string text;
};

struct ModuleInstance {
    std::string name; // "adsr", or "adsr[3]" in voice 3
    std::string library;
    std::string moduleId;
    ModulePins pins;
    int32_t voice = -1;                               // -1 outside the voices
    std::vector<std::pair<int32_t, PinValue>> values; // by pin index, each input pin once
};

// A stretch of a piecewise source: from start on, a constant or a straight line to the next
// stretch's start value.
struct Stretch {
    int64_t start = 0;
    double from = 0;
    double to = 0; // equal to from for a constant
    int64_t end = 0;
};

struct Source {
    enum Kind { Piecewise, Sine, Saw, Square, Noise, Wav };
    std::string name;
    Kind kind = Piecewise;
    int32_t voice = -1;
    std::vector<Stretch> stretches; // Piecewise: ascending, the first at 0
    double frequency = 0, amplitude = 1, phase = 0;
    uint32_t seed = 1;
    std::vector<float> samples; // Wav
    // Oscillators: a module output adding 10 octaves per 1.0 to the frequency, and one scaling
    // the amplitude by 1 + its value.
    PinRef pitch, level;
};

// An output feeding an input: from a module's output pin or from a source.
struct Connection {
    PinRef from;         // instance -1: a source
    int32_t source = -1; // when from.instance is -1
    PinRef to;
};

// What a probe reads: the sum of pins and sources.
struct Probe {
    std::string name;
    std::vector<PinRef> pins;
    std::vector<int32_t> sources;
    std::string kind; // how the plot draws it: "audio", "gate", "control"; empty for a guess
};

// One step of a GUI session: values stored in pins, then a pin announced, or only stored.
struct GuiAction {
    int32_t instance = -1;
    std::vector<std::pair<int32_t, PinValue>> values; // by pin index
    int32_t announce = -1;                            // pin index, -1 for none
    std::string description;                          // for the session table
};

// What the runner calls, in an order in which every output is computed before the inputs it
// feeds.
struct Node {
    bool isSource = false;
    int32_t index = -1;
};

struct Patch {
    std::string file;
    float sampleRate = 44100;
    int32_t blockLength = 64;
    int64_t duration = 0; // samples
    std::vector<ModuleInstance> instances;
    std::vector<Source> sources;
    std::vector<Connection> connections;
    std::vector<Probe> probes;
    int32_t voiceCount = 0;
    std::vector<int32_t> voiceActivity; // per voice: the source of its Voice/Active signal
    std::vector<GuiAction> session;
    std::vector<Node> order;
    int64_t zoomFrom = -1, zoomTo = -1; // a stretch the plot shows enlarged, in samples
    bool stackTraces = false;           // the plot draws each probe above the next
    // Values outside their pins' declared ranges, each naming its place: they go to the
    // modules as they are.
    std::vector<std::string> warnings;

    const PinInfo& pin(PinRef ref) const {
        return instances[size_t(ref.instance)].pins.pins[size_t(ref.pin)];
    }
    std::string pinName(PinRef ref) const {
        return instances[size_t(ref.instance)].name + "." + pin(ref).name;
    }
};

// A time written as "250ms" or "1.5s" in samples at sampleRate, not yet rounded; -1 for text
// that is no such time.
double samplesOf(const std::string& text, float sampleRate);

// Reads and checks a patch file, and writes its warnings to stderr. Relative WAV paths are
// taken from the patch file's folder.
Patch readPatch(const std::string& path, const PinCatalogue& catalogue, const WavReader& readWav);
// The same from text, with path used in messages and for relative WAV paths.
Patch parsePatch(const std::string& text, const std::string& path, const PinCatalogue& catalogue,
                 const WavReader& readWav);

} // namespace mphost
