// The ramp by exact integer steps against the serial additions it stands for: a table of more
// than a million random ramps, each kind aimed at a place where integer steps could go wrong,
// under every rounding mode and with flush-to-zero, must give every bit of x += step.
#include "mp_samples.h"

#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using gmpi::bitsOfSample;
using gmpi::sampleOfBits;

struct Ramp {
    float start, step;
    int32_t length;
};

class RampMaker {
public:
    explicit RampMaker(uint32_t seed) : rng(seed) {}

    Ramp make() {
        // 1 to 4096 samples, short ones as often as long ones.
        const int32_t length = 1 + int32_t(rng() % (1u << (rng() % 13)));
        const float start = anyNormal();
        // The spacing of the start's binade and its exponent field.
        const int32_t exponent = int32_t(bitsOfSample(start) >> 23 & 0xFF);
        const float u = std::ldexp(1.0f, exponent - 150);
        switch (rng() % 10) {
        case 0: // any two finite floats: every binade, subnormals and zeros among them
            return {anyFinite(), anyFinite(), length};
        case 1: // a tie: an odd multiple of u / 2, in the start's binade or near it
            return {start,
                    sign() * std::ldexp(float(oddBelow(1u << (rng() % 24))),
                                        exponent - 151 + int32_t(rng() % 3) - 1),
                    length};
        case 2: // steps smaller than an ulp, u / 2 itself among them
            return {start, sign() * u * std::ldexp(float(rng() % 4097), -12), length};
        case 3: { // lands on a binade's lower edge, or starts at one, by steps of n ulps
            const uint32_t n = 1 + rng() % 8, steps = rng() % 9;
            const float fraction = float(rng() % 1000) / 1000.0f - 0.5f; // rounds to n
            const uint32_t base = bitsOfSample(start) & ~0x7FFFFFu;
            const float from = sampleOfBits(base + steps * n);
            const float toward = std::signbit(from) ? 1.0f : -1.0f;
            return {from, (rng() % 4 ? toward : -toward) * u * (float(n) + fraction), length};
        }
        case 4: // near zero, across it, through the subnormals
            return {sign() * std::ldexp(float(rng() % 4096), -int32_t(rng() % 160)),
                    sign() * std::ldexp(float(1 + rng() % 4096), -int32_t(120 + rng() % 40)),
                    length};
        case 5: // through many binades within the ramp
            return {start, sign() * std::ldexp(std::fabs(start), -int32_t(rng() % 12)), length};
        case 6: // an envelope's ramps: 0 to 1 (or 1 to 0) over 1 ms to 10 s at audio rates
        {
            const float rates[] = {44100.0f, 48000.0f, 96000.0f};
            const float seconds = std::pow(10.0f, float(rng() % 4001) / 1000.0f - 3.0f);
            const float step = 1.0f / (seconds * rates[rng() % 3]);
            const float level = float(rng() % 1001) / 1000.0f;
            return {level, sign() * step * (rng() % 2 ? 1.0f : 0.8f), length};
        }
        case 7: // steps of a few hundred ulps and more, either way
            return {start, sign() * u * float(rng() % 100000) * (float(rng() % 7) + 0.25f), length};
        case 8: // the largest floats, stepping toward infinity or from it
            return {sign() * sampleOfBits(0x7F7FFFFFu - rng() % 64),
                    sign() * std::ldexp(float(1 + rng() % 255), 96 + int32_t(rng() % 8)), length};
        default: // any step at all from a normal start
            return {start, anyFinite(), length};
        }
    }

private:
    float sign() { return rng() % 2 ? -1.0f : 1.0f; }
    uint32_t oddBelow(uint32_t n) { return (uint32_t(rng() % n) | 1u) & 0xFFFFFFu; }
    float anyFinite() {
        uint32_t bits;
        do
            bits = uint32_t(rng());
        while ((bits >> 23 & 0xFF) == 0xFF);
        return sampleOfBits(bits);
    }
    float anyNormal() {
        uint32_t bits;
        do
            bits = uint32_t(rng());
        while ((bits >> 23 & 0xFF) == 0xFF || (bits >> 23 & 0xFF) == 0);
        return sampleOfBits(bits);
    }
    std::mt19937 rng;
};

// The control and status word's modes: round to nearest, to nearest with flush-to-zero and
// denormals-are-zero, down, up and toward zero.
constexpr unsigned modes[] = {0x0000, 0x8040, 0x2000, 0x4000, 0x6000};

