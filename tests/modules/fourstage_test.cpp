// The ADSR module of the Fourstage library, loaded from the built library and driven block by
// block: stage lengths and end points to the sample, edges from events and from streaming
// buffers, re-planning on pin changes, the time law's rounding, sleep once nothing moves, and
// inputs that are not numbers. Samples compare bit for bit, so that both builds show the same
// bits.
#include "adsr.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace gmpi;
using fourstage::Adsr;

namespace {

constexpr int32_t length = 64;
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();
// The increment of time value 0.0 at 44100 Hz: 1 / (0.001f × 44100), a 1 ms swing.
constexpr float inc0 = 0x1.7384eep-6f;
// Time value 0.5 (100 ms per swing).
constexpr float inc05 = 0x1.db8b70p-13f;

const mptest::AudioModule adsr{"Fourstage",
                               u"Kolvandra ADSR",
                               {Adsr::Trigger, Adsr::Gate, Adsr::Attack, Adsr::Decay, Adsr::Sustain,
                                Adsr::Release, Adsr::OverallLevel},
                               {Adsr::Output}};

// Streaming announcements of the output as (absolute sample, state).
using Announcements = std::vector<std::pair<int64_t, int32_t>>;

// The static input values a run starts with.
struct Inputs {
    float attack = 0.0f, decay = 0.0f, sustain = 0.5f, release = 0.0f, overall = 1.0f;
};

mphost::HostSettings blocksOfLength() {
    mphost::HostSettings settings;
    settings.blockLength = length;
    return settings;
}

// An ADSR with its driver; every input static from sample 0 as a host sets them up.
struct AdsrRun : mptest::ModuleRun<> {
    explicit AdsrRun(const Inputs& initial = {}) : ModuleRun(adsr, blocksOfLength()) {
        set(0, Adsr::Trigger, 0.0f);
        set(0, Adsr::Gate, 0.0f);
        set(0, Adsr::Attack, initial.attack);
        set(0, Adsr::Decay, initial.decay);
        set(0, Adsr::Sustain, initial.sustain);
        set(0, Adsr::Release, initial.release);
        set(0, Adsr::OverallLevel, initial.overall);
        driver.pinValue(0, Adsr::Reset, 0.0f);
    }
    // A static value on an audio input from sample on.
    void set(int64_t sample, int32_t pin, float value) { driver.streamStop(sample, pin, value); }
    // Runs until the output holds at least sampleCount samples.
    void runTo(int64_t sampleCount) {
        driver.run((sampleCount - out().size() + length - 1) / length);
    }
    const std::vector<float>& out() const { return driver.output(Adsr::Output); }

