// Each audio module under a random scenario of tame values (finite, within the described
// ranges, at a positive sample rate) drawn by a seeded generator, checked from outside block by
// block with the fuzz targets' harness: every host call inside its block, sleep only when
// honest, no allocation while processing, finite outputs, and each module's own promise (the
// ADSR never beyond its targets times the overall level, Gatespan only 0.0 or 1.0, Bivox always
// one of its steps' values, Hushgate never louder than its input). The bits of every output
// are hashed, and the hashes are the same on every platform. A long run (label long) takes
// LONG_RUN_SAMPLES samples, 10^8, of the scenario of the module LONG_RUN_LIBRARY that has a
// long hash.
#include "audio_harness.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace {

constexpr int64_t shortRun = int64_t(1) << 18;
constexpr int64_t longRun = 100000000;

struct Scenario {
    const char* library;
    const mpfuzz::AudioModuleShape& (*shape)();
    uint64_t seed;
    // The output hashes of the short and the long run; 0: no long run.
    uint64_t shortHash, longHash;
};

const Scenario scenarios[] = {
    {"Fourstage", mpfuzz::fourstageShape, 1, 0x503fae428e8f6311ULL, 0x5f073bc461e290e0ULL},
    {"Fourstage", mpfuzz::fourstageShape, 2, 0xab08b6a740e98b54ULL, 0},
    {"Gatespan", mpfuzz::gatespanShape, 9, 0x1c551b26af2c4fcULL, 0x42fe7fb1ce53f218ULL},
    {"Gatespan", mpfuzz::gatespanShape, 4, 0x9a7e2bfb4b853e6cULL, 0},
    {"Bivox", mpfuzz::bivoxShape, 5, 0xbcf3191bd2bef9e5ULL, 0x6eb447129cd3c108ULL},
    {"Bivox", mpfuzz::bivoxShape, 6, 0x9149fb7095497bdeULL, 0},
    {"Hushgate", mpfuzz::hushgateShape, 11, 0x8a35ae7052b901a0ULL, 0xb50568ec9d67f822ULL},
    {"Hushgate", mpfuzz::hushgateShape, 8, 0xb2b16c15cdfcecfeULL, 0},
};

// FNV-1a over the bits of every processed output sample, pin by pin as they come.
struct OutputHash {
    uint64_t value = 0xCBF29CE484222325ULL;
    void add(int32_t pinId, const float* samples, int32_t count) {
        mix(uint32_t(pinId));
        for (int32_t s = 0; s < count; ++s) {
            uint32_t bits;
            std::memcpy(&bits, &samples[s], 4);
            mix(bits);
        }
    }
    void mix(uint32_t word) {
        for (int i = 0; i < 4; ++i) {
            value ^= (word >> (8 * i)) & 0xFF;
            value *= 0x100000001B3ULL;
        }
    }
};

int64_t samplesPerRun() {
    const char* given = std::getenv("LONG_RUN_SAMPLES");
    return given ? std::atoll(given) : shortRun;
}

TEST(LongRun, EachModuleUnderARandomScenario) {
    const int64_t samples = samplesPerRun();
    const char* only = std::getenv("LONG_RUN_LIBRARY");
    for (const Scenario& s : scenarios) {
        if (only && (only != std::string(s.library) || s.longHash == 0)) continue;
        SCOPED_TRACE(std::string(s.library) + ", seed " + std::to_string(s.seed));
        mpfuzz::RandomChoices choices(s.seed);
        const mptest::AllocationCounter counter;
        OutputHash hash;
        mpfuzz::RunOptions options;
        options.alwaysTame = true;
        options.maxBlocks = INT64_MAX;
        options.maxSamples = samples;
        options.allocations = [&counter] { return counter.count(); };
        options.outputSeen = [&hash](int32_t pin, const float* out, int32_t count) {
            hash.add(pin, out, count);
        };
        EXPECT_EQ(mpfuzz::runAudioModule(s.shape(), *mptest::watchedLibrary(s.library).factory,
                                         choices, options),
                  "");
        const uint64_t expected = samples == shortRun  ? s.shortHash
                                  : samples == longRun ? s.longHash
                                                       : hash.value;
        EXPECT_EQ(hash.value, expected) << std::hex << "0x" << hash.value;
    }
}

} // namespace
