// Block helpers for modules that look at or write whole stretches of samples: constant fills,
// and sample tests four and sixteen at a time as bit masks (bit k for the stretch's sample k).
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace gmpi {

// out[i] = value for i < count: four at a time with unaligned stores, the last four ending at
// count over the ones before, so that no sample of a stretch of four or more is written alone.
inline void fillSamples(float* out, int32_t count, float value) {
    if (count < 4) {
        for (int32_t i = 0; i < count; ++i)
            out[i] = value;
        return;
    }
    const __m128 four = _mm_set1_ps(value);
    for (int32_t i = 0; i < count - 4; i += 4)
        _mm_storeu_ps(out + i, four);
    _mm_storeu_ps(out + count - 4, four);
}

// Bit k set where lane k % 4 of test k / 4 is set: four tests of four samples as 16 bits.
inline int bitsOf(__m128 a, __m128 b, __m128 c, __m128 d) {
    const auto lanes = [](__m128 test) { return _mm_castps_si128(test); };
    return _mm_movemask_epi8(
        _mm_packs_epi16(_mm_packs_epi32(lanes(a), lanes(b)), _mm_packs_epi32(lanes(c), lanes(d))));
}

// Lanes set where a sample is above 0; a NaN is not.
inline __m128 aboveZero(const float* samples) {
    return _mm_cmpgt_ps(_mm_loadu_ps(samples), _mm_setzero_ps());
}

// Bit k set where samples[k] > 0, for k < 4 and k < 16.
inline int highBits4(const float* samples) {
    return _mm_movemask_ps(aboveZero(samples));
}
inline int highBits16(const float* samples) {
    return bitsOf(aboveZero(samples), aboveZero(samples + 4), aboveZero(samples + 8),
                  aboveZero(samples + 12));
}

} // namespace gmpi
