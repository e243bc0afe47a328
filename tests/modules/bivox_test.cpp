// The Bivox library loaded by the host core and run by its block driver: the step tables seen
// on the outputs, the loop and hold limits, the swing clock's step lengths at 44100 Hz against
// a single-precision model of the clock under each rounding mode, the binade walk of its
// phase against the serial additions, triggers, the positions of CodeOut, and inputs that are
// NaN, infinite or huge.
#include "bivox.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using mphost::HostCall;

namespace {

constexpr int32_t intMax = std::numeric_limits<int32_t>::max();
constexpr int32_t intMin = std::numeric_limits<int32_t>::min();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr float offsetFactor = 0.008333334f;

// Rates that make exact increments at 44100 Hz: 0.25 (a step every 4 samples) and 0.125.
constexpr float quarterRate = 110.25f;
constexpr float eighthRate = 55.125f;
// With Rate 147 and this swing s is the float nearest 1/3: even steps add 0.25 (4 samples)
// and odd steps 0.5 (2 samples).
constexpr float thirdRate = 147.0f;
constexpr float thirdSwing = 0.33366701f;

mphost::HostSettings withBlockLength(int32_t blockLength, float sampleRate = 44100.0f) {
    mphost::HostSettings settings;
    settings.blockLength = blockLength;
    settings.sampleRate = sampleRate;
    return settings;
}

const mptest::AudioModule bivox{"Bivox",
                                u"XLQ_Bivox",
                                {Bivox::Trigger, Bivox::Rate, Bivox::Swing},
                                {Bivox::OffsetOut, Bivox::LevelOut}};

// A Bivox made through the library's factory, driven block by block.
class BivoxTest : public ::testing::Test, public mptest::ModuleRun<> {
protected:
    explicit BivoxTest(mphost::HostSettings settings = withBlockLength(64))
        : ModuleRun(bivox, settings) {}

    // Steps 1 to 8 get offset values 1 to 8, so that OffsetOut tells the step index.
    void numberTheSteps() {
        for (int32_t i = 0; i < Bivox::stepCount; ++i)
            driver.pinValue(0, Bivox::Step1Offset + i, int32_t(i + 1));
    }
    void runClock(float rate, float swing, int32_t lastStep = 7, int32_t loopStart = 0) {
        driver.streamStop(0, Bivox::Rate, rate);
        driver.streamStop(0, Bivox::Swing, swing);
        driver.pinValue(0, Bivox::LastStep, lastStep);
        driver.pinValue(0, Bivox::LoopStart, loopStart);
    }
    void run(int64_t samples) {
        driver.run((samples + host.settings.blockLength - 1) / host.settings.blockLength);
    }

