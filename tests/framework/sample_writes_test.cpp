// The block copy and fill against the same one sample at a time: every length of a short range
// and lengths of long ones, the output at each place against the 16-byte boundaries and the
// input at each place apart from it, and the output on the input. Nothing outside the range may
// change, and a fill writes every bit of its value.
#include "mp_samples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

namespace {

constexpr float guard = -7.5f;

// The buffers are 16-byte aligned; the output starts 8 samples in, so that a store before it
// shows.
constexpr int32_t capacity = 1100;

void expectCopiedAtEveryAlignment(int32_t count) {
    alignas(16) static float in[capacity], out[capacity];
    for (int32_t i = 0; i < capacity; ++i)
        in[i] = float(i) + 0.25f;
    for (int32_t outAt = 0; outAt < 4; ++outAt)
        for (int32_t inAt = 0; inAt < 4; ++inAt) {
            SCOPED_TRACE(testing::Message()
                         << "count " << count << ", output at " << outAt << ", input at " << inAt);
            std::fill(std::begin(out), std::end(out), guard);
            gmpi::copySamples(in + inAt, out + 8 + outAt, count);
            for (int32_t i = 0; i < capacity; ++i) {
                const int32_t k = i - 8 - outAt;
                ASSERT_EQ(out[i], k >= 0 && k < count ? in[inAt + k] : guard) << "at " << i;
            }
        }
}

// Values whose bits an arithmetic path would change: -0, a NaN with a payload, a subnormal.
void expectFilledAtEveryAlignment(int32_t count) {
    alignas(16) static float out[capacity];
    const uint32_t guardBits = gmpi::bitsOfSample(guard);
    for (const uint32_t bits : {0x80000000u, 0x7fa00001u, 0x00000001u, 0x3f800000u})
        for (int32_t outAt = 0; outAt < 4; ++outAt) {
            SCOPED_TRACE(testing::Message() << "count " << count << ", output at " << outAt
                                            << ", bits " << std::hex << bits);
            std::fill(std::begin(out), std::end(out), guard);
            gmpi::fillSamples(out + 8 + outAt, count, gmpi::sampleOfBits(bits));
            for (int32_t i = 0; i < capacity; ++i) {
                const int32_t k = i - 8 - outAt;
                ASSERT_EQ(gmpi::bitsOfSample(out[i]), k >= 0 && k < count ? bits : guardBits)
                    << "at " << i;
            }
        }
}

TEST(SampleWrites, EveryShortLengthAtEveryAlignment) {
    for (int32_t count = 0; count <= 48; ++count) {
        expectCopiedAtEveryAlignment(count);
        expectFilledAtEveryAlignment(count);
    }
}

// Beyond 256 samples the stores are aligned to the output's boundaries: lengths on each side of
// it and of each multiple of four.
TEST(SampleWrites, LongLengthsAtEveryAlignment) {
    for (int32_t count : {252, 253, 254, 255, 256, 257, 258, 259, 260, 261, 262, 263, 264, 1031}) {
        expectCopiedAtEveryAlignment(count);
        expectFilledAtEveryAlignment(count);
    }
}

TEST(SampleCopy, OnItselfChangesNothing) {
    alignas(16) float samples[400];
    std::vector<int32_t> counts{256, 257, 261, 390}; // and every one up to 40
    for (int32_t count = 0; count <= 40; ++count)
        counts.push_back(count);
    for (int32_t count : counts) {
        for (int32_t i = 0; i < 400; ++i)
            samples[i] = float(i) * 0.5f;
        gmpi::copySamples(samples + 3, samples + 3, count);
        for (int32_t i = 0; i < 400; ++i)
            ASSERT_EQ(samples[i], float(i) * 0.5f) << "count " << count << ", at " << i;
    }
}

} // namespace
