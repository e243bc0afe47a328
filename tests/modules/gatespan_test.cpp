// The Gatespan library loaded by the host core and driven block by block: gate lengths from the
// three times, edges and restarts, time changes during a gate, edges across block boundaries,
// degenerate times and rates, and on which samples the length is recomputed. Output samples are
// compared bit for bit, so that both platforms are held to the same bits.
#include "gatespan.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

namespace {

using mphost::HostCall;

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

using mptest::bitsOf;

// A stretch of output samples with the same bits; the output as a list of them.
struct Stretch {
    float value;
    int64_t length;
};
using Stretches = std::vector<Stretch>;

bool operator==(const Stretch& a, const Stretch& b) {
    return bitsOf(a.value) == bitsOf(b.value) && a.length == b.length;
}
std::ostream& operator<<(std::ostream& out, const Stretch& stretch) {
    return out << stretch.value << " x " << stretch.length;
}

int64_t lengthOf(const Stretches& stretches) {
    int64_t samples = 0;
    for (const Stretch& stretch : stretches)
        samples += stretch.length;
    return samples;
}

struct Times {
    float time1, time2, time3;
};

const mptest::AudioModule gatespan{
    "Gatespan",
    u"XLQ_Gatespan",
    {Gatespan::Trigger, Gatespan::Time1, Gatespan::Time2, Gatespan::Time3},
    {Gatespan::Output}};

mphost::HostSettings settings(float sampleRate, int32_t blockLength) {
    mphost::HostSettings s;
    s.sampleRate = sampleRate;
    s.blockLength = blockLength;
    return s;
}

// One Gatespan from the built library and a driver whose inputs hold 0.0 until a test sets
// them.
class Rig : public mptest::ModuleRun<> {
public:
    explicit Rig(float sampleRate = 44100.0f, int32_t blockLength = 64)
        : ModuleRun(gatespan, settings(sampleRate, blockLength)), blockLength(blockLength) {}

    // The input holds value from sample on.
    void set(int64_t sample, Gatespan::Pin pin, float value) {
        driver.streamStop(sample, pin, value);
    }
    void setTimes(int64_t sample, Times times) {
        set(sample, Gatespan::Time1, times.time1);
        set(sample, Gatespan::Time2, times.time2);
        set(sample, Gatespan::Time3, times.time3);
    }
    void stream(int64_t sample, Gatespan::Pin pin, mphost::Signal signal) {
        driver.streamStart(sample, pin, std::move(signal));
    }

    // Stretches whole blocks until the output holds at least `samples` samples.
    const std::vector<float>& runTo(int64_t samples) {
        const int64_t blocks = (samples + blockLength - 1) / blockLength;
        if (blocks > driver.blocksRun()) driver.run(blocks - driver.blocksRun());
        return driver.output(Gatespan::Output);
    }
    // The first `samples` output samples as stretches.
    Stretches stretches(int64_t samples) {
        const std::vector<float>& output = runTo(samples);
        Stretches found;
        for (int64_t s = 0; s < samples; ++s) {
            const float value = output[size_t(s)];
            if (found.empty() || bitsOf(found.back().value) != bitsOf(value))
                found.push_back({value, 0});
            ++found.back().length;
        }
        return found;
    }

