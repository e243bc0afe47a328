#include "gatespan.h"

#include "factory.h"
#include "mp_samples.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

// Rounding an overlong time to single precision gives infinity, which the length then catches.
static_assert(std::numeric_limits<float>::is_iec559, "IEEE 754 single precision");

namespace {

// T(v) = 10^(v * 10.0 * 0.4 - 3.0) s, the exponent formed in double from the single-precision
// constants and not rounded before the power.
double timeOf(float value) {
    return std::pow(10.0, double(value) * 10.0 * double(0.4f) - 3.0);
}

// out[0] to out[15] = the lanes of four.
inline void store16(float* out, __m128 four) {
    _mm_storeu_ps(out, four);
    _mm_storeu_ps(out + 4, four);
    _mm_storeu_ps(out + 8, four);
    _mm_storeu_ps(out + 12, four);
}

// The lanes' maximum of samples[0] to samples[15] and 0, never NaN: each step takes a sample as
// its first operand, which gives the other where the sample is NaN, low as it is for a rise.
inline __m128 highest16(const float* samples) {
    const __m128 zero = _mm_setzero_ps();
    const auto two = [&](const float* s) {
        return _mm_max_ps(_mm_loadu_ps(s + 4), _mm_max_ps(_mm_loadu_ps(s), zero));
    };
    return _mm_max_ps(two(samples), two(samples + 8));
}

inline bool noneHigh(__m128 highest) {
    return _mm_movemask_ps(_mm_cmpgt_ps(highest, _mm_setzero_ps())) == 0;
}

// A window where a closed gate's trigger rises: 0.0 written over out[w] to out[w + 15], the
// samples from the rise on to be written again; returns the rise's sample. Samples of the
// window looked at before are low, so the first high one is the rise.
inline int32_t firstRise(const float* in, float* out, int32_t w) {
    store16(out + w, _mm_setzero_ps());
    return w + __builtin_ctz(unsigned(gmpi::highBits16(in + w)));
}

// A closed gate under a trigger low before `from`: 0.0 written over the samples from `from` on
// up to the first where the trigger is above 0, found without each sample's bits, 32 at a time;
// returns that sample, or end. The last window ends at end, over samples done already.
inline int32_t holdClosedWhileLow(const float* in, float* out, int32_t from, int32_t end) {
    const __m128 zero = _mm_setzero_ps();
    int32_t i = from;
    for (; i + 32 <= end; i += 32) {
        const __m128 first = highest16(in + i);
        if (!noneHigh(_mm_max_ps(first, highest16(in + i + 16)))) {
            if (!noneHigh(first)) return firstRise(in, out, i);
            store16(out + i, zero);
            return firstRise(in, out, i + 16);
        }
        store16(out + i, zero);
        store16(out + i + 16, zero);
    }
    if (i + 16 <= end) {
        if (!noneHigh(highest16(in + i))) return firstRise(in, out, i);
        store16(out + i, zero);
        i += 16;
    }
    if (i < end && end - 16 >= from) {
        if (!noneHigh(highest16(in + end - 16))) return firstRise(in, out, end - 16);
        store16(out + end - 16, zero);
        i = end;
    }
    return i;
}

// An open gate gives max(length - counter, 1) more samples of 1.0, the last of them closing
// it; the count then rests at the length: counter = min(counter + count, length).
inline void holdGate(float* out, int32_t count, float& level, int32_t& counter, int32_t length) {
    int32_t open = 0;
    if (level == 1.0f) {
        const int64_t left = std::max<int64_t>(int64_t(length) - counter, 1);
        open = int32_t(std::min<int64_t>(left, count));
        if (left <= count) level = 0.0f;
    }
    if (open > 0) gmpi::fillSamples(out, open, 1.0f);
    if (open < count) gmpi::fillSamples(out + open, count - open, 0.0f);
    counter = int32_t(std::min<int64_t>(int64_t(counter) + count, length));
}

gmpi::IMpUnknown* create(gmpi::IMpUnknown* host) {
    return static_cast<gmpi::IMpPlugin*>(new Gatespan(host));
}

const int32_t registered = gmpi::registerAudioModule(u"XLQ_Gatespan", create);

} // namespace

Gatespan::Gatespan(gmpi::IMpUnknown* host) : MpBase(host) {
    registerPin(Trigger, trigger);
    registerPin(Time1, time1);
    registerPin(Time2, time2);
    registerPin(Time3, time3);
    registerPin(Output, output);
    onPinsUpdated(); // no input streams yet
    // The output streams all the time; the routine runs on every sample of every block.
    allowSleep(false);
}