    Announcements announcements() const {
        Announcements found;
        for (int64_t block = 0; block < driver.blocksRun(); ++block)
            for (const mphost::HostCall& c : driver.callsOfBlock(block))
                if (c.kind == mphost::HostCall::SendPinStreaming && c.pinId == Adsr::Output)
                    found.emplace_back(block * length + c.blockPosition, c.isStreaming);
        return found;
    }
};

// start + k × step, added up k times in single precision as a ramp does.
float ramped(float start, float step, int64_t k) {
    for (int64_t i = 0; i < k; ++i)
        start += step;
    return start;
}

// Samples from to from + count - 1 rise or fall by step from start, sample by sample.
::testing::AssertionResult isRamp(const std::vector<float>& out, int64_t from, int64_t count,
                                  float start, float step) {
    float expected = start;
    for (int64_t k = 0; k < count; ++k) {
        expected += step;
        if (out.at(size_t(from + k)) != expected)
            return ::testing::AssertionFailure() << "sample " << from + k << " is "
                                                 << out[size_t(from + k)] << ", not " << expected;
    }
    return ::testing::AssertionSuccess();
}

// Samples from to from + count - 1 all hold value.
::testing::AssertionResult isConstant(const std::vector<float>& out, int64_t from, int64_t count,
                                      float value) {
    for (int64_t s = from; s < from + count; ++s)
        if (out.at(size_t(s)) != value)
            return ::testing::AssertionFailure()
                   << "sample " << s << " is " << out[size_t(s)] << ", not " << value;
    return ::testing::AssertionSuccess();
}

TEST(Adsr, TimeLawRoundsWhereItShould) {
    // Single-precision intermediates would give 0x1.d4d358p-7 for time 0.05 and
    // 0x1.f2a50ep-33 for time 2.0.
    struct Case {
        const char* name;
        float attack;
        float firstSample;
    } cases[] = {
        {"time 0.0 is 1 ms per swing", 0.0f, inc0},
        {"time 0.05", 0.05f, 0x1.d4d35ap-7f},
        {"time 0.5 is 100 ms", 0.5f, inc05},
        {"time 2.0", 2.0f, 0x1.f2a50cp-33f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Inputs inputs;
        inputs.attack = c.attack;
        AdsrRun run(inputs);
        run.set(10, Adsr::Gate, 1.0f);
        run.runTo(20);
        EXPECT_EQ(run.out()[10], c.firstSample);
        EXPECT_EQ(run.out()[11], c.firstSample + c.firstSample);
    }
}

TEST(Adsr, GateHeldFromRestRisesDecaysHoldsAndReleasesToRest) {
    struct Case {
        const char* name;
        int64_t rise;
        float sustain, decayTime;
        int64_t decaySamples, releaseSamples; // |target - start| / increment, truncated, + 1
    } cases[] = {
        {"at a block's first sample", 64, 0.5f, 0.0f, 23, 23},
        {"inside a block", 100, 0.5f, 0.0f, 23, 23},
        {"at a block's last sample", 127, 0.5f, 0.0f, 23, 23},
        {"decay of 100 ms per swing", 70, 0.5f, 0.5f, 2206, 23},
        {"sustain at the peak skips the decay", 70, 1.0f, 0.0f, 0, 45},
        {"sustain above the peak decays upward", 70, 1.5f, 0.0f, 23, 67},
        {"sustain at zero releases straight to rest", 70, 0.0f, 0.0f, 45, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Inputs inputs;
        inputs.sustain = c.sustain;
        inputs.decay = c.decayTime;
        AdsrRun run(inputs);
        const int64_t p = c.rise;
        const int64_t decayStart = p + 45;
        const int64_t holdStart = decayStart + c.decaySamples;
        const int64_t fall = holdStart + 200;
        const int64_t rest = fall + c.releaseSamples;
        run.set(p, Adsr::Gate, 1.0f);
        run.set(fall, Adsr::Gate, 0.0f);
        run.runTo(rest + 3 * length);
        const std::vector<float>& out = run.out();

        EXPECT_TRUE(isConstant(out, 0, p, 0.0f));
        // The attack: 44 steps of the increment, then exactly 1.0 at the 45th sample.
        EXPECT_EQ(out[size_t(p)], inc0);
        EXPECT_NEAR(out[size_t(p + 43)], 0.99773f, 0.00001f);
        EXPECT_TRUE(isRamp(out, p, 44, 0.0f, inc0));
        EXPECT_EQ(out[size_t(p + 44)], 1.0f);
        // The decay toward the sustain level, ending exactly on it, then the hold.
        const float decayStep = std::copysign(c.decayTime == 0.0f ? inc0 : inc05, c.sustain - 1);
        if (c.decaySamples > 0) {
            EXPECT_TRUE(isRamp(out, decayStart, c.decaySamples - 1, 1.0f, decayStep));
            EXPECT_NE(out[size_t(holdStart - 2)], c.sustain);
        }
        EXPECT_TRUE(isConstant(out, holdStart - 1, fall - holdStart + 1, c.sustain));
        // The release, ending exactly on 0.0, then rest.
        if (c.releaseSamples > 0) {
            EXPECT_TRUE(isRamp(out, fall, c.releaseSamples - 1, c.sustain, -inc0));
            EXPECT_NE(out[size_t(rest - 2)], 0.0f);
        }
        EXPECT_TRUE(isConstant(out, rest - 1, int64_t(out.size()) - rest + 1, 0.0f));

        // Every setup announces; the output stops streaming where nothing moves any more.
        Announcements expected{{0, 1}, {0, 0}, {p, 1}};
        if (c.decaySamples > 0) expected.emplace_back(decayStart, 1);
        expected.emplace_back(holdStart, 0);
        if (c.releaseSamples > 0) expected.emplace_back(fall, 1);
        expected.emplace_back(rest, 0);
        EXPECT_EQ(run.announcements(), expected);
        // Asleep while holding, once a block length of samples has passed, and again at rest.
        EXPECT_FALSE(run.driver.wasProcessed(holdStart / length + 2));
        EXPECT_TRUE(run.driver.isSleeping());
        EXPECT_EQ(run.host.sampleRateQueries, 3); // once per planned ramp
    }
}

TEST(Adsr, GateFallReleasesFromTheLevelReached) {
    struct Case {
        const char* name;
        int64_t fallAfterRise;
        float level;       // the level when the gate falls
        float firstSample; // of the release
        int64_t releaseSamples;
    } cases[] = {
        // level = 1.0 + 9 × -increment in one rounding; two roundings would give
        // 0x1.97829cp-1 and a first release sample of 0x1.8be674p-1.
        {"nine samples into the decay", 45 + 9, 0x1.97829ep-1f, 0x1.8be676p-1f, 36},
        {"during the attack, skipping the decay", 13, 0x1.2ddc02p-2f, 0x1.16a3b4p-2f, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdsrRun run;
        const int64_t p = 70;
        const int64_t fall = p + c.fallAfterRise;
        run.set(p, Adsr::Gate, 1.0f);
        run.set(fall, Adsr::Gate, 0.0f);
        run.runTo(fall + 2 * length);
        const std::vector<float>& out = run.out();
        EXPECT_EQ(out[size_t(fall)], c.firstSample);
        EXPECT_TRUE(isRamp(out, fall, c.releaseSamples - 1, c.level, -inc0));
        EXPECT_EQ(out[size_t(fall + c.releaseSamples - 1)], 0.0f);
        EXPECT_NE(out[size_t(fall + c.releaseSamples - 2)], 0.0f);
        EXPECT_EQ(run.announcements().back(), std::make_pair(fall + c.releaseSamples, 0));
    }
}

// A gate high over [64, 94) and again over [100, 103), a trigger pulse over [20, 25) while the
// gate is low, given as events or as streaming buffers.
TEST(Adsr, GateAndTriggerEdgesTakeEffectAtTheirSample) {
    const auto gateHigh = [](int64_t s) { return (s >= 64 && s < 94) || (s >= 100 && s < 103); };
    const auto triggerHigh = [](int64_t s) { return s >= 20 && s < 25; };
    for (const bool streaming : {false, true}) {
        SCOPED_TRACE(streaming ? "streaming" : "events");
        Inputs inputs;
        inputs.release = 0.5f; // a long release, so that the second pulse cuts into it
        AdsrRun run(inputs);
        if (streaming) {
            run.driver.streamStart(1, Adsr::Gate,
                                   [=](int64_t s) { return gateHigh(s) ? 1.0f : 0.0f; });
            run.driver.streamStart(1, Adsr::Trigger,
                                   [=](int64_t s) { return triggerHigh(s) ? 1.0f : 0.0f; });
            // Both stop streaming at 110 without an edge: the release is planned anew there.
            run.set(110, Adsr::Gate, 0.0f);
            run.set(110, Adsr::Trigger, 0.0f);
        } else {
            for (int64_t edge : {64, 94, 100, 103})
                run.set(edge, Adsr::Gate, gateHigh(edge) ? 1.0f : 0.0f);
            run.set(20, Adsr::Trigger, 1.0f);
            run.set(25, Adsr::Trigger, 0.0f);
        }
        run.runTo(4 * length);
        const std::vector<float>& out = run.out();

        EXPECT_TRUE(isConstant(out, 0, 64, 0.0f)); // a trigger while the gate is low: nothing
        EXPECT_TRUE(isRamp(out, 64, 30, 0.0f, inc0));
        // The fall at 94 cuts the attack: the release starts from 30 × increment, rounded once.
        const float at94 = float(double(inc0) * 30);
        EXPECT_TRUE(isRamp(out, 94, 6, at94, -inc05));
        // The rise at 100 attacks from the level reached; the fall at 103 releases from there.
        const float at100 = float(double(at94) - double(inc05) * 6);
        EXPECT_TRUE(isRamp(out, 100, 3, at100, inc0));
        const float at103 = float(double(at100) + double(inc0) * 3);
        EXPECT_TRUE(isRamp(out, 103, streaming ? 7 : 100, at103, -inc05));
        if (streaming) {
            const float at110 = float(double(at103) - double(inc05) * 7);
            EXPECT_TRUE(isRamp(out, 110, 100, at110, -inc05));
            EXPECT_EQ(run.announcements().back(), std::make_pair(int64_t(110), 1));
        }
    }
}

// A streaming gate's edge against the same edge as a pin event, the output bit for bit: a fall
// while holding the sustain (the scan writes the held samples) and a rise from rest, at every
// place of the scan's groups of 32, 16 and 4 samples, the stream starting on and off the
// buffer's 16-byte boundaries, each kind of low and high value.
TEST(Adsr, StreamingGateEdgesGiveTheOutputOfTheSameEdgesAsEvents) {
    const struct {
        const char* name;
        float before, after;
        int64_t first; // the earliest edge: the fall once the sustain holds from 67
    } edges[] = {
        {"fall to 0", 1.0f, 0.0f, 70},       {"fall to -0", 1.0f, -0.0f, 70},
        {"fall below 0", inf, -1.0f, 70},    {"fall to NaN", 1.0f, nan, 70},
        {"rise to 1", 0.0f, 1.0f, 0},        {"rise from NaN", nan, 0x1p-126f, 0},
        {"rise to infinity", -1.0f, inf, 0},
    };
    for (const auto& e : edges)
        for (const int64_t begin : {0, 1, 3})
            for (int64_t edge = e.first + begin; edge < e.first + begin + 70; ++edge) {
                SCOPED_TRACE(std::string(e.name) + ", stream from " + std::to_string(begin) +
                             ", edge at " + std::to_string(edge));
                AdsrRun events, streaming;
                for (AdsrRun* run : {&events, &streaming})
                    run->set(0, Adsr::Gate, e.before);
                events.set(edge, Adsr::Gate, e.after);
                streaming.driver.streamStart(
                    begin, Adsr::Gate, [&](int64_t s) { return s < edge ? e.before : e.after; });
                events.runTo(4 * length);
                streaming.runTo(4 * length);
                ASSERT_EQ(streaming.out(), events.out());
            }
}

TEST(Adsr, TriggerWhileTheGateIsHighRestartsTheAttackFromTheCurrentLevel) {
    for (const bool streaming : {false, true}) {
        SCOPED_TRACE(streaming ? "streaming" : "events");
        AdsrRun run;
        run.set(10, Adsr::Gate, 1.0f); // holds 0.5 from 78
        if (streaming)
            run.driver.streamStart(100, Adsr::Trigger,
                                   [](int64_t s) { return s >= 150 && s < 155 ? 1.0f : 0.0f; });
        else {
            run.set(150, Adsr::Trigger, 1.0f);
            run.set(155, Adsr::Trigger, 0.0f);
        }
        run.runTo(4 * length);
        const std::vector<float>& out = run.out();
        EXPECT_TRUE(isConstant(out, 78, 150 - 78, 0.5f));
        // 0.5 / increment = 22.05: 23 samples up to 1.0, then the decay back to 0.5.
        EXPECT_TRUE(isRamp(out, 150, 22, 0.5f, inc0));
        EXPECT_EQ(out[172], 1.0f);
        EXPECT_TRUE(isRamp(out, 173, 22, 1.0f, -inc0));
        EXPECT_TRUE(isConstant(out, 195, 40, 0.5f));
    }
}

TEST(Adsr, ResetPutsTheEnvelopeToRestAtItsSample) {
    struct Case {
        const char* name;
        float gateAtReset, resetValue;
        float atReset; // the output at the reset's sample
    } cases[] = {
        {"gate high: the attack restarts from 0.0", 1.0f, 1.0f, inc0},
        {"gate low: rest at once", 0.0f, 1.0f, 0.0f},
        {"a reset of 0.0 does nothing", 1.0f, 0.0f, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Inputs inputs;
        inputs.release = 0.5f;
        AdsrRun run(inputs);
        run.set(10, Adsr::Gate, 1.0f);
        run.set(140, Adsr::Gate, c.gateAtReset); // still releasing at 150 when low
        run.driver.pinValue(150, Adsr::Reset, c.resetValue);
        run.runTo(5 * length);
        const std::vector<float>& out = run.out();
        EXPECT_EQ(out[150], c.atReset);
        if (c.resetValue != 0.0f && c.gateAtReset > 0.0f) {
            EXPECT_TRUE(isRamp(out, 150, 44, 0.0f, inc0));
        }
        if (c.gateAtReset == 0.0f) {
            EXPECT_TRUE(isConstant(out, 150, int64_t(out.size()) - 150, 0.0f));
            EXPECT_EQ(run.announcements().back(), std::make_pair(int64_t(150), 0));
            EXPECT_TRUE(run.driver.isSleeping());
        }
    }
}

TEST(Adsr, StaticSustainChangeWhileHoldingMovesTheOutputAtOnce) {
    const auto overallSignal = [](int64_t s) { return 0.25f + 0.125f * float(s % 7); };
    for (const bool streaming : {false, true}) {
        SCOPED_TRACE(streaming ? "streaming overall level" : "static overall level");
        Inputs inputs;
        inputs.overall = 0.75f;
        AdsrRun run(inputs);
        if (streaming) run.driver.streamStart(5, Adsr::OverallLevel, overallSignal);
        const auto overall = [&](int64_t s) { return streaming ? overallSignal(s) : 0.75f; };
        run.set(10, Adsr::Gate, 1.0f); // holds from 78
        run.set(150, Adsr::Sustain, 0.8f);
        run.runTo(4 * length);
        const std::vector<float>& out = run.out();
        EXPECT_EQ(out[54], 1.0f * overall(54)); // the attack's peak
        for (int64_t s = 78; s < 250; ++s)
            ASSERT_EQ(out[size_t(s)], (s < 150 ? 0.5f : 0.8f) * overall(s)) << "sample " << s;
    }
}

TEST(Adsr, StreamingOverallLevelScalesTheRampSampleBySample) {
    const auto overallSignal = [](int64_t s) { return 1.0f - 0.01f * float(s % 13); };
    AdsrRun run;
    run.driver.streamStart(0, Adsr::OverallLevel, overallSignal);
    run.set(10, Adsr::Gate, 1.0f);
    run.runTo(2 * length);
    const std::vector<float>& out = run.out();
    for (int64_t k = 1; k < 45; ++k)
        ASSERT_EQ(out[size_t(9 + k)], ramped(0.0f, inc0, k) * overallSignal(9 + k)) << k;
    EXPECT_EQ(out[54], overallSignal(54));
}

TEST(Adsr, TimeChangeMidRampReplansFromTheLevelReached) {
    Inputs inputs;
    inputs.attack = 0.5f; // 4410 samples from rest
    AdsrRun run(inputs);
    run.set(66, Adsr::Gate, 1.0f);
    run.set(104, Adsr::Attack, 0.0f);
    run.runTo(4 * length);
    const std::vector<float>& out = run.out();
    EXPECT_TRUE(isRamp(out, 66, 38, 0.0f, inc05));
    // From 38 steps, rounded once: (1 - level) / increment = 43.7, so 44 samples to 1.0.
    const float reached = float(double(inc05) * 38);
    EXPECT_TRUE(isRamp(out, 104, 43, reached, inc0));
    EXPECT_EQ(out[104 + 43], 1.0f);
    EXPECT_EQ(out[104 + 44], 1.0f - inc0); // the decay
}

// The attack of 45 samples ends on the block's last sample; its decay is planned in the next
// block, after that block's events at time 0, with the decay time they set.
TEST(Adsr, RampEndingOnABlocksLastSampleAdvancesAfterTheNextBlocksFirstEvents) {
    AdsrRun run;
    run.set(19, Adsr::Gate, 1.0f);
    run.set(64, Adsr::Decay, 0.05f);
    run.runTo(2 * length);
    EXPECT_EQ(run.out()[63], 1.0f);
    EXPECT_EQ(run.out()[64], 1.0f - 0x1.d4d35ap-7f);
}

TEST(Adsr, StreamingTimeAndLevelAreFollowedSampleBySample) {
    // Times and levels that stream but hold still long enough to reach their targets.
    const auto sustainSignal = [](int64_t s) {
        return s < 200 ? 0.5f : 0.3f + 0.01f * float(s % 9);
    };
    for (const bool levelStreams : {false, true}) {
        SCOPED_TRACE(levelStreams ? "chasing a streaming sustain"
                                  : "gliding on a streaming decay time");
        AdsrRun run;
        if (levelStreams)
            run.driver.streamStart(0, Adsr::Sustain, sustainSignal);
        else
            run.driver.streamStart(0, Adsr::Decay, [](int64_t) { return 0.0f; });
        run.set(10, Adsr::Gate, 1.0f);
        run.runTo(5 * length);
        const std::vector<float>& out = run.out();
        // 22 steps down from 1.0; the 23rd would pass 0.5 and is written as 0.5.
        EXPECT_TRUE(isRamp(out, 55, 22, 1.0f, -inc0));
        EXPECT_EQ(out[77], 0.5f);
        for (int64_t s = 78; s < 300; ++s)
            ASSERT_EQ(out[size_t(s)], levelStreams ? sustainSignal(s) : 0.5f) << "sample " << s;
        // The time law per moving sample of the decay (23), once for the attack.
        EXPECT_EQ(run.host.sampleRateQueries, 24);
    }
}

TEST(Adsr, HugeTimeValuesGiveAOneSampleRampOrALimitedLongOne) {
    {
        SCOPED_TRACE("10^397 s per swing: an increment of 0.0 and a one-sample ramp");
        Inputs inputs;
        inputs.attack = 100.0f;
        AdsrRun run(inputs);
        run.set(10, Adsr::Gate, 1.0f);
        run.runTo(2 * length);
        EXPECT_EQ(run.out()[10], 1.0f);
        EXPECT_TRUE(isRamp(run.out(), 11, 22, 1.0f, -inc0));
    }
    {
        SCOPED_TRACE("time 2.0: more than 2^31 samples, limited instead of cut short");
        Inputs inputs;
        inputs.attack = 2.0f;
        AdsrRun run(inputs);
        run.set(10, Adsr::Gate, 1.0f);
        run.runTo(40 * length);
        EXPECT_TRUE(isRamp(run.out(), 10, int64_t(run.out().size()) - 10, 0.0f, 0x1.f2a50cp-33f));
        EXPECT_EQ(run.announcements().back(), std::make_pair(int64_t(10), 1));
    }
}

TEST(Adsr, InputsThatAreNotNumbersLeaveItWorkingAndResetBringsItToRest) {
    const int32_t pins[] = {Adsr::Trigger, Adsr::Gate,    Adsr::Attack,       Adsr::Decay,
                            Adsr::Sustain, Adsr::Release, Adsr::OverallLevel, Adsr::Reset};
    for (const int32_t pin : pins) {
        for (const float bad : {nan, inf, -inf}) {
            SCOPED_TRACE("pin " + std::to_string(pin) + " at " + std::to_string(bad));
            Inputs inputs;
            inputs.decay = 0.1f;
            AdsrRun run(inputs);
            run.set(10, Adsr::Gate, 1.0f);
            if (pin == Adsr::Reset)
                run.driver.pinValue(30, pin, bad);
            else
                run.set(30, pin, bad);
            // Back to sane values, the gate low and a reset.
            if (pin == Adsr::Attack || pin == Adsr::Decay || pin == Adsr::Release ||
                pin == Adsr::Trigger)
                run.set(300, pin, 0.0f);
            if (pin == Adsr::Sustain) run.set(300, pin, 0.5f);
            if (pin == Adsr::OverallLevel) run.set(300, pin, 1.0f);
            run.set(300, Adsr::Gate, 0.0f);
            run.driver.pinValue(300, Adsr::Reset, 1.0f);
            run.runTo(8 * length);
            EXPECT_TRUE(isConstant(run.out(), 300, int64_t(run.out().size()) - 300, 0.0f));
            EXPECT_EQ(run.announcements().back(), std::make_pair(int64_t(300), 0));
            EXPECT_TRUE(run.driver.isSleeping());
        }
    }
}

// Every input streaming, the time law running per sample over many time values: the output's
// bits, summed up in a hash, are the same on every build (the figure was taken from one).
TEST(Adsr, RenderWithEveryInputStreamingHasTheSameBitsOnEveryBuild) {
    AdsrRun run;
    const auto sweep = [](float low, float span, int64_t period) {
        return [=](int64_t s) { return low + span * float(s % period) / float(period); };
    };
    run.driver.streamStart(0, Adsr::Gate, [](int64_t s) { return s % 700 < 450 ? 1.0f : 0.0f; });
    run.driver.streamStart(0, Adsr::Trigger, [](int64_t s) { return s % 230 < 3 ? 1.0f : 0.0f; });
    run.driver.streamStart(0, Adsr::Attack, sweep(0.05f, 0.3f, 211));
    run.driver.streamStart(0, Adsr::Decay, sweep(0.1f, 0.4f, 157));
    run.driver.streamStart(0, Adsr::Sustain, sweep(0.2f, 0.5f, 389));
    run.driver.streamStart(0, Adsr::Release, sweep(0.0f, 0.5f, 97));
    run.driver.streamStart(0, Adsr::OverallLevel, sweep(0.5f, 0.5f, 61));
    run.runTo(100 * length);
    uint64_t hash = 0xcbf29ce484222325u; // FNV-1a over the samples' bits
    for (const float sample : run.out())
        hash = (hash ^ mptest::bitsOf(sample)) * 0x100000001b3u;
    EXPECT_EQ(hash, 9518043692606209034u);
}

// The ramp times the overall level in one pass, as a static ramp under a streaming overall level
// writes it, against the serial additions times the level: stretch by stretch as blocks cut it,
// under a rounding mode that now and then changes between stretches (a run found under one must
// not go on under another), the output now and then on the level's buffer.
TEST(Adsr, ScaledRampInOnePassIsTheSerialRampTimesTheLevelUnderEveryMode) {
    // Round to nearest, with flush-to-zero and denormals-are-zero, down, up, toward zero.
    constexpr unsigned modes[] = {0x0000, 0x8040, 0x2000, 0x4000, 0x6000};
    const unsigned saved = _mm_getcsr();
    std::mt19937 rng(20270103u);
    std::vector<float> factors(4096), scaled(4096), expected(4096);
    for (int32_t r = 0; r < 4000; ++r) {
        // An envelope's ramp: from a level in [0, 1], 1 ms to 10 s a swing at 48 kHz, either way.
        const float level = float(rng() % 1001) / 1000.0f;
        const float seconds = std::pow(10.0f, float(rng() % 4001) / 1000.0f - 3.0f);
        const float step = (rng() % 2 ? 1.0f : -1.0f) / (seconds * 48000.0f);
        const int32_t total = 1 + int32_t(rng() % 4096);
        for (float& f : factors)
            f = float(rng() % 2001) / 1000.0f;
        float* out = r % 2 == 0 ? factors.data() : scaled.data();
        gmpi::ExactRamp ramp(level, step);
        float x = level;
        for (int32_t done = 0; done < total;) {
            const int32_t count = std::min(total - done, int32_t(rng() % 71));
            _mm_setcsr((saved & ~0xE040u) | modes[r % 3 == 0 ? rng() % 5 : uint32_t(r) % 5]);
            for (int32_t i = done; i < done + count; ++i) {
                x += step;
                expected[size_t(i)] = x * factors[size_t(i)];
            }
            ramp.writeTimes(factors.data() + done, out + done, count);
            _mm_setcsr(saved);
            done += count;
        }
        for (int32_t i = 0; i < total; ++i)
            ASSERT_EQ(mptest::bitsOf(out[i]), mptest::bitsOf(expected[size_t(i)]))
                << "ramp " << r << " from " << level << " by " << step << ": sample " << i;
        ASSERT_EQ(mptest::bitsOf(ramp.value()), mptest::bitsOf(x)) << "ramp " << r;
    }
}

} // namespace