    const int32_t blockLength;
};

struct LengthCase {
    const char* name;
    Times times;
    int64_t length;
    float sampleRate = 44100.0f;
};

// A gate opened at sample 1 under times set from sample 0.
void expectGateLength(const LengthCase& c) {
    SCOPED_TRACE(c.name);
    Rig rig(c.sampleRate, 512);
    rig.setTimes(0, c.times);
    rig.set(1, Gatespan::Trigger, 1.0f);
    EXPECT_EQ(rig.stretches(c.length + 3), (Stretches{{0.0f, 1}, {1.0f, c.length}, {0.0f, 2}}));
}

TEST(Gatespan, GateLengthsFromTheThreeTimes) {
    const LengthCase cases[] = {
        {"all at 0.0: 3 ms", {0.0f, 0.0f, 0.0f}, 132},
        // An exponent rounded to single precision, or 0.4 taken in double, gives 1322.
        {"all at 0.25: 30 ms", {0.25f, 0.25f, 0.25f}, 1323},
        {"all at 0.5: 300 ms", {0.5f, 0.5f, 0.5f}, 13230},
        {"Time1 at 0.5: 102 ms", {0.5f, 0.0f, 0.0f}, 4498},
        {"a single-precision product gives 3108", {0.29f, 0.34f, 0.38f}, 3107},
        {"T(Time2) and T(Time3) rounded, or the sum rounded once, give 5153",
         {0.02f, 0.47f, 0.40f},
         5154},
        {"the same times summed the other way round", {0.40f, 0.47f, 0.02f}, 5153},
        {"at 48000 Hz: 3 ms", {0.0f, 0.0f, 0.0f}, 144, 48000.0f},
    };
    for (const LengthCase& c : cases)
        expectGateLength(c);
}

TEST(Gatespan, DegenerateTimesAndRates) {
    const LengthCase cases[] = {
        {"Time1 infinite", {inf, 0.0f, 0.0f}, 1},
        {"Time2 NaN", {0.0f, nan, 0.0f}, 1},
        {"Time3 at 1.93: 2314400385 samples do not fit 32 bits", {0.0f, 0.0f, 1.93f}, 1},
        {"Time1 at 11: T overflows single precision", {11.0f, 0.0f, 0.0f}, 1},
        {"Time1 at minus infinity counts as no time", {-inf, 0.0f, 0.0f}, 88},
        {"all at -1.0, which open starts from: never computed, 1 sample", {-1.0f, -1.0f, -1.0f}, 1},
        {"rate 0", {0.5f, 0.5f, 0.5f}, 1, 0.0f},
        {"negative rate", {0.5f, 0.5f, 0.5f}, 1, -44100.0f},
        {"NaN rate", {0.5f, 0.5f, 0.5f}, 1, nan},
        {"infinite rate", {0.0f, 0.0f, 0.0f}, 1, inf},
    };
    for (const LengthCase& c : cases)
        expectGateLength(c);
}

// The length the module must give: T(v) = 10^(v * 10 * 0.4f - 3) taken in double, T(Time1)
// and both partial sums rounded to single precision, the product with the rate in double.
double timeOf(float v) {
    return std::pow(10.0, double(v) * 10.0 * double(0.4f) - 3.0);
}
float totalTimeOf(Times t) {
    const float first = float(timeOf(t.time1));
    const float firstTwo = float(double(first) + timeOf(t.time2));
    return float(double(firstTwo) + timeOf(t.time3));
}

TEST(Gatespan, RandomTimesFollowTheLengthFormula) {
    const float rate = 44100.0f;
    std::mt19937 random(20261218);
    // Up to 0.6, 158 ms a time, so that the gates stay short.
    const auto value = [&random] { return float(random() >> 8) * 0x1p-24f * 0.6f; };
    struct Gate {
        Times times;
        int64_t start, length;
    };
    std::vector<Gate> gates;
    Rig rig(rate, 512);
    int64_t sample = 0;
    // 200 triples as they come, then only those at which a single-precision product would give
    // another length (about 1 in 4000 at these lengths) until the sweep holds 20 of them.
    for (int64_t telling = 0; gates.size() < 200 || telling < 20;) {
        const Times times{value(), value(), value()};
        const float total = totalTimeOf(times);
        const auto length = int64_t(double(total) * double(rate));
        const bool tells = int64_t(total * rate) != length;
        if (gates.size() >= 200 && !tells) continue;
        telling += tells;
        rig.setTimes(sample, times);
        rig.set(sample + 1, Gatespan::Trigger, 1.0f);
        rig.set(sample + 2, Gatespan::Trigger, 0.0f);
        gates.push_back({times, sample + 1, length});
        sample += length + 3;
    }
    // The lengths add up alike on every platform.
    EXPECT_EQ(sample, 1400974);

    const std::vector<float>& output = rig.runTo(sample);
    for (const Gate& gate : gates) {
        int64_t end = gate.start;
        while (end < sample && output[size_t(end)] == 1.0f)
            ++end;
        ASSERT_EQ(end - gate.start, gate.length)
            << std::setprecision(9) << "times " << gate.times.time1 << ", " << gate.times.time2
            << ", " << gate.times.time3;
        ASSERT_EQ(bitsOf(output[size_t(end)]), bitsOf(0.0f));
    }
}

struct TriggerCase {
    const char* name;
    mphost::Signal trigger;
    Stretches output;
};

TEST(Gatespan, EdgesAndRestarts) {
    const float tiny = std::numeric_limits<float>::denorm_min();
    const auto pulses = [](int64_t a, int64_t b) {
        return [a, b](int64_t s) { return s == a || s == b ? 1.0f : 0.0f; };
    };
    const TriggerCase cases[] = {
        {"high on the first sample: a gate from there",
         [](int64_t) { return 1.0f; },
         {{1.0f, 132}, {0.0f, 68}}},
        {"held high: one gate only",
         [](int64_t s) { return s >= 10 ? 1.0f : 0.0f; },
         {{0.0f, 10}, {1.0f, 132}, {0.0f, 858}}},
        {"a rise above 0 after a value at or below 0; 0.0 and NaN are not above",
         [tiny](int64_t s) {
             if (s < 10) return -1.0f;
             if (s < 20) return 0.0f;
             if (s < 300) return tiny; // an edge at 20
             if (s < 400) return 0.0f;
             if (s < 500) return nan;
             if (s < 600) return -0.0f;
             return 0.25f; // an edge at 600
         },
         {{0.0f, 20}, {1.0f, 132}, {0.0f, 448}, {1.0f, 132}, {0.0f, 48}}},
        {"a rise straight after NaN is an edge: NaN is low",
         [](int64_t s) { return s < 10 ? nan : 1.0f; },
         {{0.0f, 10}, {1.0f, 132}, {0.0f, 58}}},
        {"a second edge 50 samples in: one 0.0, then 131 samples of 1.0",
         pulses(10, 60),
         {{0.0f, 10}, {1.0f, 50}, {0.0f, 1}, {1.0f, 131}, {0.0f, 58}}},
        {"a second edge on the gate's last sample still restarts it",
         pulses(10, 141),
         {{0.0f, 10}, {1.0f, 131}, {0.0f, 1}, {1.0f, 131}, {0.0f, 27}}},
        {"an edge just after the gate closed: no 0.0 between the gates",
         pulses(10, 142),
         {{0.0f, 10}, {1.0f, 264}, {0.0f, 26}}},
    };
    for (const TriggerCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.stream(0, Gatespan::Trigger, c.trigger);
        EXPECT_EQ(rig.stretches(lengthOf(c.output)), c.output);
    }
}

// What the output must be under static times giving a gate of `length` samples: the routine of
// one sample at a time, from the state open leaves.
std::vector<float> gatesOf(const std::vector<float>& trigger, int64_t length) {
    std::vector<float> output;
    float level = 0.0f, last = 0.0f;
    int64_t counter = 0;
    for (float x : trigger) {
        if (x > 0.0f && !(last > 0.0f)) {
            counter = 0;
            output.push_back(level == 1.0f ? 0.0f : 1.0f);
            level = 1.0f;
        } else {
            output.push_back(level);
        }
        last = x;
        if (counter >= length - 1) {
            level = 0.0f;
            counter = length;
        } else {
            ++counter;
        }
    }
    return output;
}

// A trigger of random runs, high (above 0) and low (at or below 0, or NaN), as short as one
// sample and longer than a window of sixteen, so that rises, restarts and gate ends fall on
// every place of a window and of a block, also on its last samples.
std::vector<float> randomTrain(uint32_t seed, size_t samples, std::vector<float> highs) {
    std::mt19937 random(seed);
    std::vector<float> trigger;
    while (trigger.size() < samples) {
        const bool high = trigger.empty() || !(trigger.back() > 0.0f);
        const float lows[] = {0.0f, -0.0f, -1.0f, nan};
        const float value = high ? highs[random() % highs.size()] : lows[random() % 4];
        const uint32_t run = random() % 3 == 0 ? 1 + random() % 4 : 1 + random() % 70;
        trigger.insert(trigger.end(), run, value);
    }
    return trigger;
}

// The sample rate that gives a gate of `length` samples from times of 0.0.
float rateFor(int64_t length) {
    const float total = totalTimeOf({0.0f, 0.0f, 0.0f});
    const auto rate = float((double(length) + 0.5) / double(total));
    EXPECT_EQ(int64_t(double(total) * double(rate)), length);
    return rate;
}

TEST(Gatespan, TrainsOfRisesAsTheSampleBySampleRoutine) {
    // Gates about as long as the windows, and of one and two samples.
    const std::vector<float> trigger = randomTrain(20270101, 6000, {0.5f, 1.5f, 2.5f, 3.5f});
    for (int64_t length : {1, 2, 3, 15, 16, 17, 40, 131})
        for (int32_t blockLength : {16, 17, 31, 64, 100, 256}) {
            SCOPED_TRACE("gates of " + std::to_string(length) + " samples, block length " +
                         std::to_string(blockLength));
            Rig rig(rateFor(length), blockLength);
            rig.stream(0, Gatespan::Trigger, [&trigger](int64_t s) {
                return size_t(s) < trigger.size() ? trigger[size_t(s)] : 0.0f;
            });
            const std::vector<float>& output = rig.runTo(int64_t(trigger.size()));
            const std::vector<float> expected = gatesOf(trigger, length);
            for (size_t s = 0; s < expected.size(); ++s)
                ASSERT_EQ(bitsOf(output[s]), bitsOf(expected[s])) << "sample " << s;
        }
}

// The host's calls of every length from 1 to 48 samples, and each also cut at every one of its
// samples by an event, as hosts cut blocks: windows and the last short ones start anywhere in
// a call, the gate held closed gives way to the train at any place, and rises and gate ends
// fall on a call's first and last samples and run across its edges. The trigger's highs as
// small as the least positive sample; its lows 0.0, -0.0, -1.0 and NaN.
TEST(Gatespan, TrainsInCallsOfEveryLengthAndPlaceAsTheSampleBySampleRoutine) {
    constexpr int32_t longest = 48;
    const std::vector<float> trigger =
        randomTrain(20270102, 39200, {std::numeric_limits<float>::denorm_min(), 1.0f, inf});
    for (int64_t length : {1, 2, 3, 15, 16, 17, 39, 100}) {
        SCOPED_TRACE("gates of " + std::to_string(length) + " samples");
        mphost::HostSettings settings;
        settings.sampleRate = rateFor(length);
        settings.blockLength = longest;
        mphost::HostObject host(settings);
        LoadedLibrary library("Gatespan");
        auto* module = library.create<gmpi::IMpPlugin>(u"XLQ_Gatespan", gmpi::SubTypeAudio, host);
        ASSERT_NE(module, nullptr);
        std::vector<float> in(longest), times(longest, 0.0f), out(longest), output;
        module->open();
        for (int32_t pin : {Gatespan::Time1, Gatespan::Time2, Gatespan::Time3})
            module->assignBuffer(pin, times.data());
        module->assignBuffer(Gatespan::Trigger, in.data());
        module->assignBuffer(Gatespan::Output, out.data());
        // The trigger streams from the first call on; each later StreamStart cuts a call.
        gmpi::HostEvent cut{};
        cut.type = gmpi::StreamStart;
        cut.pinId = Gatespan::Trigger;
        size_t sample = 0;
        for (int32_t count = 1; count <= longest; ++count)
            for (int32_t at = 0; at <= count; ++at) {
                std::copy_n(trigger.begin() + ptrdiff_t(sample), count, in.begin());
                cut.time = at;
                module->process(count, at < count ? &cut : nullptr);
                output.insert(output.end(), out.begin(), out.begin() + count);
                sample += size_t(count);
            }
        const std::vector<float> expected = gatesOf(trigger, length);
        for (size_t s = 0; s < sample; ++s)
            ASSERT_EQ(bitsOf(output[s]), bitsOf(expected[s])) << "sample " << s;
        EXPECT_EQ(module->release(), 0);
    }
}

struct TimeChangeCase {
    const char* name;
    Times before;
    int64_t edge, change;
    Times after;
    Stretches output;
};

TEST(Gatespan, TimeChangesDuringAGate) {
    const Times zero{0.0f, 0.0f, 0.0f};
    const Times half{0.5f, 0.5f, 0.5f};
    const TimeChangeCase cases[] = {
        {"Time1 raised to 0.5 at gate sample 50: 4498 samples from the gate's start",
         zero,
         10,
         60,
         {0.5f, 0.0f, 0.0f},
         {{0.0f, 10}, {1.0f, 4498}, {0.0f, 92}}},
        {"raised on the gate's last sample: the gate goes on",
         zero,
         10,
         141,
         {0.5f, 0.0f, 0.0f},
         {{0.0f, 10}, {1.0f, 4498}, {0.0f, 92}}},
        {"an edge and a change on one sample: the new length for the new gate",
         zero,
         10,
         10,
         {0.5f, 0.0f, 0.0f},
         {{0.0f, 10}, {1.0f, 4498}, {0.0f, 92}}},
        {"lowered below the count: the gate ends with the sample of the change",
         half,
         10,
         2010,
         zero,
         {{0.0f, 10}, {1.0f, 2001}, {0.0f, 89}}},
        {"lowered to 132 at gate sample 100: the gate ends at 132",
         {0.25f, 0.25f, 0.25f},
         10,
         110,
         zero,
         {{0.0f, 10}, {1.0f, 132}, {0.0f, 58}}},
        {"Time1 turned NaN: the gate ends with that sample",
         half,
         10,
         1010,
         {nan, 0.5f, 0.5f},
         {{0.0f, 10}, {1.0f, 1001}, {0.0f, 89}}},
        {"raised after the gate closed: it stays closed",
         zero,
         10,
         210,
         half,
         {{0.0f, 10}, {1.0f, 132}, {0.0f, 1058}}},
    };
    for (const TimeChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.setTimes(0, c.before);
        rig.set(c.edge, Gatespan::Trigger, 1.0f);
        rig.setTimes(c.change, c.after);
        EXPECT_EQ(rig.stretches(lengthOf(c.output)), c.output);
    }
}

TEST(Gatespan, EdgesAcrossBlockBoundaries) {
    // Edges at 36 (the last sample of a 37-sample block), 74 (the first of one) and 110 (a
    // last one), the trigger then held high across three blocks.
    const auto trigger = [](int64_t s) {
        return s == 36 || s == 74 || (s >= 110 && s < 200) ? 1.0f : 0.0f;
    };
    const Stretches expected{{0.0f, 36}, {1.0f, 38},  {0.0f, 1}, {1.0f, 35},
                             {0.0f, 1},  {1.0f, 131}, {0.0f, 58}};
    for (int32_t blockLength : {1, 2, 37, 64, 512}) {
        SCOPED_TRACE("block length " + std::to_string(blockLength));
        Rig rig(44100.0f, blockLength);
        rig.stream(0, Gatespan::Trigger, trigger);
        EXPECT_EQ(rig.stretches(300), expected);
    }
}

TEST(Gatespan, ARiseOnAnySampleOfABlockIsFound) {
    // Rises at every place of the second block, for block lengths around the groups of 4 and
    // 16 samples the edges are looked for in: alone, and as a restart of a gate opened on the
    // first block's last sample.
    std::vector<int32_t> blockLengths{31, 32, 33, 47, 48, 49, 63, 64, 65, 100};
    for (int32_t n = 1; n <= 20; ++n)
        blockLengths.push_back(n);
    for (int32_t n : blockLengths)
        for (int32_t p = 0; p < n; ++p) {
            SCOPED_TRACE("block length " + std::to_string(n) + ", rise at " + std::to_string(p));
            const int64_t rise = n + p, opened = n - 1;
            {
                Rig rig(44100.0f, n);
                rig.stream(0, Gatespan::Trigger,
                           [rise](int64_t s) { return s == rise ? 1.0f : 0.0f; });
                EXPECT_EQ(rig.stretches(rise + 140),
                          (Stretches{{0.0f, rise}, {1.0f, 132}, {0.0f, 8}}));
            }
            if (p == 0) continue;
            Rig rig(44100.0f, n);
            rig.stream(0, Gatespan::Trigger, [rise, opened](int64_t s) {
                return s == rise || s == opened ? 1.0f : 0.0f;
            });
            const Stretches expected{
                {0.0f, opened}, {1.0f, p + 1}, {0.0f, 1}, {1.0f, 131}, {0.0f, 8}};
            EXPECT_EQ(rig.stretches(rise + 140), expected);
        }
}

TEST(Gatespan, RecomputesOnlyOnSamplesWhereATimeChanges) {
    // Every recomputation asks the host for the rate, together with the three powers of 10,
    // so the host's count of rate queries counts the recomputations.
    Rig rig(44100.0f, 100);
    rig.set(1500, Gatespan::Time2, 0.25f);
    rig.stream(2500, Gatespan::Time3, [](int64_t s) { return float(s - 2499) * 0.001f; });
    rig.set(2600, Gatespan::Time3, 0.75f);
    rig.set(3500, Gatespan::Time1, nan); // differs from itself: every sample
    rig.set(3550, Gatespan::Time1, 0.0f);
    rig.set(4500, Gatespan::Time1, 0.0f); // the value it holds
    // Gates open and close meanwhile; they ask for nothing.
    rig.stream(0, Gatespan::Trigger, [](int64_t s) { return s % 700 == 5 ? 1.0f : 0.0f; });
    const struct {
        int64_t samples, queries;
    } checkpoints[] = {
        {1000, 1},           // the first sample
        {2000, 2},           // one change
        {3000, 2 + 100 + 1}, // a streaming ramp and the constant after it
        {4000, 103 + 50 + 1},
        {5000, 154},
    };
    for (const auto& checkpoint : checkpoints) {
        rig.runTo(checkpoint.samples);
        EXPECT_EQ(rig.host.sampleRateQueries, checkpoint.queries)
            << "by sample " << checkpoint.samples;
    }
}

TEST(Gatespan, StreamsThroughoutAndNeverSleeps) {
    Rig rig(44100.0f, 64);
    rig.set(50 * 64 + 3, Gatespan::Trigger, 1.0f);
    EXPECT_EQ(rig.stretches(100 * 64),
              (Stretches{{0.0f, 50 * 64 + 3}, {1.0f, 132}, {0.0f, 50 * 64 - 135}}));
    const HostCall announced{HostCall::SendPinStreaming, 0, Gatespan::Output, 1, 0, {}};
    const auto first = rig.driver.callsOfBlock(0);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first[0] == announced);
    for (int64_t block = 0; block < 100; ++block) {
        EXPECT_TRUE(rig.driver.wasProcessed(block)) << "block " << block;
        if (block > 0) {
            EXPECT_TRUE(rig.driver.callsOfBlock(block).empty()) << "block " << block;
        }
    }
}