void Gatespan::onPinsUpdated() {
    const bool timesStream = time1.isStreaming() || time2.isStreaming() || time3.isStreaming();
    if (timesStream)
        selectSubProcess(&Gatespan::generateGate);
    else if (trigger.isStreaming())
        selectSubProcess(&Gatespan::generateTrain);
    else
        selectSubProcess(&Gatespan::generateSteady);
}

int32_t Gatespan::open() {
    gateLevel = 0.0f;
    gateLength = 0;
    gateCounter = 0;
    // So the first processed sample computes the length; time inputs at -1.0 itself would
    // give a gate of 1 sample, as a length of 0 does.
    lastTime1 = lastTime2 = lastTime3 = -1.0f;
    totalTime = 0.0f;
    timesNaN = false;
    onPinsUpdated();
    return gmpi::Ok;
}

int32_t Gatespan::assignBuffer(int32_t pinId, float* buffer) {
    const int32_t result = MpBase::assignBuffer(pinId, buffer);
    // Ranges of the output and an input at one position share a sample where the buffers lie
    // fewer samples apart than the range is long.
    const auto out = reinterpret_cast<uintptr_t>(output.getBuffer());
    uintptr_t nearest = INT32_MAX;
    for (const gmpi::MpAudioInPin* input : {&trigger, &time1, &time2, &time3}) {
        const auto in = reinterpret_cast<uintptr_t>(input->getBuffer());
        nearest = std::min(nearest, (in > out ? in - out : out - in) / sizeof(float));
    }
    outputToInput = int32_t(nearest);
    int32_t blockLength = 0;
    getHost()->queryBlockLength(&blockLength);
    outputApart = outputToInput >= blockLength;
    onPinsUpdated();
    return result;
}

void Gatespan::generateGate(int32_t startPos, int32_t frameCount) {
    const float* in = trigger.getBuffer();
    float* out = output.getBuffer();
    const int32_t end = startPos + frameCount;
    int32_t i = startPos;
    // An output on an input is read back as the input of the next sample.
    if (end - i > outputToInput) {
        for (; i < end; ++i)
            generateSample(i);
        return;
    }
    while (i < end) {
        const int32_t next = findChange<true>(i, end, lastTrigger > 0.0f ? 1 : 0);
        if (next > i) {
            holdGate(out + i, next - i, gateLevel, gateCounter, gateLength);
            lastTrigger = in[next - 1];
        }
        if (next == end) return;
        generateSample(next);
        i = next + 1;
    }
}

// An input that does not stream holds one value until the host tells of another by an event,
// so a rise or a new time can come only on the first sample after one: without one the range is
// the gate held as it is, and so are the later ranges up to the next event. A NaN time, which
// differs from itself on every sample, and an output lying on an input, read back as the next
// sample's input, take the routine above.
void Gatespan::generateSteady(int32_t startPos, int32_t frameCount) {
    if (frameCount <= 0) return;
    const float* in = trigger.getBuffer();
    const bool news = (in[startPos] > 0.0f && !(lastTrigger > 0.0f)) || timesChanged(startPos);
    if (news || timesNaN || frameCount > outputToInput) {
        trainRange(startPos, frameCount);
    } else {
        holdGate(output.getBuffer() + startPos, frameCount, gateLevel, gateCounter, gateLength);
        lastTrigger = in[startPos + frameCount - 1];
    }
    if (settled())
        selectSubProcess(gateLevel == 1.0f ? &Gatespan::generateOpen : &Gatespan::generateClosed);
}

// The count of a closed gate is never read: the next rise sets it before the gate opens.
void Gatespan::generateClosed(int32_t startPos, int32_t frameCount) {
    gmpi::fillSamples(output.getBuffer() + startPos, frameCount, 0.0f);
}

// Open beyond the range, mostly: the count alone moves. The count never passes the length, so
// length - counter does not overflow.
void Gatespan::generateOpen(int32_t startPos, int32_t frameCount) {
    float* out = output.getBuffer() + startPos;
    if (gateLength - gateCounter > frameCount) {
        gmpi::fillSamples(out, frameCount, 1.0f);
        gateCounter += frameCount;
        return;
    }
    closeInRange(out, frameCount);
}

// Apart from generateOpen, so that a range held open sets up none of the registers and stack
// of the count's 64-bit sums (32-bit code has few registers).
__attribute__((noinline)) void Gatespan::closeInRange(float* out, int32_t frameCount) {
    holdGate(out, frameCount, gateLevel, gateCounter, gateLength);
    if (gateLevel == 0.0f) selectSubProcess(&Gatespan::generateClosed);
}

