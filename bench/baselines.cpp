/*
 * Gives the benchmark plain loops, each run on the case's own buffers, whose cost is the yardstick
 * for module figures. The constructor fills the input and the gain table once, prepare rewinds the
 * ramp, and run picks one loop by kind. The ramp kinds carry their value from run to run, while
 * the others repeat identical work.
 */
#include "baselines.h"

#include <emmintrin.h>

namespace mpbench {
namespace {

// Out of line, so that each is the loop it names and nothing is folded into the caller.
#define MP_BASELINE __attribute__((noinline))

MP_BASELINE void fill(float* out, int32_t n, float c) {
    for (int32_t i = 0; i < n; ++i)
        out[i] = c;
}

MP_BASELINE void copy(const float* in, float* out, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        out[i] = in[i];
}

MP_BASELINE __attribute__((optimize("no-tree-vectorize"))) void
tableMultiply(const float* table, int32_t k, const float* in, float* out, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        out[i] = table[k--] * in[i];
}

// Walks the table downwards while the output goes up: with n = 64 and k = 67 the first load takes
// table[64..67] and the last table[4..7]. Both in and out must be aligned to 16 bytes, and a
// remainder of n below four samples is not written.
MP_BASELINE void tableMultiplySse2(const float* table, int32_t k, const float* in, float* out,
                                   int32_t n) {
    for (int32_t i = 0; i + 4 <= n; i += 4, k -= 4) {
        // The shuffle reverses the four lanes, so that table[k] meets in[i] and table[k - 3] meets
        // in[i + 3].
        const __m128 gains = _mm_shuffle_ps(_mm_loadu_ps(table + k - 3),
                                            _mm_loadu_ps(table + k - 3), _MM_SHUFFLE(0, 1, 2, 3));
        _mm_store_ps(out + i, _mm_mul_ps(gains, _mm_load_ps(in + i)));
    }
}

MP_BASELINE float ramp(float x, float inc, float* out, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        x += inc;
        out[i] = x;
    }
    return x;
}

MP_BASELINE float rampTimesInput(float x, float inc, const float* in, float* out, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        x += inc;
        out[i] = x * in[i];
    }
    return x;
}

// The asm counts as reading and writing memory, which keeps the compiler from dropping the call as
// having no effect.
MP_BASELINE void nothing(float* out) {
    asm volatile("" : : "r"(out) : "memory");
}

} // namespace

Baseline::Baseline(int32_t blockLength, Kind kind)
    : blockLength(blockLength), kind(kind), in(blockLength), out(blockLength),
      table(blockLength + 4) {
    for (int32_t i = 0; i < blockLength; ++i)
        in[i] = 0.25f + float(i % 89) / 89.0f;
    for (int32_t i = 0; i < blockLength + 4; ++i)
        table[i] = float(i) / float(blockLength + 4);
}

void Baseline::prepare() {
    x = 0.0f;
}

void Baseline::run() {
    const int32_t top = blockLength + 3;
    switch (kind) {
    case Fill:
        fill(out.data(), blockLength, 0.56f);
        break;
    case Copy:
        copy(in.data(), out.data(), blockLength);
        break;
    case TableMultiply:
        tableMultiply(table.data(), top, in.data(), out.data(), blockLength);
        break;
    case TableMultiplySse2:
        tableMultiplySse2(table.data(), top, in.data(), out.data(), blockLength);
        break;
    case Ramp:
        x = ramp(x, 1.0e-7f, out.data(), blockLength);
        break;
    case RampTimesInput:
        x = rampTimesInput(x, 1.0e-7f, in.data(), out.data(), blockLength);
        break;
    case Call:
        nothing(out.data());
        break;
    }
}

} // namespace mpbench
