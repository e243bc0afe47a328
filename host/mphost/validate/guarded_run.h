// A module driven the way a host drives it, with every buffer guarded: blocks of events and
// input samples generated from a seed and a description, and each call checked for writes
// outside the module's outputs, host calls outside the block, sleep asked for before the end
// of a block and, when watched, forbidden calls on the processing path.
#pragma once

#include "subject.h"

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace mphost::validate {

// The validator's own random numbers: mt19937_64's output is the same on every platform, and
// the arithmetic on it here is too, so a seed replays a run anywhere.
class Random {
public:
    explicit Random(uint64_t seed) : engine(seed) {}
    uint64_t next() { return engine(); }
    int32_t between(int32_t low, int32_t high) { // both included
        return low + int32_t(next() % uint64_t(int64_t(high) - low + 1));
    }
    double unit() { return double(next() >> 11) * 0x1.0p-53; }
    bool chance(double p) { return unit() < p; }

private:
    std::mt19937_64 engine;
};

// Tame: events and values within the declared ranges and of the right sizes, full blocks.
// Wild: besides those, values beyond the ranges, unknown pins and types, odd payload sizes,
// times at and beyond the block's end, and shorter blocks.
// Either way each control input is first sent, one value a block, the values where arithmetic
// meets its special cases (roundValues in guarded_run.cpp), then random ones.
enum class Stimulus { Tame, Wild };

struct Block {
    int32_t count = 0;
    std::vector<gmpi::HostEvent> events;          // linked in time order
    std::map<int32_t, std::vector<float>> inputs; // each audio input's samples, count of them
    const gmpi::HostEvent* list() const { return events.empty() ? nullptr : events.data(); }
};

// The blocks of one run of a module at one block length.
class BlockSource {
public:
    BlockSource(const PluginDescription& plugin, Stimulus stimulus, uint64_t seed,
                int32_t blockLength);
    // The next block. The first holds GraphStart and every input's first value at 0.
    const Block& next();
    // Adds to the current block, at time 0, an event that repeats what one input holds: a
    // module that honours its inputs produces the same samples with it.
    void repeatAnInput();

private:
    struct Input {
        const PinDescription* pin = nullptr;
        double low = 0.0, high = 1.0;
        bool streaming = false;
        float constant = 0.0f;
        std::vector<uint8_t> value;      // a control input's last value, as sent
        std::vector<double> roundValues; // a control input's values to send before random ones
        size_t nextRound = 0;
    };
    void addEvent(int32_t time, int32_t type, int32_t pinId, std::vector<uint8_t> payload);
    void addInputEvent(Input& input, int32_t time);
    void link();
    float sample(const Input& input);

    Stimulus stimulus;
    Random random;
    int32_t blockLength;
    std::vector<Input> inputs;
    int32_t highestId = 0;
    Block block;
    std::vector<std::vector<uint8_t>> payloads; // those too long for the event, by event
    bool first = true;
};

class GuardedModule;

// The host object of one guarded module: it notes what a careful host objects to.
class WatchfulHost : public HostObject {
public:
    explicit WatchfulHost(HostSettings settings, GuardedModule& module)
        : HostObject(settings), module(module) {}
    int32_t MP_STDCALL requestSleep() override;

private:
    GuardedModule& module;
};

class GuardedModule {
public:
    // Creates the module's audio object and hands it a guarded buffer for every audio pin.
    GuardedModule(Subject& subject, const PluginDescription& plugin, HostSettings settings);
    ~GuardedModule();
    GuardedModule(const GuardedModule&) = delete;
    GuardedModule& operator=(const GuardedModule&) = delete;

    gmpi::IMpPlugin& plugin() { return *object; }
    // Calls process with the block, unless the module sleeps and no event addresses it (as a
    // host does), and checks what the call did. With watch, forbidden calls are recorded.
    void run(const Block& block, bool watch);

    // An output buffer as the host sees it after the last block.
    const float* output(int32_t pinId) const;
    const std::vector<int32_t>& outputIds() const { return audioOutputs; }
    bool isSleeping() const { return sleeping; }
    bool calledLastBlock() const { return called; }
    // Whether an output was announced as streaming, and from where in the last block it was
    // announced as not streaming (0 when that was earlier).
    bool isStreaming(int32_t pinId) const { return streaming.at(pinId); }
    int32_t quietFrom(int32_t pinId) const { return quiet.at(pinId); }
    // Values the last block sent for float control outputs.
    const std::vector<float>& floatValuesSent() const { return floatsSent; }

    // The faults seen, by the rule they break, each with the block it was seen in.
    enum Fault { Position, SleepBeforeEnd, OutsideWrite };
    const std::vector<std::string>& faults(Fault kind) { return seen[kind]; }
    std::string forbiddenCall; // the first one, with its stack

private:
    friend class WatchfulHost;
    struct Buffer {
        std::vector<float> storage; // guard, blockLength samples, guard
        float* samples() { return storage.data() + guard; }
    };
    static constexpr size_t guard = 64;
    void fault(Fault kind, const std::string& what);
    void noteSleepRequest();
    void checkBuffers(const Block& block);
    void checkCalls(const Block& block, size_t firstCall);

    WatchfulHost host;
    const PluginDescription& description;
    gmpi::IMpPlugin* object = nullptr;
    int32_t blockLength;
    std::map<int32_t, Buffer> buffers;
    std::vector<int32_t> audioInputs, audioOutputs;
    std::map<int32_t, std::vector<float>> atSleepRequest; // outputs when sleep was asked for
    std::map<int32_t, std::vector<float>> tails;          // outputs past the block's end
    std::map<Fault, std::vector<std::string>> seen;
    std::map<int32_t, bool> streaming;
    std::map<int32_t, int32_t> quiet;
    std::vector<float> floatsSent;
    int64_t blocksRun = 0;
    int32_t sleepRequests = 0;
    size_t callsAtSleepRequest = 0;
    bool sleeping = false, called = false;
};

// Where two modules' audio outputs first differ in their bits over a block of count samples,
// as "output 7 at sample 12 is 0.5 and 0.25"; empty when they agree.
std::string firstDifference(const GuardedModule& a, const GuardedModule& b, int32_t count);

// The sample rates and block lengths of a processing run: seconds of audio at each rate,
// shared among the block lengths, each run for 2 to 1,000 blocks.
struct Session {
    float sampleRate;
    int32_t blockLength;
    int64_t blocks;
};
std::vector<Session> sessions(double seconds, uint64_t seed);

// Float control pins sent by a module: those the description declares as float outputs.
bool isFloatControl(const PinDescription& pin);

} // namespace mphost::validate
