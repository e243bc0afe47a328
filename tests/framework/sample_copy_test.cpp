// The block copy against the copy one sample at a time: every length of a short range, the
// output at each place against the 16-byte boundaries and the input at each place apart from
// it, and the output on the input. Nothing outside the range may change.
#include "mp_samples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace {

constexpr float guard = -7.5f;

TEST(SampleCopy, EveryShortLengthAtEveryAlignment) {
    alignas(16) float in[96], out[96];
    for (int32_t i = 0; i < 96; ++i)
        in[i] = float(i) + 0.25f;
    for (int32_t count = 0; count <= 48; ++count)
        for (int32_t outAt = 0; outAt < 4; ++outAt)
            for (int32_t inAt = 0; inAt < 4; ++inAt) {
                SCOPED_TRACE(testing::Message() << "count " << count << ", output at " << outAt
                                                << ", input at " << inAt);
                std::fill(std::begin(out), std::end(out), guard);
                gmpi::copySamples(in + inAt, out + 8 + outAt, count);
                for (int32_t i = 0; i < 96; ++i) {
                    const int32_t k = i - 8 - outAt;
                    ASSERT_EQ(out[i], k >= 0 && k < count ? in[inAt + k] : guard) << "at " << i;
                }
            }
}

TEST(SampleCopy, OnItselfChangesNothing) {
    alignas(16) float samples[64];
    for (int32_t count = 0; count <= 40; ++count) {
        for (int32_t i = 0; i < 64; ++i)
            samples[i] = float(i) * 0.5f;
        gmpi::copySamples(samples + 3, samples + 3, count);
        for (int32_t i = 0; i < 64; ++i)
            ASSERT_EQ(samples[i], float(i) * 0.5f) << "count " << count << ", at " << i;
    }
}

} // namespace
