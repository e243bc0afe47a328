// Bivox under random pin changes, random call lengths and hostile input samples (NaN,
// infinities, huge and tiny values): after every call the phase stays in [0, 1) and every
// step index within the eight steps, and every output sample is an entry of the step tables.
// BIVOX_SOAK_SAMPLES sets the number of samples run. And a fresh object holds the state open
// sets.
#include "bivox.h"
#include "run/host_object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

namespace {

constexpr int32_t blockLength = 64;
constexpr float inf = std::numeric_limits<float>::infinity();
const float samplePool[] = {
    0.0f,   -0.0f, 1.0f,  -1.0f, 0.1f,   0.5f, -0.5f, 3.0f,
    441.0f, 1e12f, 1e30f, 1e-7f, -1e12f, inf,  -inf,  std::numeric_limits<float>::quiet_NaN()};
const int32_t valuePool[] = {0,
                             1,
                             2,
                             3,
                             4,
                             5,
                             6,
                             7,
                             8,
                             9,
                             -1,
                             13,
                             100,
                             std::numeric_limits<int32_t>::max(),
                             std::numeric_limits<int32_t>::min()};

int64_t samplesToRun() {
    const char* text = std::getenv("BIVOX_SOAK_SAMPLES");
    return text ? std::atoll(text) : 1000000;
}

class Stimulus {
public:
    explicit Stimulus(uint32_t seed) : random(seed) {}

    float sample() {
        if (pick(4) == 0) return std::uniform_real_distribution<float>(-2.0f, 500.0f)(random);
        return samplePool[pick(sizeof samplePool / sizeof samplePool[0])];
    }
    int32_t value() {
        if (pick(3) == 0) return int32_t(random());
        return valuePool[pick(sizeof valuePool / sizeof valuePool[0])];
    }
    uint32_t pick(uint32_t n) { return uint32_t(random() % n); }

private:
    std::mt19937 random;
};

TEST(BivoxSoak, RandomPinChangesKeepThePhaseAndTheIndicesInRange) {
    const int64_t samples = samplesToRun();
    mphost::HostObject host;
    auto* bivox = new Bivox(host.unknown());
    bivox->addRef();
    float inputs[3][blockLength] = {};
    float offsets[blockLength] = {};
    float levels[blockLength] = {};
    for (int32_t pin = Bivox::Trigger; pin <= Bivox::Swing; ++pin)
        bivox->assignBuffer(pin, inputs[pin]);
    bivox->assignBuffer(Bivox::OffsetOut, offsets);
    bivox->assignBuffer(Bivox::LevelOut, levels);
    bivox->open();

    Stimulus stimulus(20261218);
    gmpi::HostEvent events[5];
    bool graphStarted = false;
    for (int64_t done = 0; done < samples;) {
        const int32_t count = 1 + int32_t(stimulus.pick(blockLength));
        // Each input holds a value or changes at every sample, the trigger as pulses.
        for (int32_t pin = Bivox::Trigger; pin <= Bivox::Swing; ++pin) {
            const bool varying = stimulus.pick(4) == 0;
            float held = stimulus.sample();
            for (int32_t k = 0; k < count; ++k) {
                if (varying) held = stimulus.pick(8) ? held : stimulus.sample();
                inputs[pin][k] = held;
            }
        }
        // Up to four events at ascending times: integer values or streaming changes.
        int32_t used = 0;
        if (!graphStarted) {
            events[used++] = gmpi::HostEvent{0, gmpi::GraphStart, -1, 0, {}, nullptr, nullptr};
            graphStarted = true;
        }
        int32_t time = 0;
        for (uint32_t n = stimulus.pick(5); n > 0; --n) {
            time += int32_t(stimulus.pick(uint32_t(count)));
            if (time >= count) break;
            gmpi::HostEvent& e = events[used++];
            e = gmpi::HostEvent{time, gmpi::PinValue, 0, 4, {}, nullptr, nullptr};
            e.pinId = int32_t(stimulus.pick(Bivox::Step8Mode + 1));
            if (e.pinId <= Bivox::Swing) {
                e.type = stimulus.pick(2) ? gmpi::StreamStart : gmpi::StreamStop;
                e.size = 0;
            } else {
                const int32_t value = stimulus.value();
                std::memcpy(e.inlinePayload, &value, 4);
            }
        }
        for (int32_t i = 0; i + 1 < used; ++i)
            events[i].next = &events[i + 1];
        bivox->process(count, used ? events : nullptr);
        host.calls.clear();
        done += count;

        const Bivox::Snapshot now = bivox->snapshot();
        ASSERT_GE(now.phase, 0.0f) << "after " << done << " samples";
        ASSERT_LT(now.phase, 1.0f) << "after " << done << " samples";
        ASSERT_GE(now.loopStart, 0);
        ASSERT_LE(now.loopStart, now.lastStep);
        ASSERT_LE(now.lastStep, 7);
        ASSERT_GE(now.currentStep, 0);
        ASSERT_LE(now.currentStep, 7);
        ASSERT_GE(now.holdIndex, -1);
        ASSERT_LE(now.holdIndex, 7);
        // From the last event on the tables are those of now.
        for (int32_t k = used ? events[used - 1].time : 0; k < count; ++k) {
            ASSERT_TRUE(levels[k] == 0.5f || levels[k] == -0.5f) << levels[k];
            ASSERT_NE(std::find(std::begin(now.stepOffset), std::end(now.stepOffset), offsets[k]),
                      std::end(now.stepOffset));
        }
    }
    EXPECT_EQ(bivox->release(), 0);
}

// Nothing may depend on open having run: a fresh object holds what open sets.
TEST(BivoxState, AFreshObjectHoldsWhatOpenSets) {
    mphost::HostObject host;
    auto* bivox = new Bivox(host.unknown());
    bivox->addRef();
    const Bivox::Snapshot fresh = bivox->snapshot();
    bivox->open();
    const Bivox::Snapshot opened = bivox->snapshot();
    EXPECT_EQ(fresh.phase, opened.phase);
    EXPECT_EQ(fresh.lastStep, opened.lastStep);
    EXPECT_EQ(fresh.loopStart, opened.loopStart);
    EXPECT_EQ(fresh.currentStep, opened.currentStep);
    EXPECT_EQ(fresh.holdIndex, opened.holdIndex);
    for (int32_t i = 0; i < Bivox::stepCount; ++i)
        EXPECT_EQ(fresh.stepOffset[i], opened.stepOffset[i]) << "step " << i + 1;
    EXPECT_EQ(bivox->release(), 0);
}

} // namespace