    // The step index OffsetOut shows at a sample, for numbered steps; -1 for anything else.
    int32_t indexAt(int64_t sample) const {
        const float offset = driver.output(Bivox::OffsetOut).at(size_t(sample));
        for (int32_t i = 0; i < Bivox::stepCount; ++i)
            if (offset == float(double(i) * double(offsetFactor))) return i;
        return -1;
    }
    std::vector<int32_t> indicesAt(int64_t first, int64_t stride, int32_t count) const {
        std::vector<int32_t> indices;
        for (int32_t k = 0; k < count; ++k)
            indices.push_back(indexAt(first + k * stride));
        return indices;
    }
    // The samples at which OffsetOut changes.
    std::vector<int64_t> changes() const {
        const std::vector<float>& offsets = driver.output(Bivox::OffsetOut);
        std::vector<int64_t> at;
        for (size_t s = 1; s < offsets.size(); ++s)
            if (offsets[s] != offsets[s - 1]) at.push_back(int64_t(s));
        return at;
    }
    // Every CodeOut value sent, with its absolute sample.
    std::vector<std::pair<int64_t, int32_t>> codesSent() const {
        std::vector<std::pair<int64_t, int32_t>> sent;
        for (int64_t block = 0; block < driver.blocksRun(); ++block)
            for (const HostCall& c : driver.callsOfBlock(block))
                if (c.kind == HostCall::SendPinValue && c.pinId == Bivox::CodeOut) {
                    int32_t value = 0;
                    std::memcpy(&value, c.bytes.data(), 4);
                    sent.emplace_back(block * host.settings.blockLength + c.blockPosition, value);
                }
        return sent;
    }
};

// The clock as a single-precision model: the samples at which the step advances, for constant
// Rate and Swing from sample 0 with the phase at 0; its additions under the rounding mode
// roundingAt gives for each sample (nearest throughout when none is given).
std::vector<int64_t> modelAdvances(float rate, float swing, float fs, int64_t samples,
                                   const std::function<unsigned(int64_t)>& roundingAt = {}) {
    const float s = std::min(float(double(std::fabs(swing)) * double(0.999f)), 0.999f);
    const float u = float(100.0 * double(std::max(rate, 0.00001f)));
    const float d = float(double(fs) * double(s));
    const float longer = float(double(u) / (double(fs) + double(d)));
    const float shorter = float(double(u) / (double(fs) - double(d)));
    const float even = swing >= 0 ? longer : shorter;
    const float odd = swing >= 0 ? shorter : longer;
    std::vector<int64_t> at;
    float phase = 0.0f;
    bool oddStep = false;
    for (int64_t p = 0; p < samples; ++p) {
        if (roundingAt) _MM_SET_ROUNDING_MODE(roundingAt(p));
        phase += oddStep ? odd : even;
        if (phase >= 1.0f) {
            phase -= std::floor(phase);
            oddStep = !oddStep;
            at.push_back(p);
        }
    }
    _MM_SET_ROUNDING_MODE(_MM_ROUND_NEAREST);
    return at;
}

TEST_F(BivoxTest, StartsOnAOneStepOrnamentAndNeverSleeps) {
    driver.streamStop(0, Bivox::Rate, 1000.0f); // a step per sample: back to index 0 each time
    run(64 * 20);
    const auto& offsets = driver.output(Bivox::OffsetOut);
    const auto& levels = driver.output(Bivox::LevelOut);
    ASSERT_EQ(offsets.size(), size_t(64 * 20));
    for (size_t s = 0; s < offsets.size(); ++s) {
        ASSERT_EQ(offsets[s], 0.0f) << s;
        ASSERT_EQ(levels[s], -0.5f) << s;
    }
    // GraphStart publishes both audio outputs and CodeOut's 0; nothing is sent after that.
    const std::vector<HostCall> published{
        {HostCall::SendPinStreaming, 0, Bivox::OffsetOut, 1, 0, {}},
        {HostCall::SendPinValue, 0, Bivox::CodeOut, 0, 0, {0, 0, 0, 0}},
        {HostCall::SendPinStreaming, 0, Bivox::LevelOut, 1, 0, {}},
    };
    EXPECT_EQ(driver.callsOfBlock(0), published);
    for (int64_t block = 1; block < 20; ++block) {
        EXPECT_TRUE(driver.callsOfBlock(block).empty()) << block;
        EXPECT_TRUE(driver.wasProcessed(block)) << block;
    }
}

struct OffsetCase {
    const char* name;
    std::vector<int32_t> values; // Step1Offset onwards
    std::vector<float> offsets;  // of steps 1 onwards
};

TEST_F(BivoxTest, OffsetTableCarriesValuesOfZeroAndBelow) {
    const std::vector<OffsetCase> cases{
        {"one", {1}, {0.0f}},
        {"two", {2}, {0.008333334f}},
        {"thirteen", {13}, {0.100000009f}},
        {"zero on step 1", {0}, {0.0f}},
        {"carried", {5, 0, -3}, {0.033333335f, 0.033333335f, 0.033333335f}},
        {"carried after a change",
         {3, 0, 121, 0, intMin},
         {0.016666668f, 0.016666668f, 1.0f, 1.0f, 1.0f}},
        {"largest", {intMax}, {17895698.0f}},
        // 2^24 + 1 has no float: the product in single precision would give 139810.141.
        {"2^24 + 2", {16777218}, {139810.156f}},
    };
    // Each case is shown through the hold, step by step, 100 samples apart.
    int64_t sample = 0;
    std::vector<std::pair<int64_t, float>> expected;
    for (const OffsetCase& c : cases) {
        for (int32_t i = 0; i < Bivox::stepCount; ++i)
            driver.pinValue(sample, Bivox::Step1Offset + i,
                            i < int32_t(c.values.size()) ? c.values[size_t(i)] : 0);
        for (size_t i = 0; i < c.offsets.size(); ++i) {
            driver.pinValue(sample, Bivox::HoldStep, int32_t(i + 1));
            expected.emplace_back(sample, c.offsets[i]);
            sample += 100;
        }
    }
    run(sample);
    size_t row = 0;
    for (const OffsetCase& c : cases)
        for (size_t i = 0; i < c.offsets.size(); ++i, ++row)
            EXPECT_EQ(driver.output(Bivox::OffsetOut)[size_t(expected[row].first)],
                      expected[row].second)
                << c.name << ", step " << i + 1;
}

struct ModeCase {
    const char* name;
    int32_t altCodeOffset;
    std::vector<int32_t> modes; // Step1Mode onwards
    std::vector<int32_t> codes; // of steps 1 onwards
    const char* levels;         // of steps 1 onwards: '-' -0.5, '+' +0.5
};

TEST_F(BivoxTest, ModeTableGivesCodesAndLevels) {
    const std::vector<ModeCase> cases{
        {"modes 1 to 4", 0, {1, 2, 3, 4}, {0, 3, 2, 4}, "----"},
        {"modes 5 and above", 0, {5, 6, 100, intMax}, {5, 5, 5, 5}, "++++"},
        {"repeats", 0, {0, 2, 0, 0, -1, 5, 0, intMin}, {0, 3, 3, 3, 3, 5, 5, 5}, "-----+++"},
        {"alternative offset", 1, {5, 4, 7}, {6, 4, 6}, "+-+"},
        {"negative alternative offset", -5, {9, 1}, {0, 0}, "+-"},
        {"alternative offset wraps", intMax, {5}, {intMin + 4}, "+"},
    };
    // Each case is shown through the hold, step by step, 10 samples apart; the codes sent
    // tell the code of each step, the levels its mode.
    int64_t sample = 0;
    int32_t lastCode = 0;
    std::vector<std::pair<int64_t, int32_t>> expectedCodes;
    std::vector<std::pair<int64_t, float>> expectedLevels;
    for (const ModeCase& c : cases) {
        driver.pinValue(sample, Bivox::AltCodeOffset, c.altCodeOffset);
        for (int32_t i = 0; i < Bivox::stepCount; ++i)
            driver.pinValue(sample, Bivox::Step1Mode + i,
                            i < int32_t(c.modes.size()) ? c.modes[size_t(i)] : 0);
        for (size_t i = 0; i < c.codes.size(); ++i) {
            driver.pinValue(sample, Bivox::HoldStep, int32_t(i + 1));
            if (c.codes[i] != lastCode) expectedCodes.emplace_back(sample, c.codes[i]);
            lastCode = c.codes[i];
            expectedLevels.emplace_back(sample, c.levels[i] == '+' ? 0.5f : -0.5f);
            sample += 10;
        }
    }
    run(sample);
    // Block 0 starts with CodeOut's published 0.
    auto sent = codesSent();
    ASSERT_FALSE(sent.empty());
    sent.erase(sent.begin());
    EXPECT_EQ(sent, expectedCodes);
    for (const auto& [at, level] : expectedLevels)
        EXPECT_EQ(driver.output(Bivox::LevelOut)[size_t(at)], level) << "sample " << at;
}

TEST_F(BivoxTest, AltCodeOffsetChangesTheCodeAtOnce) {
    driver.pinValue(0, Bivox::Step1Mode, int32_t(5));
    driver.pinValue(0, Bivox::Step2Mode, int32_t(2));
    driver.pinValue(0, Bivox::HoldStep, int32_t(1));
    driver.pinValue(100, Bivox::AltCodeOffset, int32_t(1));
    driver.pinValue(150, Bivox::HoldStep, int32_t(2)); // mode 2: code 3, AltCodeOffset aside
    driver.pinValue(200, Bivox::AltCodeOffset, int32_t(7));
    driver.pinValue(250, Bivox::HoldStep, int32_t(1));
    run(300);
    const std::vector<std::pair<int64_t, int32_t>> expected{
        {0, 0}, {0, 5}, {100, 6}, {150, 3}, {250, 12}};
    EXPECT_EQ(codesSent(), expected);
}

struct LoopCase {
    const char* name;
    int32_t lastStep;
    int32_t loopStart;
    std::vector<int32_t> indices; // of the first twelve steps
};

TEST_F(BivoxTest, LoopsWithinTheEightSteps) {
    const std::vector<LoopCase> cases{
        {"0 to 3, then 1 to 3", 3, 1, {0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2}},
        {"0 to 3, then 2 to 3", 3, 2, {0, 1, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3}},
        {"whole run", 3, 0, {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}},
        {"one step", 0, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"loop start limited", 3, 5, {0, 1, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3}},
        {"last step -1", -1, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"last step 8", 8, 6, {0, 1, 2, 3, 4, 5, 6, 7, 6, 7, 6, 7}},
        {"largest last step", intMax, 0, {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3}},
        {"loop start -1", 2, -1, {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2}},
        {"loop start 8", 8, 8, {0, 1, 2, 3, 4, 5, 6, 7, 7, 7, 7, 7}},
        {"largest loop start", 4, intMax, {0, 1, 2, 3, 4, 4, 4, 4, 4, 4, 4, 4}},
        {"smallest both", intMin, intMin, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    // Each case runs from a trigger for 48 samples at 4 samples a step; steps begin on the
    // samples 4k - 1 after the trigger.
    numberTheSteps();
    driver.streamStop(0, Bivox::Rate, quarterRate);
    for (size_t n = 0; n < cases.size(); ++n) {
        const int64_t start = int64_t(n) * 64;
        driver.pinValue(start, Bivox::LastStep, cases[n].lastStep);
        driver.pinValue(start, Bivox::LoopStart, cases[n].loopStart);
    }
    driver.streamStart(0, Bivox::Trigger, [](int64_t s) { return s % 64 == 0 ? 1.0f : 0.0f; });
    run(int64_t(cases.size()) * 64);
    for (size_t n = 0; n < cases.size(); ++n)
        EXPECT_EQ(indicesAt(int64_t(n) * 64, 4, 12), cases[n].indices) << cases[n].name;
}

TEST_F(BivoxTest, LoopStartComesBackWhenLastStepRises) {
    numberTheSteps();
    runClock(quarterRate, 0.0f, 3, 5); // loop start 3
    driver.pinValue(64, Bivox::LastStep, int32_t(6));
    run(128);
    const std::vector<int32_t> limited{0, 1, 2, 3, 3, 3, 3, 3};
    EXPECT_EQ(indicesAt(0, 4, 8), limited);
    // From sample 64 the loop is 0 to 6 then 5 to 6; index 3 runs on.
    const std::vector<int32_t> restored{3, 4, 5, 6, 5, 6, 5, 6};
    EXPECT_EQ(indicesAt(64, 4, 8), restored);
}

TEST_F(BivoxTest, LoweringLastStepLetsTheRunningStepFinish) {
    numberTheSteps();
    runClock(quarterRate, 0.0f);
    driver.pinValue(21, Bivox::LastStep, int32_t(2)); // during index 5 (samples 19 to 22)
    run(64);
    const std::vector<int32_t> expected{0, 1, 2, 3, 4, 5, 0, 1, 2, 0, 1};
    EXPECT_EQ(indicesAt(0, 4, 11), expected);
}

struct HoldCase {
    int32_t holdStep;
    int32_t shown; // the index held, -1 for none
};

TEST_F(BivoxTest, HoldShowsItsStepAtTheUpdateAndSendsNothingWhileTheClockRuns) {
    const std::vector<HoldCase> cases{{0, -1},      {9, -1}, {-1, -1}, {intMax, -1},
                                      {intMin, -1}, {1, 0},  {3, 2},   {8, 7}};
    const int32_t codes[8] = {0, 3, 2, 4, 5, 5, 5, 5}; // of modes 1 to 8
    numberTheSteps();
    for (int32_t i = 0; i < Bivox::stepCount; ++i)
        driver.pinValue(0, Bivox::Step1Mode + i, int32_t(i + 1));
    runClock(quarterRate, 0.0f);
    // Steps of 4 samples, the k-th beginning at sample 4k - 1, never restarted.
    const auto running = [](int64_t s) { return int32_t((s + 1) / 4 % 8); };
    // Each case holds for samples 50 to 99 of its 128 (running index 4, code 5, at 49); the
    // hold ends at 100 (running index 1, code 3).
    for (size_t n = 0; n < cases.size(); ++n) {
        driver.pinValue(int64_t(n) * 128 + 50, Bivox::HoldStep, cases[n].holdStep);
        driver.pinValue(int64_t(n) * 128 + 100, Bivox::HoldStep, int32_t(0));
    }
    run(int64_t(cases.size()) * 128);
    const auto sent = codesSent();
    for (size_t n = 0; n < cases.size(); ++n) {
        SCOPED_TRACE("HoldStep " + std::to_string(cases[n].holdStep));
        const int64_t at = int64_t(n) * 128 + 50;
        const int32_t shown = cases[n].shown;
        for (int64_t s = at; s <= at + 50; ++s)
            ASSERT_EQ(indexAt(s), shown >= 0 && s < at + 50 ? shown : running(s)) << s;
        if (shown < 0) continue;
        std::vector<std::pair<int64_t, int32_t>> expected;
        if (codes[shown] != codes[running(at - 1)]) expected.emplace_back(at, codes[shown]);
        expected.emplace_back(at + 50, codes[running(at + 50)]);
        std::vector<std::pair<int64_t, int32_t>> during;
        std::copy_if(sent.begin(), sent.end(), std::back_inserter(during),
                     [&](const auto& c) { return c.first >= at && c.first <= at + 50; });
        EXPECT_EQ(during, expected);
    }
}

struct WrittenCodeCase {
    const char* name;
    int32_t written;
    bool answered; // the step's code sent back at the write
};

// CodeOut holds the code last sent. A value the host writes into it is answered at that update
// with the code of the step shown, so that the next step's code is still sent when it differs
// from the step before; writing the code shown sends nothing.
TEST_F(BivoxTest, AWriteIntoCodeOutIsAnsweredWithTheCodeShown) {
    const std::vector<WrittenCodeCase> cases{
        {"another code", 9, true}, {"the code shown", 3, false}, {"the next step's code", 2, true}};
    for (int32_t i = 0; i < Bivox::stepCount; ++i)
        driver.pinValue(0, Bivox::Step1Mode + i, int32_t(i + 1)); // codes 0, 3, 2, 4, 5, 5, 5, 5
    runClock(quarterRate, 0.0f);
    // Steps of 4 samples, the k-th beginning at sample 4k - 1: at 70 index 1 (code 3) shows, at
    // 71 index 2 (code 2) begins.
    for (size_t n = 0; n < cases.size(); ++n)
        driver.pinValue(int64_t(n) * 128 + 70, Bivox::CodeOut, cases[n].written);
    run(int64_t(cases.size()) * 128);
    const auto sent = codesSent();
    for (size_t n = 0; n < cases.size(); ++n) {
        SCOPED_TRACE(cases[n].name);
        const int64_t at = int64_t(n) * 128 + 70;
        std::vector<std::pair<int64_t, int32_t>> expected;
        if (cases[n].answered) expected.emplace_back(at, 3);
        expected.emplace_back(at + 1, 2);
        std::vector<std::pair<int64_t, int32_t>> around;
        std::copy_if(sent.begin(), sent.end(), std::back_inserter(around),
                     [&](const auto& c) { return c.first >= at - 2 && c.first <= at + 2; });
        EXPECT_EQ(around, expected);
    }
}

// A Bivox of its own whose steps 1 and 2 alternate at constant Rate and Swing: the samples
// at which the step advances, and how often the increments were computed.
struct ClockRun {
    std::vector<int64_t> advances;
    int64_t samples = 0;
    int64_t sampleRateQueries = 0;
};

ClockRun runAlternating(float sampleRate, float rate, float swing, int64_t blocks) {
    mptest::ModuleRun<> clock(bivox, withBlockLength(64, sampleRate));
    clock.driver.pinValue(0, Bivox::Step2Offset, int32_t(2));
    clock.driver.pinValue(0, Bivox::LastStep, int32_t(1));
    clock.driver.streamStop(0, Bivox::Rate, rate);
    clock.driver.streamStop(0, Bivox::Swing, swing);
    clock.driver.run(blocks);
    ClockRun result;
    const auto& offsets = clock.driver.output(Bivox::OffsetOut);
    for (size_t s = 1; s < offsets.size(); ++s)
        if (offsets[s] != offsets[s - 1]) result.advances.push_back(int64_t(s));
    result.samples = int64_t(offsets.size());
    result.sampleRateQueries = clock.host.sampleRateQueries;
    return result;
}

struct SwingCase {
    const char* name;
    float swing;
    double evenLength, oddLength; // nominal, in samples
    // Whether every step keeps its nominal length; else only the first does. A short step of
    // a few samples overshoots by a good part of its increment, and the long step after it
    // starts that far in.
    bool nominalThroughout;
};

// Rate 0.1 at 44100 Hz: 10 steps a second, 4410 samples each without swing. The phase is
// single precision, so the steps follow the model to the sample and the nominal lengths
// within two samples.
TEST(BivoxClock, SwingStepLengthsAt44100) {
    const std::vector<SwingCase> cases{
        {"no swing", 0.0f, 4410.0, 4410.0, true},
        {"0.5", 0.5f, 4410.0 * 1.4995, 4410.0 * 0.5005, true},
        {"-0.5", -0.5f, 4410.0 * 0.5005, 4410.0 * 1.4995, true},
        {"1", 1.0f, 4410.0 * 1.999, 4410.0 * 0.001, false},
        {"-7", -7.0f, 4410.0 * 0.001, 4410.0 * 1.999, false},
        {"NaN counts as 0", nan, 4410.0, 4410.0, true},
    };
    for (const SwingCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ClockRun run = runAlternating(44100.0f, 0.1f, c.swing, 8820 * 12 / 64);
        const float modelSwing = std::isnan(c.swing) ? 0.0f : c.swing;
        EXPECT_EQ(run.advances, modelAdvances(0.1f, modelSwing, 44100.0f, run.samples));
        ASSERT_GE(run.advances.size(), 20u);
        EXPECT_NEAR(double(run.advances[0]), c.evenLength, 1.0);
        const size_t nominalSteps = c.nominalThroughout ? run.advances.size() : 1;
        for (size_t k = 1; k < nominalSteps; ++k) {
            const double nominal = k % 2 ? c.oddLength : c.evenLength;
            EXPECT_NEAR(double(run.advances[k] - run.advances[k - 1]), nominal, 2.0) << k;
            // Each step starts with the phase the one before left over: pairs keep 8820.
            const int64_t pairStart = k > 1 ? run.advances[k - 2] : 0;
            if (k % 2) {
                EXPECT_NEAR(double(run.advances[k] - pairStart), 8820.0, 2.0) << k;
            }
        }
        // A NaN differs from itself, so it is taken at every sample.
        EXPECT_EQ(run.sampleRateQueries, std::isnan(c.swing) ? run.samples : 1);
    }
}

// |Swing| * 0.999 is limited to 0.999: from 1 upwards all magnitudes swing alike.
TEST(BivoxClock, SwingMagnitudesFromOneUpAreAlike) {
    constexpr int64_t blocks = 8820 * 6 / 64;
    const auto one = runAlternating(44100.0f, 0.1f, 1.0f, blocks).advances;
    EXPECT_EQ(runAlternating(44100.0f, 0.1f, 3.0f, blocks).advances, one);
    EXPECT_EQ(runAlternating(44100.0f, 0.1f, infinity, blocks).advances, one);
    EXPECT_EQ(runAlternating(44100.0f, 0.1f, 1.0001f, blocks).advances, one);
    EXPECT_NE(runAlternating(44100.0f, 0.1f, 0.999f, blocks).advances, one);
}

const unsigned roundingModes[] = {_MM_ROUND_NEAREST, _MM_ROUND_TOWARD_ZERO, _MM_ROUND_UP,
                                  _MM_ROUND_DOWN};

// A clock of two steps, the second offset by 2, at a static rate and swing, run for blocks each
// under the rounding mode roundingAt gives its first sample (events adds the run's events):
// the samples at which its offset output changes.
template <typename Rounding, typename Events>
std::vector<int64_t> stepsUnderModes(int32_t blockLength, float sampleRate, float rate, float swing,
                                     int64_t blocks, Rounding roundingAt, Events events) {
    mptest::ModuleRun<> clock(bivox, withBlockLength(blockLength, sampleRate));
    clock.driver.pinValue(0, Bivox::Step2Offset, int32_t(2));
    clock.driver.pinValue(0, Bivox::LastStep, int32_t(1));
    clock.driver.streamStop(0, Bivox::Rate, rate);
    clock.driver.streamStop(0, Bivox::Swing, swing);
    events(clock.driver);
    for (int64_t b = 0; b < blocks; ++b) {
        _MM_SET_ROUNDING_MODE(roundingAt(b * blockLength));
        clock.driver.run(1);
        _MM_SET_ROUNDING_MODE(_MM_ROUND_NEAREST);
    }
    std::vector<int64_t> advances;
    const auto& offsets = clock.driver.output(Bivox::OffsetOut);
    for (size_t s = 1; s < offsets.size(); ++s)
        if (offsets[s] != offsets[s - 1]) advances.push_back(int64_t(s));
    return advances;
}
template <typename Rounding>
std::vector<int64_t> stepsUnderModes(int32_t blockLength, float sampleRate, float rate, float swing,
                                     int64_t blocks, Rounding roundingAt) {
    return stepsUnderModes(blockLength, sampleRate, rate, swing, blocks, roundingAt, [](auto&) {});
}

// The clock carries the run of its phase's binade from one block to the next: a block under
// another rounding mode takes its additions under that mode, as the model's do.
TEST(BivoxClock, EachBlockAddsUnderTheRoundingModeOfItsCall) {
    constexpr int32_t blockLength = 64;
    // Another mode at each block, nearest first, so that runs cross the changes. A slow rate
    // makes the phase's last bits tell on the steps' ends: about 48000 samples a step.
    const auto roundingAt = [&](int64_t sample) { return roundingModes[sample / blockLength % 4]; };
    constexpr int64_t blocks = 4000;
    const std::vector<int64_t> advances =
        stepsUnderModes(blockLength, 48000.0f, 0.01f, 0.3f, blocks, roundingAt);
    EXPECT_EQ(advances, modelAdvances(0.01f, 0.3f, 48000.0f, blocks * blockLength, roundingAt));
    // The modes make a difference to the steps.
    EXPECT_NE(advances, modelAdvances(0.01f, 0.3f, 48000.0f, blocks * blockLength));
    EXPECT_GE(advances.size(), 4u);
}

struct WalkCase {
    const char* name;
    float increment;
    // Whether nearest rounding finds a way through the top binade; it leaves a binade to the
    // additions where they may tie, or where the phase holds.
    bool nearestTop;
};

// The binade walk against the serial additions it stands for: from patterns near the top of
// each binade above the increment's (and from the bottom where the binade holds few steps),
// under each rounding mode, every step's pattern and the crossing into the next binade, the
// top binade's crossing being the step's end at 1. The directed modes never tie: they leave a
// binade to the additions only where the phase holds.
TEST(BivoxBinadeWalk, StepsAndCrossingsAreTheSerialAdditions) {
    const std::vector<WalkCase> cases{
        {"the even steps at 48 kHz, swing 0.3", 0.0016025641f, true},
        {"the odd steps at 48 kHz, swing 0.3", 0.0029761905f, true},
        {"one tenth", 0.1f, true},
        {"a third", 1.0f / 3.0f, false},
        {"just below a quarter", 0.24999999f, true},
        {"ten thousand samples a step", 0.0001f, true},
        {"every significand bit set", 0.0019531249f, true},
        // 1.5 × 2^-10: no rest where the spacing is 2^-32 or coarser (the crossing may tie),
        // half a spacing where it is 2^-33 (the steps tie).
        {"two significand bits", 0.00146484375f, false},
        {"a power of two", 0.0078125f, false},
        // Far below the top binade's spacing: there the phase holds under nearest.
        {"the slowest clock at 48 kHz", 2.0833333e-8f, false},
    };
    int64_t walked = 0;
    for (const WalkCase& c : cases) {
        for (const unsigned mode : roundingModes) {
            SCOPED_TRACE(std::string(c.name) + ", rounding " + std::to_string(mode));
            Bivox::BinadeWalk walk;
            const uint64_t key = Bivox::BinadeWalk::keyOf(c.increment, mode);
            const uint32_t own = gmpi::bitsOfSample(c.increment) >> 23;
            for (uint32_t index = own + 1; index <= 126; ++index) {
                const uint32_t base = index << 23, top = base | 0x7FFFFFu;
                const Bivox::BinadeWalk::Binade* binade = walk.at(top, key, walk.none());
                if (binade == nullptr) {
                    if (mode == _MM_ROUND_NEAREST) {
                        EXPECT_FALSE(index == 126 && c.nearestTop);
                    } else {
                        _MM_SET_ROUNDING_MODE(mode);
                        const volatile float x = gmpi::sampleOfBits(base);
                        const float next = x + c.increment;
                        _MM_SET_ROUNDING_MODE(_MM_ROUND_NEAREST);
                        EXPECT_EQ(next, x) << "no way through binade " << index;
                    }
                    continue;
                }
                const uint32_t delta = binade->delta;
                std::vector<uint32_t> starts;
                for (const uint32_t steps : {0u, 1u, 2u, 5u})
                    for (const uint32_t off : {0u, 1u, delta / 2, delta - 1})
                        if (uint64_t(steps) * delta + off <= top - base)
                            starts.push_back(top - steps * delta - off);
                if ((top - base) / delta <= 4096) starts.insert(starts.end(), {base, base + 1});
                for (const uint32_t start : starts) {
                    ASSERT_EQ(walk.at(start, key, walk.none()), binade);
                    const int32_t steps = binade->steps(start);
                    _MM_SET_ROUNDING_MODE(mode);
                    float x = gmpi::sampleOfBits(start);
                    std::vector<uint32_t> serial;
                    for (int32_t k = 0; k <= steps; ++k) {
                        x += c.increment;
                        serial.push_back(gmpi::bitsOfSample(x));
                    }
                    _MM_SET_ROUNDING_MODE(_MM_ROUND_NEAREST);
                    // The steps stay inside the binade, each its delta on, and the next leaves.
                    for (int32_t k = 0; k < steps; ++k) {
                        ASSERT_EQ(serial[size_t(k)], start + uint32_t(k + 1) * delta)
                            << "binade " << index << " from " << start << ", step " << k;
                        ASSERT_EQ(serial[size_t(k)] >> 23, index)
                            << "binade " << index << " from " << start << ": a step too many";
                    }
                    EXPECT_GT(serial.back() >> 23, index)
                        << "binade " << index << " from " << start << ": a step too few";
                    ASSERT_EQ(binade->crossing(start, steps), serial.back())
                        << "binade " << index << " from " << start;
                    ++walked;
                }
            }
        }
    }
    EXPECT_GT(walked, 2000);
}

// The clock's steps under each rounding mode after a first block under nearest, through the
// walk and across the blocks' ends, against the serial model; two block lengths, so that
// ranges end in other binades.
TEST(BivoxClock, StepsFollowTheSerialAdditionsUnderEachRoundingMode) {
    struct Setting {
        float rate, swing;
    };
    const Setting settings[] = {
        {1.0f, 0.3f}, {0.37f, -0.6f}, {3.3f, 0.0f}, {20.0f, 0.9f}, {0.05f, 0.1f}};
    constexpr int64_t samples = 48000;
    for (const int32_t blockLength : {64, 1000})
        for (const Setting& setting : settings)
            for (const unsigned mode : roundingModes) {
                SCOPED_TRACE("block " + std::to_string(blockLength) + ", rate " +
                             std::to_string(setting.rate) + ", swing " +
                             std::to_string(setting.swing) + ", rounding " + std::to_string(mode));
                // The first block, which finds the increments, under nearest as the model's.
                const auto roundingAt = [&](int64_t p) {
                    return p < blockLength ? _MM_ROUND_NEAREST : mode;
                };
                const int64_t blocks = samples / blockLength;
                const std::vector<int64_t> advances = stepsUnderModes(
                    blockLength, 48000.0f, setting.rate, setting.swing, blocks, roundingAt);
                EXPECT_EQ(advances, modelAdvances(setting.rate, setting.swing, 48000.0f,
                                                  blocks * blockLength, roundingAt));
                EXPECT_GE(advances.size(), 2u);
            }
}

// The clock carries the running step's plan from call to call. Here value events that change
// nothing (HoldStep 0) cut the blocks into calls of every length from 1 to 67 in turn, so that
// calls end at every place of the planned steps and on their last samples; under nearest
// throughout, and under another rounding mode at each block, so that a plan made under one mode
// is taken up in the middle under the next. The steps end where the serial additions under
// each sample's mode end them.
TEST(BivoxClock, CallsOfEveryLengthTakeUpThePlannedStepsAsTheAdditionsGo) {
    struct Clock {
        const char* name;
        float sampleRate, rate, swing;
    };
    const Clock clocks[] = {
        {"about 600 and 340 samples a step", 48000.0f, 1.0f, 0.3f},
        {"thousands of samples a step", 48000.0f, 0.05f, -0.6f},
        {"a few samples a step", 48000.0f, 20.0f, 0.9f},
        {"a step every sample or two", 48000.0f, 700.0f, 0.5f},
        // An increment of 2^-8: under nearest no binade of the walk, the runs found by
        // additions.
        {"256 samples a step, a power of two", 32768.0f, 1.28f, 0.0f},
    };
    constexpr int32_t blockLength = 256, longest = 67;
    constexpr int64_t samples = 40000;
    for (const Clock& c : clocks)
        for (const bool changing : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (changing ? ", modes by turns" : ", nearest"));
            const auto roundingAt = [&](int64_t sample) {
                return changing ? roundingModes[sample / blockLength % 4] : _MM_ROUND_NEAREST;
            };
            const int64_t blocks = samples / blockLength;
            const std::vector<int64_t> advances = stepsUnderModes(
                blockLength, c.sampleRate, c.rate, c.swing, blocks, roundingAt, [](auto& driver) {
                    for (int64_t at = 0, length = 1; at < samples;
                         at += length, length = length % longest + 1)
                        driver.pinValue(at, Bivox::HoldStep, int32_t(0));
                });
            EXPECT_EQ(advances, modelAdvances(c.rate, c.swing, c.sampleRate, blocks * blockLength,
                                              roundingAt));
            EXPECT_GE(advances.size(), 4u);
        }
}

TEST(BivoxClock, NoSwingStepsEvery4410Samples) {
    const ClockRun run = runAlternating(44100.0f, 0.1f, 0.0f, 4410 * 30 / 64);
    ASSERT_GE(run.advances.size(), 29u);
    EXPECT_EQ(run.advances[0], 4410);
    for (size_t k = 1; k < run.advances.size(); ++k) {
        const int64_t length = run.advances[k] - run.advances[k - 1];
        EXPECT_TRUE(length == 4410 || length == 4411) << "step " << k << ": " << length;
    }
}

struct SlowRateCase {
    const char* name;
    float rate;
};

// At a host sample rate of 1 Hz the slowest clock, 0.001 steps per second, steps about every
// 1000 samples.
TEST(BivoxClock, RatesBelowTheLeastRunAt0001StepsPerSecond) {
    const std::vector<SlowRateCase> cases{{"least", 0.00001f},      {"zero", 0.0f},
                                          {"negative zero", -0.0f}, {"negative", -3.0f},
                                          {"-infinity", -infinity}, {"NaN", nan}};
    for (const SlowRateCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ClockRun run = runAlternating(1.0f, c.rate, 0.0f, 64);
        EXPECT_EQ(run.advances, modelAdvances(0.00001f, 0.0f, 1.0f, run.samples));
        ASSERT_EQ(run.advances.size(), 4u);
        for (size_t k = 0; k < run.advances.size(); ++k)
            EXPECT_NEAR(double(run.advances[k]), 1000.0 * double(k + 1), 1.0) << k;
    }
}

// Here u / (fs + d) is 0.99999994 evaluated in double, but 1.0 with fs + d rounded to single
// precision first: the first step lasts two samples, not one.
TEST_F(BivoxTest, IncrementsAreEvaluatedInDouble) {
    numberTheSteps();
    runClock(771.419189f, 0.75f);
    run(64);
    const std::vector<int32_t> expected{0, 1, 2, 3, 4, 5};
    EXPECT_EQ(indicesAt(0, 1, 6), expected);
}

TEST_F(BivoxTest, ParityCountsAdvancesAndATriggerClearsIt) {
    numberTheSteps();
    // Even steps last 4 samples, odd ones 2. The loop 0 to 2 has three steps, so the long
    // and the short steps exchange places from one pass to the next.
    runClock(thirdRate, thirdSwing, 2, 0);
    // At 10 index 0 runs as an odd step; the trigger makes it even (4 samples) again.
    driver.streamStart(0, Bivox::Trigger, [](int64_t s) { return s == 10 ? 1.0f : 0.0f; });
    run(64);
    const std::vector<int64_t> expected{3,  5,  9,  13, 15, 19, 21, 25, 27, 31, 33,
                                        37, 39, 43, 45, 49, 51, 55, 57, 61, 63};
    EXPECT_EQ(changes(), expected);
    // The index at sample 0 and after each advance: 0 to 2 over and over; the restart at 10
    // keeps index 0.
    const std::vector<int32_t> order{0, 1, 2, 0, 1, 2, 0, 1, 2};
    std::vector<int32_t> shown;
    for (int64_t at : std::vector<int64_t>{0, 3, 5, 9, 13, 15, 19, 21, 25})
        shown.push_back(indexAt(at));
    EXPECT_EQ(shown, order);
}

TEST_F(BivoxTest, TriggersOnTheCrossingOnly) {
    numberTheSteps();
    runClock(quarterRate, 0.0f);
    // Rises at 10 (held to 29), 40 (from a negative value), 50 (after a NaN low: no rise),
    // and a NaN on the high side at 60 followed by 1 (no rise either).
    driver.streamStart(0, Bivox::Trigger, [](int64_t s) {
        if (s >= 10 && s < 30) return 1.0f;
        if (s >= 35 && s < 40) return -2.0f;
        if (s >= 40 && s < 45) return 0.5f;
        if (s == 49) return nan;
        if (s >= 50 && s < 55) return 1.0f;
        if (s == 59) return 0.0f;
        if (s == 60) return nan;
        if (s == 61) return 1.0f;
        return 0.0f;
    });
    run(128);
    // Steps of 4 samples begin at 3, 7, 11...; a restart shows index 0 from its sample and
    // advances 3 samples later.
    const std::vector<int64_t> expected{3,  7,  10, 13, 17,  21,  25,  29,  33,  37,  40,
                                        43, 47, 51, 55, 59,  63,  67,  71,  75,  79,  83,
                                        87, 91, 95, 99, 103, 107, 111, 115, 119, 123, 127};
    EXPECT_EQ(changes(), expected);
    EXPECT_EQ(indexAt(10), 0);
    EXPECT_EQ(indexAt(40), 0);
    EXPECT_EQ(indexAt(51), indexAt(47) + 1);
}

// A trigger that does not stream rises at the event that gives it its new value, and has to
// be 0 or below (static or streaming) before it rises again.
TEST_F(BivoxTest, StaticTriggersRiseAtTheirEvents) {
    numberTheSteps();
    runClock(quarterRate, 0.0f);
    driver.streamStop(10, Bivox::Trigger, 1.0f);
    driver.streamStop(20, Bivox::Trigger, 0.5f); // still high: no rise
    driver.streamStop(26, Bivox::Trigger, 0.0f);
    driver.streamStop(30, Bivox::Trigger, 1.0f);
    driver.streamStop(40, Bivox::Trigger, -1.0f);
    driver.streamStart(50, Bivox::Trigger, [](int64_t) { return 1.0f; });
    run(64);
    const std::vector<int64_t> expected{3,  7,  10, 13, 17, 21, 25, 29, 30,
                                        33, 37, 41, 45, 49, 50, 53, 57, 61};
    EXPECT_EQ(changes(), expected);
    EXPECT_EQ(indexAt(30), 0);
    EXPECT_EQ(indexAt(50), 0);
}

// On sample 11 the phase would reach 1; the trigger restarts at 0 and adds the sample's
// increment, so index 0 shows from 11 and the next step begins at 14.
TEST_F(BivoxTest, TriggerOnTheSampleThePhaseWouldPassOne) {
    numberTheSteps();
    runClock(quarterRate, 0.0f);
    driver.streamStart(0, Bivox::Trigger, [](int64_t s) { return s == 11 ? 1.0f : 0.0f; });
    run(64);
    const std::vector<int32_t> expected{0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 0, 1, 1};
    EXPECT_EQ(indicesAt(0, 1, 16), expected);
}

struct FastCase {
    const char* name;
    float rate;
};

TEST_F(BivoxTest, IncrementsOfOneOrMoreAdvanceOneStepPerSample) {
    const std::vector<FastCase> cases{{"increment 1", 441.0f},
                                      {"increment 2.5", 1102.5f},
                                      {"rate 1e12", 1e12f},
                                      {"rate 1e30", 1e30f},
                                      {"infinite rate", infinity}};
    numberTheSteps();
    driver.pinValue(0, Bivox::LastStep, int32_t(7));
    for (size_t n = 0; n < cases.size(); ++n)
        driver.streamStop(int64_t(n) * 64, Bivox::Rate, cases[n].rate);
    run(int64_t(cases.size()) * 64);
    for (size_t n = 0; n < cases.size(); ++n) {
        SCOPED_TRACE(cases[n].name);
        const int64_t first = int64_t(n) * 64 + 1;
        for (int64_t s = first; s < first + 60; ++s)
            ASSERT_EQ(indexAt(s), (indexAt(s - 1) + 1) % 8) << s;
    }
}

// A block of 128 whose second call starts at 64 (a Rate event that changes nothing): the
// step that begins on the call's sixth sample sends its code at block position 69.
class BivoxLongBlocks : public BivoxTest {
protected:
    BivoxLongBlocks() : BivoxTest(withBlockLength(128)) {}
};

TEST_F(BivoxLongBlocks, CodeOutCarriesTheSampleOfTheStepChange) {
    numberTheSteps();
    driver.pinValue(0, Bivox::Step2Mode, int32_t(4)); // index 0 code 0, indices 1 to 7 code 4
    runClock(eighthRate, 0.0f);                       // steps of 8 samples
    driver.streamStart(0, Bivox::Trigger, [](int64_t s) { return s == 62 ? 1.0f : 0.0f; });
    driver.streamStop(64, Bivox::Rate, eighthRate);
    driver.run(1);
    // Index 7 at 55, the restart at 62, index 1 at 69, index 0 again at 125. Steps that keep
    // the code send nothing, while OffsetOut changes.
    const std::vector<std::pair<int64_t, int32_t>> expected{
        {0, 0}, {7, 4}, {62, 0}, {69, 4}, {125, 0}};
    EXPECT_EQ(codesSent(), expected);
    const std::vector<int64_t> offsetChanges{7,  15, 23, 31, 39,  47,  55,  62,
                                             69, 77, 85, 93, 101, 109, 117, 125};
    EXPECT_EQ(changes(), offsetChanges);
    // The Rate event at 64 changed nothing, so the increments were computed once.
    EXPECT_EQ(host.sampleRateQueries, 1);
}

TEST_F(BivoxTest, IncrementsAreRecomputedOnlyWhenRateOrSwingChange) {
    numberTheSteps();
    runClock(0.5f, 0.0f);
    driver.streamStop(100, Bivox::Swing, 0.25f);         // 1 more
    driver.streamStop(200, Bivox::Swing, 0.25f);         // unchanged: none
    driver.streamStart(300, Bivox::Rate, [](int64_t s) { // a new value every other sample
        return 0.5f + float(s / 2) * 0.001f;
    });
    driver.streamStop(400, Bivox::Rate, 0.75f); // 1 more
    driver.streamStop(500, Bivox::Swing, nan);  // every sample from here
    driver.streamStop(600, Bivox::Swing, 0.0f);
    run(64 * 12);
    EXPECT_EQ(host.sampleRateQueries, 1 + 1 + 50 + 1 + 100 + 1);
}

// The outputs of a run with streaming Rate and Swing, retriggers and hold changes, reduced
// to one FNV-1a hash of their bits: the same figure on both platforms shows the same bits.
TEST_F(BivoxTest, OutputBitsOfAMixedRun) {
    numberTheSteps();
    for (int32_t i = 0; i < Bivox::stepCount; ++i)
        driver.pinValue(0, Bivox::Step1Mode + i, int32_t(i % 6));
    driver.pinValue(0, Bivox::LastStep, int32_t(6));
    driver.pinValue(0, Bivox::LoopStart, int32_t(2));
    driver.streamStart(0, Bivox::Rate, [](int64_t s) { return 0.9f + float(s % 5000) * 1e-4f; });
    driver.streamStart(0, Bivox::Swing, [](int64_t s) { return float(s % 7919) * 0.0003f - 1.1f; });
    driver.streamStart(0, Bivox::Trigger, [](int64_t s) { return s % 3001 < 40 ? 1.0f : -0.25f; });
    driver.pinValue(10000, Bivox::HoldStep, int32_t(4));
    driver.pinValue(13000, Bivox::HoldStep, int32_t(0));
    driver.pinValue(17000, Bivox::AltCodeOffset, int32_t(-3));
    run(64 * 400);
    uint64_t hash = 14695981039346656037u;
    const auto add = [&hash](const void* bytes, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            hash ^= static_cast<const uint8_t*>(bytes)[i];
            hash *= 1099511628211u;
        }
    };
    for (int32_t pin : {Bivox::OffsetOut, Bivox::LevelOut})
        add(driver.output(pin).data(), driver.output(pin).size() * sizeof(float));
    const auto sent = codesSent();
    for (const auto& [at, code] : sent) {
        add(&at, sizeof at);
        add(&code, sizeof code);
    }
    EXPECT_GT(sent.size(), 50u);
    EXPECT_EQ(hash, 11587907632501508282u);
}

} // namespace