TEST(ExactRamp, EveryBitOfTheSerialAdditions) {
    RampMaker maker(20261231u);
    std::vector<float> serial(4096), exact(4096);
    const unsigned saved = _mm_getcsr();
    int64_t samples = 0;
    for (int32_t r = 0; r < 1100000; ++r) {
        const Ramp ramp = maker.make();
        const unsigned mode = modes[r % 5];
        _mm_setcsr((saved & ~0xE040u) | mode);
        float x = ramp.start;
        for (int32_t i = 0; i < ramp.length; ++i) {
            x += ramp.step;
            serial[size_t(i)] = x;
        }
        const float last = gmpi::rampSamples(exact.data(), ramp.length, ramp.start, ramp.step);
        _mm_setcsr(saved);
        samples += ramp.length;
        for (int32_t i = 0; i < ramp.length; ++i)
            if (bitsOfSample(serial[size_t(i)]) != bitsOfSample(exact[size_t(i)])) {
                FAIL() << "ramp " << r << " from " << std::hexfloat << ramp.start << " by "
                       << ramp.step << ", " << ramp.length << " samples, mode " << std::hex << mode
                       << ": sample " << std::dec << i << " is " << std::hexfloat
                       << exact[size_t(i)] << ", the additions give " << serial[size_t(i)];
            }
        ASSERT_EQ(bitsOfSample(x), bitsOfSample(last)) << "ramp " << r << ": the last x";
    }
    EXPECT_GT(samples, 100000000);
}

// A ramp written in stretches, as a module writes it block by block, its run carried from one
// stretch to the next, and the mode changing between stretches now and then (a run found under
// one mode must not go on under another): every bit of the additions under each stretch's mode.
TEST(ExactRamp, StretchByStretchUnderTheModeOfEach) {
    RampMaker maker(20270101u);
    std::mt19937 rng(7u);
    std::vector<float> serial(4096), exact(4096);
    const unsigned saved = _mm_getcsr();
    for (int32_t r = 0; r < 300000; ++r) {
        const Ramp ramp = maker.make();
        const bool modeChanges = r % 3 == 0;
        const unsigned first = modes[rng() % 5];
        float x = ramp.start;
        gmpi::ExactRamp stretches(ramp.start, ramp.step);
        for (int32_t done = 0; done < ramp.length;) {
            // Often a few samples, sometimes none, sometimes the rest.
            const int32_t left = ramp.length - done;
            const int32_t count =
                rng() % 8 == 0 ? left : int32_t(rng() % uint32_t(std::min(left, 70) + 1));
            _mm_setcsr((saved & ~0xE040u) | (modeChanges ? modes[rng() % 5] : first));
            for (int32_t i = done; i < done + count; ++i) {
                x += ramp.step;
                serial[size_t(i)] = x;
            }
            stretches.write(exact.data() + done, count);
            _mm_setcsr(saved);
            done += count;
        }
        for (int32_t i = 0; i < ramp.length; ++i)
            if (bitsOfSample(serial[size_t(i)]) != bitsOfSample(exact[size_t(i)])) {
                FAIL() << "ramp " << r << " from " << std::hexfloat << ramp.start << " by "
                       << ramp.step << ", " << ramp.length << " samples: sample " << std::dec << i
                       << " is " << std::hexfloat << exact[size_t(i)] << ", the additions give "
                       << serial[size_t(i)];
            }
        ASSERT_EQ(bitsOfSample(x), bitsOfSample(stretches.value())) << "ramp " << r;
    }
}

// Runs from a cache shared by every ramp, each ramp walked twice under two modes, so that the
// second walk finds the first one's entries (found under the other mode): runs and additions in
// turn must give every bit of the additions.
TEST(ExactRamp, CachedRunsUnderAnotherMode) {
    RampMaker maker(20270102u);
    gmpi::RunCache cache;
    std::vector<float> serial(4096), exact(4096);
    const unsigned saved = _mm_getcsr();
    for (int32_t r = 0; r < 300000; ++r) {
        const Ramp ramp = maker.make();
        for (const unsigned mode : {modes[r % 5], modes[(r + 1 + r / 5 % 4) % 5]}) {
            _mm_setcsr((saved & ~0xE040u) | mode);
            float x = ramp.start;
            for (int32_t i = 0; i < ramp.length; ++i) {
                x += ramp.step;
                serial[size_t(i)] = x;
            }
            float y = ramp.start;
            for (int32_t i = 0; i < ramp.length;) {
                const gmpi::ExactRun run = cache.from(y, ramp.step, ramp.length - i);
                for (int32_t k = 1; k <= run.steps; ++k)
                    exact[size_t(i + k - 1)] = gmpi::afterRun(y, {k, run.delta});
                y = gmpi::afterRun(y, run);
                i += run.steps;
                if (i < ramp.length) exact[size_t(i++)] = y += ramp.step;
            }
            _mm_setcsr(saved);
            for (int32_t i = 0; i < ramp.length; ++i)
                if (bitsOfSample(serial[size_t(i)]) != bitsOfSample(exact[size_t(i)])) {
                    FAIL() << "ramp " << r << " from " << std::hexfloat << ramp.start << " by "
                           << ramp.step << ", " << ramp.length << " samples, mode " << std::hex
                           << mode << ": sample " << std::dec << i << " is " << std::hexfloat
                           << exact[size_t(i)] << ", the additions give " << serial[size_t(i)];
                }
            ASSERT_EQ(bitsOfSample(x), bitsOfSample(y)) << "ramp " << r;
        }
    }
}