TEST(Gatespan, OpenClosesTheGateAndLeavesTheTrigger) {
    Rig rig(44100.0f, 64);
    rig.stream(0, Gatespan::Trigger, [](int64_t s) { return s >= 10 && s < 300 ? 1.0f : 0.0f; });
    rig.runTo(64);
    rig.module->open(); // mid-gate, the trigger high: no new edge after it
    rig.set(400, Gatespan::Trigger, 1.0f);
    EXPECT_EQ(rig.stretches(640),
              (Stretches{{0.0f, 10}, {1.0f, 54}, {0.0f, 336}, {1.0f, 132}, {0.0f, 108}}));
}

// Inputs that do not stream are looked at on the first sample after an event only, and again
// after open, which has the length computed there as on the very first sample: under a gate
// held closed, and under one held open.
TEST(Gatespan, OpenHasTheLengthComputedOnTheNextSample) {
    for (const int64_t openAt : {640, 128}) {
        SCOPED_TRACE(openAt);
        Rig rig(44100.0f, 64);
        rig.set(10, Gatespan::Trigger, 1.0f);
        rig.runTo(openAt);
        EXPECT_EQ(rig.host.sampleRateQueries, 1);
        rig.module->open();
        rig.runTo(openAt + 64);
        EXPECT_EQ(rig.host.sampleRateQueries, 2);
        const std::vector<float>& output = rig.runTo(openAt + 128);
        EXPECT_EQ(std::vector<float>(output.begin() + openAt, output.end()),
                  std::vector<float>(128, 0.0f));
    }
}

