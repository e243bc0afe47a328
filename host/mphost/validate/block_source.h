// The blocks a module is driven with in a guarded run: events and input samples generated from
// a seed and a description, and the sample rates and block lengths a processing run goes
// through.
#pragma once

#include "subject.h"

#include <cstdint>
#include <map>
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
// meets its special cases (roundValues in block_source.cpp), then random ones.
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
// The sample rates and block lengths of a processing run: seconds of audio at each rate,
// shared among the block lengths, each run for 2 to 1,000 blocks.
struct Session {
    float sampleRate;
    int32_t blockLength;
    int64_t blocks;
};
std::vector<Session> sessions(double seconds, uint64_t seed);

} // namespace mphost::validate