// Every stretch length from 1 to 40 after every offset from 0 to 40, by write and by writeTimes
// (the output apart from the factors and on them): the short stretches, the lanes' sixteens and
// the fours left after them, each from a run found by the stretches before, under a mode that
// changes between stretches now and then. Each ramp is aimed where a short stretch could go
// wrong: inside one binade for long, across an edge within a few samples, a tie, downward.
TEST(ExactRamp, EveryLengthAfterEveryOffset) {
    const float u1 = std::ldexp(1.0f, -23); // the spacing in [1, 2)
    const Ramp ramps[] = {
        {0.25f, 1.0f / 4800.0f, 0},  // an envelope's attack, one binade for a while
        {2.0f - 40 * u1, u1, 0},     // reaches 2 within the stretches
        {1.0f, 1.5f * u1, 0},        // a tie: rounds to even by turns
        {0.75f, -1.0f / 9600.0f, 0}, // a release, downward
        {0.5f + 3 * u1, -u1 / 4, 0}, // below half an ulp: holds
        {1e-3f, 3.0e-4f, 0},         // across a binade's edge every few samples
    };
    constexpr int32_t longest = 40, after = 24;
    std::vector<float> serial(2 * longest + after), exact(serial.size()), factors(serial.size());
    for (size_t i = 0; i < factors.size(); ++i)
        factors[i] = 0.25f + float(i % 7) * 0.375f;
    const unsigned saved = _mm_getcsr();
    enum Writer { Write, Times, TimesInPlace };
    int32_t walk = 0;
    for (const Ramp& ramp : ramps)
        for (const Writer writer : {Write, Times, TimesInPlace})
            for (int32_t offset = 0; offset <= longest; ++offset)
                for (int32_t length = 1; length <= longest; ++length, ++walk) {
                    const int32_t cuts[] = {0, offset, offset + length, offset + length + after};
                    gmpi::ExactRamp stretches(ramp.start, ramp.step);
                    float x = ramp.start;
                    for (int32_t s = 0; s < 3; ++s) {
                        const int32_t from = cuts[s], count = cuts[s + 1] - from;
                        // One walk in four with a mode of its own for each stretch.
                        const unsigned mode = modes[walk % 4 == 0 ? (walk + s) % 5 : walk % 5];
                        _mm_setcsr((saved & ~0xE040u) | mode);
                        for (int32_t i = from; i < from + count; ++i) {
                            x += ramp.step;
                            serial[size_t(i)] = writer == Write ? x : x * factors[size_t(i)];
                        }
                        float* out = exact.data() + from;
                        if (writer == Write) {
                            stretches.write(out, count);
                        } else if (writer == Times) {
                            stretches.writeTimes(factors.data() + from, out, count);
                        } else {
                            std::copy_n(factors.data() + from, count, out);
                            stretches.writeTimes(out, out, count);
                        }
                        _mm_setcsr(saved);
                    }
                    for (int32_t i = 0; i < cuts[3]; ++i)
                        ASSERT_EQ(bitsOfSample(serial[size_t(i)]), bitsOfSample(exact[size_t(i)]))
                            << "ramp from " << std::hexfloat << ramp.start << " by " << ramp.step
                            << std::dec << ", writer " << writer << ", " << length
                            << " samples after " << offset << ": sample " << i;
                    ASSERT_EQ(bitsOfSample(x), bitsOfSample(stretches.value()));
                }
}

// The cases a random table might miss, each where the run must end or hold.
TEST(ExactRamp, RunsEndAtEdgesAndTies) {
    struct Case {
        float before, step;
        int32_t steps; // the run after the step before -> before + step, of at most 100
    };
    const float u1 = std::ldexp(1.0f, -23); // the spacing in [1, 2)
    const Case table[] = {
        {1.0f, u1, 100},                // one ulp a step, far from the edge
        {2.0f - 4 * u1, u1, 2},         // the edge: 2 - 2u and 2 - u, not 2
        {1.0f + 3 * u1, -u1, 1},        // down to 1 + u, not 1 itself
        {1.0f, 1.5f * u1, 0},           // a tie rounds to even, by turns up and down
        {1.0f, 0.25f * u1, 100},        // below half an ulp: holds
        {1.0f, 0.0f, 100},              // no step
        {0.0f, 0.0f, 100},              // zero holds
        {0.0f, 1e-40f, 0},              // subnormals go by addition
        {-1.5f, -u1, 100},              // negative, away from zero
        {INFINITY, 1.0f, 100},          // infinity holds
        {NAN, 1.0f, 0},                 // NaN goes by addition
        {1.0f + 2 * u1, -3.0f * u1, 0}, // across the edge at once
    };
    for (const Case& c : table) {
        const float after = c.before + c.step;
        EXPECT_EQ(gmpi::exactRun(c.before, after, c.step, 100).steps, c.steps)
            << std::hexfloat << c.before << " by " << c.step;
    }
}

} // namespace