inline bool Gatespan::timesChanged(int32_t i) const {
    return time1.getBuffer()[i] != lastTime1 || time2.getBuffer()[i] != lastTime2 ||
           time3.getBuffer()[i] != lastTime3;
}

inline void Gatespan::generateSample(int32_t i) {
    const float* in = trigger.getBuffer();
    const float* t1 = time1.getBuffer();
    const float* t2 = time2.getBuffer();
    const float* t3 = time3.getBuffer();
    float* out = output.getBuffer();
    // Edge: Trigger rises above 0 from a low value (at or below 0, or NaN, which counts as
    // low); a restart writes one 0.0.
    if (in[i] > 0.0f && !(lastTrigger > 0.0f)) {
        gateCounter = 0;
        out[i] = gateLevel == 1.0f ? 0.0f : 1.0f;
        gateLevel = 1.0f;
    } else {
        out[i] = gateLevel;
    }
    lastTrigger = in[i];

    // Exact comparison: a changed time, also mid-gate, applies from this sample on; a NaN
    // differs from itself and recomputes on every sample.
    if (timesChanged(i)) {
        lastTime1 = t1[i];
        lastTime2 = t2[i];
        lastTime3 = t3[i];
        computeGateLength();
    }

    // The count stops at the length, also at the longest one, INT32_MAX, and a length
    // lowered below it closes the gate at once.
    if (gateCounter >= gateLength - 1) {
        gateLevel = 0.0f;
        gateCounter = gateLength;
    } else {
        ++gateCounter;
    }
}

namespace {

// Bits 0 to 4 * Chunks - 1 (Chunks 1 or 4) for the samples from `from` on: the trigger's rises
// above 0 (a NaN is low), each against the sample before it (the first against `previousHigh`,
// which then takes the last sample's), and the samples where a streaming time differs from its
// last value. Inline: the scan calls it twice, and its loop is only quick with it in place.
template <bool TimesStream, int Chunks>
inline int risesAndChanges(const float* const inputs[4], const __m128 last[3], int32_t from,
                           int& previousHigh) {
    const auto changed = [&](int32_t j) {
        const __m128 differs = _mm_or_ps(_mm_cmpneq_ps(_mm_loadu_ps(inputs[1] + j), last[0]),
                                         _mm_cmpneq_ps(_mm_loadu_ps(inputs[2] + j), last[1]));
        return _mm_or_ps(differs, _mm_cmpneq_ps(_mm_loadu_ps(inputs[3] + j), last[2]));
    };
    int highs = 0, changes = 0;
    if constexpr (Chunks == 4) {
        highs = gmpi::highBits16(inputs[0] + from);
        if (TimesStream)
            changes = gmpi::bitsOf(changed(from), changed(from + 4), changed(from + 8),
                                   changed(from + 12));
    } else {
        highs = gmpi::highBits4(inputs[0] + from);
        if (TimesStream) changes = _mm_movemask_ps(changed(from));
    }
    const int news = (highs & ~((highs << 1) | previousHigh)) | changes;
    previousHigh = highs >> (4 * Chunks - 1);
    return news;
}

// The first sample from `from` on, below end, with a rise or a changed time: windows of
// 4 * Chunks samples, the last one ending at end, its samples already seen masked out. The range
// holds at least one window.
template <bool TimesStream, int Chunks>
int32_t scanWindows(const float* const inputs[4], const __m128 last[3], int32_t from, int32_t end,
                    int previousHigh) {
    constexpr int32_t width = 4 * Chunks;
    int32_t j = from;
    for (; j + width <= end; j += width)
        if (const int news = risesAndChanges<TimesStream, Chunks>(inputs, last, j, previousHigh))
            return j + __builtin_ctz(unsigned(news));
    if (j == end) return end;
    const int32_t window = end - width;
    const unsigned news =
        unsigned(risesAndChanges<TimesStream, Chunks>(inputs, last, window, previousHigh)) &
        ~0u << (j - window);
    return news != 0 ? window + __builtin_ctz(news) : end;
}

} // namespace