// Called by hand, without the graph start that would announce the output and wake a module
// that lets the base decide about sleep.
TEST(Gatespan, RunsFromItsFirstBlockBeforeTheGraphStarts) {
    LoadedLibrary library("Gatespan");
    mphost::HostObject host;
    auto* module = library.create<gmpi::IMpPlugin>(u"XLQ_Gatespan", gmpi::SubTypeAudio, host);
    ASSERT_NE(module, nullptr);
    std::vector<float> trigger(64, 1.0f), time(64, 0.0f), output(64, -1.0f);
    EXPECT_EQ(module->open(), gmpi::Ok);
    for (int32_t pin : {Gatespan::Time1, Gatespan::Time2, Gatespan::Time3})
        module->assignBuffer(pin, time.data());
    module->assignBuffer(Gatespan::Trigger, trigger.data());
    module->assignBuffer(Gatespan::Output, output.data());
    module->process(64, nullptr);
    EXPECT_EQ(output, std::vector<float>(64, 1.0f));
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(module->release(), 0);
}

TEST(Gatespan, RegistersAnAudioObjectOnly) {
    LoadedLibrary library("Gatespan");
    mphost::HostObject host;
    EXPECT_EQ(library.create(u"XLQ_Gatespan", gmpi::SubTypeGui, host), nullptr);
    EXPECT_EQ(library.create(u"xlq_gatespan", gmpi::SubTypeAudio, host), nullptr);
    EXPECT_EQ(host.outstandingReferences(), 0);
}

} // namespace

