// Block helpers for modules that look at or write whole stretches of samples: ramps by exact
// integer steps, constant fills (a ramp of step 0), copies and products, and sample tests four and
// sixteen at a time as bit masks (bit k for the stretch's sample k).
#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace gmpi {

// A sample's bit pattern, and the sample of a bit pattern.
inline uint32_t bitsOfSample(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}
inline float sampleOfBits(uint32_t bits) {
    float x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// What follows one step x -> x + step of a serial single-precision ramp: the next `steps`
// values' bit patterns are the last one's plus 1, 2, ... times delta.
struct ExactRun {
    int32_t steps;
    int32_t delta;
};

// Within one binade (the floats of one sign and exponent, spaced u apart) x + step rounds to
// x + d for one d, a multiple of u, whatever x is, so the values' bit patterns step by one
// constant integer while they stay strictly inside it; unless step is an odd multiple of u / 2,
// a tie that rounds to the even neighbour and so by turns up and down. The step just taken, from
// `before` to `after`, gives d in any rounding mode, with flush-to-zero or not. At a binade's
// edge, zero, subnormals, infinities, NaN and at a tie the run is empty: the serial addition
// takes the next step. A step that changes nothing (x + 0, a step far below u) holds at once.
// At most limit steps.
inline ExactRun exactRun(float before, float after, float step, int32_t limit) {
    const uint32_t a = bitsOfSample(before), b = bitsOfSample(after);
    const uint32_t exponent = (b >> 23) & 0xFF;
    const bool nan = exponent == 0xFF && (b & 0x7FFFFF) != 0;
    if (a == b && !nan) return {limit, 0};
    if ((a ^ b) >> 23 != 0 || exponent == 0 || exponent == 0xFF || (b & 0x7FFFFF) == 0)
        return {0, 0};
    // A tie: the step's lowest set bit is u / 2, 2^(exponent - 151).
    const uint32_t s = bitsOfSample(step);
    const uint32_t stepExponent = (s >> 23) & 0xFF;
    const uint32_t significand = (s & 0x7FFFFF) | (stepExponent != 0 ? 0x800000u : 0u);
    if (significand != 0 &&
        std::max(stepExponent, 1u) + uint32_t(__builtin_ctz(significand)) + 1 == exponent)
        return {0, 0};
    const int32_t delta = int32_t(b - a);
    // The patterns strictly inside the binade: its sign and exponent, a significand above 0.
    const int64_t lowest = int64_t(b & ~0x7FFFFFu) + 1, highest = int64_t(b | 0x7FFFFFu);
    const int64_t last = int64_t(b) + int64_t(delta) * limit;
    if (last >= lowest && last <= highest) return {limit, delta};
    // Both below 2^24: the division in 32 bits.
    const uint32_t room = uint32_t(delta > 0 ? highest - b : int64_t(b) - lowest);
    return {int32_t(room / uint32_t(delta > 0 ? delta : -delta)), delta};
}

// The runs of x += step found before, binade by binade, so that a ramp crossing many binades
// again and again (a phase that wraps) finds each run from any x at once: the delta, and the
// steps left to the binade's edge by a multiply in place of a division. An entry holds for the
// step it was found with, and for the rounding mode: the addition of the first step, which
// goes on beside the multiply, must give its delta, or the run is found again.
class RunCache {
public:
    // The steps x + step, x + 2 × step, ... that stay strictly inside x's binade, at most
    // limit: {0, 0} where the addition must take the next step; a step that changes nothing
    // holds at once.
    ExactRun from(float x, float step, int32_t limit) {
        const uint32_t bits = bitsOfSample(x), index = bits >> 23;
        // A rising ramp goes on in the binade after the last one looked at: that entry is read
        // before x is there, off the path of the additions.
        const uint32_t guess = (last + 1) & 511;
        // Hidden from the compiler, which would otherwise address it by x's index once it
        // knows the two equal.
        Entry* guessed = &entries[guess];
        asm("" : "+r"(guessed));
        last = index;
        if (__builtin_expect(index == guess, 1)) return runFrom(*guessed, x, step, limit);
        return runFrom(entries[index], x, step, limit);
    }

private:
    struct Entry {
        Entry() = default;
        // floor(n / d) = (n × magic) >> shift for every n below 2^24, with d = |delta| below
        // 2^l and magic = ceil(2^(24 + l) / d) (Granlund and Montgomery).
        Entry(uint32_t step, int32_t delta) : step(step), delta(delta) {
            const uint32_t d = uint32_t(delta > 0 ? delta : -delta);
            const uint32_t l = d > 1 ? 32 - uint32_t(__builtin_clz(d - 1)) : 0;
            shift = 24 + l;
            magic = uint32_t(((uint64_t(1) << shift) + d - 1) / d);
        }
        uint32_t step = 0; // the step's bits
        int32_t delta = 0; // 0 for no entry
        uint32_t magic = 0;
        uint32_t shift = 0;
    };
    ExactRun runFrom(Entry& entry, float x, float step, int32_t limit) {
        const uint32_t bits = bitsOfSample(x);
        if (entry.step == bitsOfSample(step) && entry.delta != 0) {
            // The room to the edge in steps: up to the last significand, or down to the first
            // above 0.
            const int32_t significand = int32_t(bits & 0x7FFFFF);
            const int32_t room = entry.delta > 0 ? 0x7FFFFF - significand : significand - 1;
            const int32_t steps =
                room > 0 ? int32_t((uint64_t(uint32_t(room)) * entry.magic) >> entry.shift) : 0;
            if (steps == 0) return {0, 0};
            if (bitsOfSample(x + step) == bits + uint32_t(entry.delta))
                return {std::min(steps, limit), entry.delta};
        }
        const float next = x + step;
        const ExactRun run = exactRun(x, next, step, std::numeric_limits<int32_t>::max());
        if (run.delta == 0) return {run.steps == 0 ? 0 : limit, 0};
        entry = Entry(bitsOfSample(step), run.delta);
        return {int32_t(std::min(int64_t(run.steps) + 1, int64_t(limit))), run.delta};
    }

    Entry entries[512]; // by sign and exponent
    uint32_t last = 0;  // the index of the binade looked at last
};

// The value run.steps steps after `after`.
inline float afterRun(float after, ExactRun run) {
    return sampleOfBits(bitsOfSample(after) + uint32_t(run.steps) * uint32_t(run.delta));
}

// Stores first at out + k and each next four patterns (four added to each lane) while four
// more samples fit before count: sixteen samples a loop in four independent lanes of adds, so
// that the stores set the pace.
inline void writePatterns(float* out, int32_t k, int32_t count, __m128i first, __m128i four) {
    const auto store = [out](int32_t at, __m128i patterns) {
        _mm_storeu_ps(out + at, _mm_castsi128_ps(patterns));
    };
    if (k + 16 <= count) {
        const __m128i eight = _mm_add_epi32(four, four);
        const __m128i sixteen = _mm_add_epi32(eight, eight);
        __m128i second = _mm_add_epi32(first, four);
        __m128i third = _mm_add_epi32(first, eight);
        __m128i fourth = _mm_add_epi32(second, eight);
        for (; k + 16 <= count; k += 16) {
            store(k, first);
            store(k + 4, second);
            store(k + 8, third);
            store(k + 12, fourth);
            first = _mm_add_epi32(first, sixteen);
            second = _mm_add_epi32(second, sixteen);
            third = _mm_add_epi32(third, sixteen);
            fourth = _mm_add_epi32(fourth, sixteen);
        }
    }
    for (; k + 4 <= count; k += 4) {
        store(k, first);
        first = _mm_add_epi32(first, four);
    }
}

// out[k] = the pattern of from plus (k + 1) × delta for k < count. Four at a time, the last four
// ending at count; in a long stretch the first four unaligned and the ones between on the
// output's 16-byte boundaries. Nothing is read, so the order of the overlapping stores is free.
inline void writeSteps(float* out, int32_t count, float from, int32_t delta) {
    const int32_t base = int32_t(bitsOfSample(from));
    if (count < 4) {
        for (int32_t k = 0; k < count; ++k)
            out[k] = sampleOfBits(uint32_t(base + (k + 1) * delta));
        return;
    }
    const __m128i offsets = _mm_setr_epi32(delta, 2 * delta, 3 * delta, 4 * delta);
    const auto fourFrom = [&](int32_t k) {
        return _mm_add_epi32(_mm_set1_epi32(base + k * delta), offsets);
    };
    const auto store = [out](int32_t k, __m128i patterns) {
        _mm_storeu_ps(out + k, _mm_castsi128_ps(patterns));
    };
    const __m128i four = _mm_set1_epi32(4 * delta);
    store(count - 4, fourFrom(count - 4));
    // A short stretch is over before aligning would pay.
    if (count < 32) {
        __m128i patterns = fourFrom(0);
        for (int32_t k = 0; k < count - 4; k += 4) {
            store(k, patterns);
            patterns = _mm_add_epi32(patterns, four);
        }
        return;
    }
    store(0, fourFrom(0));
    const int32_t k = int32_t((16 - (reinterpret_cast<uintptr_t>(out) & 15)) & 15) / 4;
    writePatterns(out, k, count, fourFrom(k), four);
}

// out[k] to out[k + 3] = fours(k), for the k of a stretch of count >= 4 samples: four at a time
// below sixteen samples, else sixteen; the last step ends at count, over samples written
// already. A long stretch has its stores on the output's 16-byte boundaries after the first
// four; up to 256 samples aligning costs more than it saves. fours(k) depends on k alone, so
// the stores that overlap write the same.
template <typename Fours> inline void writeFours(float* out, int32_t count, Fours fours) {
    const auto put = [&](int32_t k) { _mm_storeu_ps(out + k, fours(k)); };
    if (count < 16) {
        for (int32_t k = 0; k < count - 4; k += 4)
            put(k);
        put(count - 4);
        return;
    }
    const auto sixteen = [&](int32_t at) {
        put(at);
        put(at + 4);
        put(at + 8);
        put(at + 12);
    };
    int32_t k = 0;
    if (count > 256) {
        put(0);
        k = int32_t((16 - (reinterpret_cast<uintptr_t>(out) & 15)) & 15) / 4;
    }
    for (; k < count - 16; k += 16)
        sixteen(k);
    sixteen(count - 16);
}

// out[i] = in[i] for i < count, the output on the input or apart from it.
inline void copySamples(const float* in, float* out, int32_t count) {
    if (count < 4) {
        for (int32_t k = 0; k < count; ++k)
            out[k] = in[k];
        return;
    }
    writeFours(out, count, [in](int32_t k) { return _mm_loadu_ps(in + k); });
}

// out[i] = a[i] * b[i] for i < count, four at a time; the output may lie on an input.
inline void multiplySamples(const float* a, const float* b, float* out, int32_t count) {
    int32_t k = 0;
    for (; k + 4 <= count; k += 4)
        _mm_storeu_ps(out + k, _mm_mul_ps(_mm_loadu_ps(a + k), _mm_loadu_ps(b + k)));
    for (; k < count; ++k)
        out[k] = a[k] * b[k];
}

// out[i] = value for i < count, every bit of it.
inline void fillSamples(float* out, int32_t count, float value) {
    if (count < 4) {
        for (int32_t k = 0; k < count; ++k)
            out[k] = value;
        return;
    }
    const __m128 four = _mm_set1_ps(value);
    writeFours(out, count, [four](int32_t) { return four; });
}

// The last value of a ramp written, and what is left of its last run.
struct RampEnd {
    float x;
    ExactRun left;
};

// out[i] = x += step for i < count, every bit that of the serial single-precision additions:
// they take the steps that cross a binade's edge, integer steps of the bit pattern the runs
// between. The last run is found only as far as count unless toTheEdge. Always inline, so that
// each use has its own loop with toTheEdge known.
__attribute__((always_inline)) inline RampEnd rampRuns(float* out, int32_t count, float x,
                                                       float step, bool toTheEdge) {
    ExactRun left{0, 0};
    for (int32_t i = 0; i < count;) {
        const float next = x + step;
        out[i++] = next;
        left = exactRun(x, next, step, toTheEdge ? std::numeric_limits<int32_t>::max() : count - i);
        const ExactRun part{std::min(left.steps, count - i), left.delta};
        writeSteps(out + i, part.steps, next, part.delta);
        i += part.steps;
        x = afterRun(next, part);
        left.steps -= part.steps;
    }
    return {x, left};
}

// out[i] = x += step for i < count, every bit that of the serial single-precision additions;
// returns the last x.
inline float rampSamples(float* out, int32_t count, float x, float step) {
    return rampRuns(out, count, x, step, false).x;
}

// The serial ramp written a stretch at a time, as rampSamples writes it. The run under way
// carries over to the next stretch, with the patterns of its next four values, so that a
// stretch inside one binade begins without finding it again or setting up its lanes. Its delta
// holds for the rounding and flush-to-zero mode it was found under: each stretch takes a step of
// the run by addition under the mode of the moment too, and a run whose delta that does not
// give ends there. (Reading the mode instead costs more than the rest of a short stretch.)
class ExactRamp {
public:
    ExactRamp() : ExactRamp(0.0f, 0.0f) {}
    ExactRamp(float start, float step) : step(step) { carryFrom(start); }

    // The last value written, the start before any.
    float value() const { return sampleOfBits(uint32_t(next[0] - run.delta)); }
    // out[i] = x += step for i < count. Mostly the stretch is whole sixteens inside the run
    // under way, as a host's blocks are: that alone inline, a check of the count and of the
    // mode before the stores.
    __attribute__((always_inline)) void write(float* out, int32_t count) {
        if (__builtin_expect((count & 15) == 0 && inRun(count), 1)) {
            return putSixteensOn(count, StoreTo{out});
        }
        writeOther(out, count);
    }
    // out[i] = (x += step) × factors[i] for i < count; the output may lie on the factors.
    // Inline as write is, so that the caller's range does not add a call of its own.
    __attribute__((always_inline)) void writeTimes(const float* factors, float* out,
                                                   int32_t count) {
        if (__builtin_expect((count & 15) == 0 && inRun(count), 1)) {
            return putSixteensOn(count, TimesInto{factors, out});
        }
        writeTimesOther(factors, out, count);
    }

private:
    // The four lanes of patterns, sixteen values from first's on.
    struct Lanes {
        __m128i first, second, third, fourth;
    };
    // The run under way holds count samples, under the mode of the moment: the step from the
    // next value, which lies in the run, gives the one after it (within a binade every mode
    // steps by one delta).
    bool inRun(int32_t count) const {
        return run.steps >= count &&
               bitsOfSample(sampleOfBits(uint32_t(next[0])) + step) == uint32_t(next[1]);
    }
    __m128i nextAt(int32_t k) const {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(next + k));
    }
    __m128i ahead(int32_t k) const {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(stepsAhead + k));
    }
    // The patterns of the four values after the one k steps on.
    __m128i patternsAt(int32_t k) const {
        return _mm_add_epi32(nextAt(0), _mm_set1_epi32(k * run.delta));
    }
    // The patterns the run writes, by put(k, the four from k) for each sixteen below count,
    // from the patterns carried and without aligning the stores: a stretch is mostly one
    // block, where the set-up would weigh most. Four independent lanes of adds, so that the
    // stores set the pace. Returns the lanes where the sixteens end. Always inline, so that
    // each writer's loop holds its own put.
    template <typename Put>
    __attribute__((always_inline)) Lanes putSixteens(int32_t count, Put put) const {
        const __m128i first = nextAt(0), sixteen = ahead(12);
        Lanes lanes{first, _mm_add_epi32(first, ahead(0)), _mm_add_epi32(first, ahead(4)),
                    _mm_add_epi32(first, ahead(8))};
        // Counted from below up to 0, from where the sixteens end, so that the index's add is
        // the loop's test.
        const ptrdiff_t end = count & ~15;
        for (ptrdiff_t at = -end; at != 0; at += 16) {
            put(end + at, lanes.first);
            put(end + at + 4, lanes.second);
            put(end + at + 8, lanes.third);
            put(end + at + 12, lanes.fourth);
            lanes.first = _mm_add_epi32(lanes.first, sixteen);
            lanes.second = _mm_add_epi32(lanes.second, sixteen);
            lanes.third = _mm_add_epi32(lanes.third, sixteen);
            lanes.fourth = _mm_add_epi32(lanes.fourth, sixteen);
        }
        return lanes;
    }
    // putSixteens of a stretch of whole sixteens, and the run carried on past it. The patterns
    // carried are worked out from the first ones before the loop, apart from its lanes, so that
    // the next stretch need not wait for them; and with the steps left, apart from the stores,
    // which may alias them.
    template <typename Put>
    __attribute__((always_inline)) void putSixteensOn(int32_t count, Put put) {
        const __m128i after = _mm_add_epi32(nextAt(0), _mm_set1_epi32(count * run.delta));
        const int32_t left = run.steps - count;
        putSixteens(count, put);
        carry(after);
        run.steps = left;
    }
    // putSixteens, then the whole fours left from its lanes. Returns the samples put.
    template <typename Put>
    __attribute__((always_inline)) int32_t putInRun(int32_t count, Put put) const {
        const Lanes lanes = putSixteens(count, put);
        const int32_t k = count & ~15;
        if (k + 4 > count) return k;
        put(k, lanes.first);
        if (k + 8 > count) return k + 4;
        put(k + 4, lanes.second);
        if (k + 12 > count) return k + 8;
        put(k + 8, lanes.third);
        return k + 12;
    }
    // put(k, patterns) of write: the four samples from out + k.
    struct StoreTo {
        float* out;
        void operator()(ptrdiff_t k, __m128i patterns) const {
            _mm_storeu_ps(out + k, _mm_castsi128_ps(patterns));
        }
    };
    // put(k, patterns) of writeTimes: the four samples from out + k, times the factors there.
    struct TimesInto {
        const float* factors;
        float* out;
        void operator()(ptrdiff_t k, __m128i patterns) const {
            _mm_storeu_ps(out + k,
                          _mm_mul_ps(_mm_castsi128_ps(patterns), _mm_loadu_ps(factors + k)));
        }
    };
    // writeTimes of any other stretch: within the run, its fours, the last few one by one.
    __attribute__((noinline)) void writeTimesOther(const float* factors, float* out,
                                                   int32_t count) {
        if (count < 4 || !inRun(count)) return writeTimesAcross(factors, out, count);
        int32_t k = putInRun(count, TimesInto{factors, out});
        for (; k < count; ++k)
            out[k] = afterRun(value(), {k + 1, run.delta}) * factors[k];
        moveOn(count);
    }
    // write of any other stretch: within the run, its fours, the last few by one store that
    // ends at count, over some written already.
    __attribute__((noinline)) void writeOther(float* out, int32_t count) {
        if (count < 16) return writeShort(out, count);
        if (!inRun(count)) return writeAcross(out, count);
        const StoreTo store{out};
        if (putInRun(count, store) < count) store(count - 4, patternsAt(count - 4));
        moveOn(count);
    }
    // write of a stretch shorter than the lanes' sixteen, as between events a few samples
    // apart: within the run, its fours, the last ending at count, without the lanes' set-up or
    // the alignment of their loop on the way. Apart, so that neither weighs on the other.
    __attribute__((noinline)) void writeShort(float* out, int32_t count) {
        if (count < 4 || !inRun(count)) return writeAcross(out, count);
        const StoreTo store{out};
        for (int32_t k = 0; k + 4 < count; k += 4)
            store(k, patternsAt(k));
        store(count - 4, patternsAt(count - 4));
        moveOn(count);
    }
    // The patterns of the next four values.
    void carry(__m128i patterns) { _mm_storeu_si128(reinterpret_cast<__m128i*>(next), patterns); }
    // count steps on within the run.
    void moveOn(int32_t count) {
        carry(_mm_add_epi32(nextAt(0), _mm_set1_epi32(count * run.delta)));
        run.steps -= count;
    }
    // The patterns after x by the run's delta, and the lanes' steps.
    void carryFrom(float x) {
        for (int32_t k = 0; k < 4; ++k)
            next[k] = int32_t(bitsOfSample(x) + uint32_t((k + 1) * run.delta));
        for (int32_t k = 0; k < 16; ++k)
            stepsAhead[k] = (k / 4 + 1) * 4 * run.delta;
    }
    // writeTimes across runs: the ramp a stretch at a time into a buffer of its own, then times
    // the factors, which the output may lie on.
    __attribute__((noinline)) void writeTimesAcross(const float* factors, float* out,
                                                    int32_t count) {
        constexpr int32_t stretch = 512;
        float levels[stretch];
        for (int32_t done = 0; done < count; done += stretch) {
            const int32_t m = std::min(stretch, count - done);
            write(levels, m);
            multiplySamples(levels, factors + done, out + done, m);
        }
    }
    // write where the run may end within the stretch, or the mode has changed, or the stretch
    // is shorter than four.
    __attribute__((noinline)) void writeAcross(float* out, int32_t count) {
        float x = value();
        if (run.steps > 0 && bitsOfSample(x + step) != bitsOfSample(x) + uint32_t(run.delta))
            run.steps = 0;
        const ExactRun part{std::min(run.steps, count), run.delta};
        writeSteps(out, part.steps, x, part.delta);
        if (part.steps == count) return moveOn(count);
        x = afterRun(x, part);
        const RampEnd end = rampRuns(out + part.steps, count - part.steps, x, step, true);
        run = end.left;
        carryFrom(end.x);
    }

    float step = 0.0f;
    ExactRun run{0, 0}; // the steps left in the binade at delta each
    // The patterns of the four values after the last one written, by run.delta each, and 4, 8,
    // 12 and 16 times run.delta in each lane. Not over-aligned: a 32-bit host's stack need not
    // keep more than 4-byte boundaries.
    int32_t next[4] = {};
    int32_t stepsAhead[16] = {};
};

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