// Sixteen samples at a time, four in a range shorter than that, one by one in one shorter than
// four. Times that do not stream are not looked at: they change only on a range's first sample.
template <bool TimesStream>
int32_t Gatespan::findChange(int32_t from, int32_t end, int previousHigh) const {
    const float* const inputs[] = {trigger.getBuffer(), time1.getBuffer(), time2.getBuffer(),
                                   time3.getBuffer()};
    const __m128 last[] = {_mm_set1_ps(lastTime1), _mm_set1_ps(lastTime2), _mm_set1_ps(lastTime3)};
    if (end - from >= 16) return scanWindows<TimesStream, 4>(inputs, last, from, end, previousHigh);
    if (end - from >= 4) return scanWindows<TimesStream, 1>(inputs, last, from, end, previousHigh);
    const float* in = inputs[0];
    for (int32_t j = from; j < end; ++j) {
        const int high = in[j] > 0.0f ? 1 : 0;
        if ((high & ~previousHigh) != 0 || (TimesStream && timesChanged(j))) return j;
        previousHigh = high;
    }
    return end;
}

void Gatespan::generateTrain(int32_t startPos, int32_t frameCount) {
    trainRange(startPos, frameCount);
    // The times hold these values up to the next event.
    if (frameCount > 0 && settled()) selectSubProcess(&Gatespan::generateSettledTrain);
}

void Gatespan::trainRange(int32_t startPos, int32_t frameCount) {
    const int32_t end = startPos + frameCount;
    int32_t from = startPos;
    // Static times hold one value through the range: a new one takes the first sample on its
    // own, and from then on only a NaN, which differs from itself, changes on every sample.
    if (from < end && timesChanged(from)) generateSample(from++);
    // An output on an input is read back as the input of the next sample.
    if (end - from > outputToInput || timesNaN) {
        for (; from < end; ++from)
            generateSample(from);
        return;
    }
    generateSettledTrain(from, end - from);
}

// Mostly the gate is closed and the trigger low, and a closed gate's count is never read: the
// trigger's low stretch is passed over with the gate written, unless a rise starts the range.
// Each way its own function, so that neither sets up the other's registers.
void Gatespan::generateSettledTrain(int32_t startPos, int32_t frameCount) {
    if (frameCount <= 0) return;
    if (trigger.getBuffer()[startPos] > 0.0f || gateLevel != 0.0f || lastTrigger > 0.0f)
        runTrain(startPos, frameCount);
    else
        holdClosed(startPos, frameCount);
}

__attribute__((noinline)) void Gatespan::holdClosed(int32_t startPos, int32_t frameCount) {
    const float* in = trigger.getBuffer();
    const int32_t end = startPos + frameCount;
    const int32_t rise = holdClosedWhileLow(in, output.getBuffer(), startPos, end);
    if (rise < end)
        runTrain(rise, end - rise);
    else
        lastTrigger = in[end - 1];
}

namespace {

// A rise under static times: generateSample's edge and count, the length unchanged; returns
// the sample it writes.
inline float restart(float& level, int32_t& counter, int32_t length) {
    const float first = level == 1.0f ? 0.0f : 1.0f;
    level = length > 1 ? 1.0f : 0.0f;
    counter = length > 1 ? 1 : length;
    return first;
}

} // namespace