// The longest gate, INT32_MAX samples, at an absurd sample rate: the count stops at the
// length instead of running past INT32_MAX. Time1 0x1.000918p-1 gives a total time of
// 0x1.99dca2p-4 s, which at 0x1.3fcbaap+34 Hz is 2147483647.744 samples.
TEST(Gatespan, TheLongestGateStopsCountingAtItsLength) {
    constexpr int32_t block = 16384;
    mphost::HostSettings settings;
    settings.sampleRate = 0x1.3fcbaap+34f;
    settings.blockLength = block;
    mphost::HostObject host(settings);
    LoadedLibrary library("Gatespan");
    auto* module = library.create<gmpi::IMpPlugin>(u"XLQ_Gatespan", gmpi::SubTypeAudio, host);
    ASSERT_NE(module, nullptr);
    ASSERT_EQ(totalTimeOf({0x1.000918p-1f, -100.0f, -100.0f}), 0x1.99dca2p-4f);
    // Static inputs written into the buffers directly: the driver's per-sample signals would
    // cost more than the module over 2^31 samples.
    std::vector<float> trigger(block, 0.0f), time1(block, 0x1.000918p-1f), time2(block, -100.0f),
        time3(block, -100.0f), output(block);
    trigger[0] = 1.0f;
    module->open();
    module->assignBuffer(Gatespan::Trigger, trigger.data());
    module->assignBuffer(Gatespan::Time1, time1.data());
    module->assignBuffer(Gatespan::Time2, time2.data());
    module->assignBuffer(Gatespan::Time3, time3.data());
    module->assignBuffer(Gatespan::Output, output.data());
    const int64_t last = INT32_MAX - 1; // the gate's last sample
    int64_t sample = 0;
    for (; sample + block <= last; sample += block) {
        module->process(block, nullptr);
        trigger[0] = 0.0f;
        if (output[block - 1] != 1.0f) FAIL() << "closed before sample " << sample + block;
    }
    // The block holding the gate's end, and four more of a closed gate, each starting with a
    // new Time2 of no length, told by its event: a sample taken on its own, with the count at
    // INT32_MAX.
    module->process(block, nullptr);
    const int32_t end = int32_t(last - sample);
    EXPECT_EQ(output[size_t(end)], 1.0f);
    EXPECT_EQ(output[size_t(end) + 1], 0.0f);
    gmpi::HostEvent newTime2{};
    newTime2.type = gmpi::StreamStop;
    newTime2.pinId = Gatespan::Time2;
    for (int i = 0; i < 4; ++i) {
        std::fill(time2.begin(), time2.end(), -101.0f - float(i));
        module->process(block, &newTime2);
        EXPECT_EQ(output[0], 0.0f);
        EXPECT_EQ(output[block - 1], 0.0f);
    }
    EXPECT_EQ(module->release(), 0);
}