// Static times, the output apart from the inputs: between two rises nothing changes but the
// count, so the output is the gate held up to the next rise, and a rise is the one sample that
// restarts it. The state stays in locals through the range: a store to the output could
// otherwise be the module's own members for all the compiler knows. Positions count from
// startPos.
__attribute__((noinline)) void Gatespan::runTrain(int32_t startPos, int32_t frameCount) {
    const float* in = trigger.getBuffer() + startPos;
    float* out = output.getBuffer() + startPos;
    const int32_t n = frameCount, length = gateLength;
    int32_t counter = gateCounter;

    // Windows of sixteen samples, one after the other whatever they hold, so that the place
    // of the next one, and so its loads, need not wait for what this one holds. The count is
    // kept as its value at countFrom, from which on the output holds the level; closeAt is the
    // open gate's first sample of 0.0, `never` where none comes before n.
    constexpr int32_t never = INT32_MAX;
    const auto closing = [&](int32_t at) {
        const int32_t left = std::max(length - counter, 1);
        return left <= n - at ? at + left : never;
    };
    __m128 held = _mm_set1_ps(gateLevel);
    int32_t i = 0, countFrom = 0;
    int32_t closeAt = gateLevel == 1.0f ? closing(0) : never;
    const __m128i lanes[] = {_mm_setr_epi32(0, 1, 2, 3), _mm_setr_epi32(4, 5, 6, 7),
                             _mm_setr_epi32(8, 9, 10, 11), _mm_setr_epi32(12, 13, 14, 15)};
    // The trigger's bits in a window where it stays as high or as low as it was; bit 0 is
    // whether the last sample looked at is above 0.
    int steady = lastTrigger > 0.0f ? 0xFFFF : 0;
    // The window from `window` on, its trigger's bits `highs`, its samples before
    // window + skip done and holding the level. Without a rise or the gate's end in it, it is
    // the level; else its samples are made up as four vectors, the end and each rise setting
    // the lanes from its sample on, and written once.
    const auto scan = [&](int32_t window, int32_t skip, int highs) __attribute__((always_inline)) {
        unsigned rises = unsigned(highs & ~((highs << 1) | (steady & 1))) & ~0u << skip;
        steady = highs & 0x8000 ? 0xFFFF : 0;
        if (rises == 0 && closeAt - window > 16) {
            store16(out + window, held);
            return;
        }
        __m128 samples[] = {held, held, held, held};
        const auto setFrom = [&](int32_t sample, __m128 value) __attribute__((always_inline)) {
            const __m128i first = _mm_set1_epi32(sample - window);
#pragma GCC unroll 4
            for (int k = 0; k < 4; ++k) {
                const __m128 before = _mm_castsi128_ps(_mm_cmplt_epi32(lanes[k], first));
                samples[k] =
                    _mm_or_ps(_mm_and_ps(before, samples[k]), _mm_andnot_ps(before, value));
            }
        };
        for (;;) {
            const int32_t rise = rises != 0 ? window + __builtin_ctz(rises) : never;
            // Also an end on the next window's first sample, which may be the range's end.
            // The count then rests at the length.
            if (closeAt <= rise && closeAt - window <= 16) {
                held = _mm_setzero_ps();
                setFrom(closeAt, held);
                counter = length;
                countFrom = closeAt;
                closeAt = never;
            }
            if (rises == 0) break;
            rises &= rises - 1;
            // Mostly a closed gate opens: the rise's sample is the new level too.
            float level = _mm_cvtss_f32(held);
            const float first = restart(level, counter, length);
            held = _mm_set1_ps(level);
            if (first != level) setFrom(rise, _mm_set1_ps(first));
            setFrom(first != level ? rise + 1 : rise, held);
            countFrom = rise + 1;
            closeAt = level == 1.0f ? closing(rise + 1) : never;
        }
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k)
            _mm_storeu_ps(out + window + 4 * k, samples[k]);
    };
    // The windows before the gate's end where the trigger stays as high or as low as it was
    // hold the level as it is, with no rise to look for; the others are scanned.
    const int32_t lastWindow = n - 16;
    for (; i <= lastWindow; i += 16) {
        const int highs = gmpi::highBits16(in + i);
        if (__builtin_expect(highs == steady && closeAt - i > 16, 1))
            store16(out + i, held);
        else
            scan(i, 0, highs);
    }
    // The last window ends at n, over samples done already where they hold the level.
    if (i < n && lastWindow >= countFrom) {
        scan(lastWindow, i - lastWindow, gmpi::highBits16(in + lastWindow));
        i = n;
    }
    counter += std::min(i - countFrom, length - counter);
    gateLevel = _mm_cvtss_f32(held);
    gateCounter = counter;
    lastTrigger = in[n - 1];
    if (i < n) trainTail(startPos + i, startPos + n, steady & 1);
}

// Apart from runTrain, which it seldom has to finish: fewer registers there to save.
__attribute__((noinline)) void Gatespan::trainTail(int32_t from, int32_t end, int previousHigh) {
    float* out = output.getBuffer();
    const int32_t length = gateLength;
    float level = gateLevel;
    int32_t counter = gateCounter;
    for (int32_t i = from; i < end;) {
        const int32_t next = findChange<false>(i, end, previousHigh);
        holdGate(out + i, next - i, level, counter, length);
        if (next == end) break;
        out[next] = restart(level, counter, length);
        previousHigh = 1;
        i = next + 1;
    }
    gateLevel = level;
    gateCounter = counter;
}

// totalTime = (T(time1) + T(time2)) + T(time3), with T(time1) and both sums rounded to single
// precision; gateLength = trunc(totalTime * rate) in double, at least 1.
void Gatespan::computeGateLength() {
    const float first = float(timeOf(lastTime1));
    const float firstTwo = float(double(first) + timeOf(lastTime2));
    totalTime = float(double(firstTwo) + timeOf(lastTime3));
    timesNaN = std::isnan(lastTime1) || std::isnan(lastTime2) || std::isnan(lastTime3);
    float sampleRate = 0.0f;
    getHost()->querySampleRate(&sampleRate);
    const double samples = double(totalTime) * double(sampleRate);
    // Only [1, 2^31) converts to int32; a NaN, infinite, negative or overlong product, like
    // one below 1, is a gate of 1 sample.
    gateLength = samples >= 1.0 && samples < 2147483648.0 ? int32_t(samples) : 1;
}
