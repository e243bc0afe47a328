#include "gatespan.h"

#include "factory.h"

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
    selectSubProcess(timesStream ? &Gatespan::generateGate<true> : &Gatespan::generateGate<false>);
}

int32_t Gatespan::open() {
    gateLevel = 0.0f;
    gateLength = 0;
    gateCounter = 0;
    // So the first processed sample computes the length; time inputs at -1.0 itself would
    // give a gate of 1 sample, as a length of 0 does.
    lastTime1 = lastTime2 = lastTime3 = -1.0f;
    totalTime = 0.0f;
    return gmpi::Ok;
}

namespace {

bool overlaps(const float* a, const float* b, int32_t count) {
    const auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    const uintptr_t bytes = uintptr_t(count) * sizeof(float);
    return x < y + bytes && y < x + bytes;
}

// out[i] = value for i < count, four at a time.
void fillSamples(float* out, int32_t count, float value) {
    const __m128 four = _mm_set1_ps(value);
    int32_t i = 0;
    for (; i + 4 <= count; i += 4)
        _mm_storeu_ps(out + i, four);
    for (; i < count; ++i)
        out[i] = value;
}

} // namespace

template <bool TimesStream> void Gatespan::generateGate(int32_t startPos, int32_t frameCount) {
    const float* in = trigger.getBuffer();
    float* out = output.getBuffer();
    const int32_t end = startPos + frameCount;
    // An output on an input is read back as the input of the next sample.
    const float* inputs[] = {in, time1.getBuffer(), time2.getBuffer(), time3.getBuffer()};
    for (const float* input : inputs) {
        if (!overlaps(out + startPos, input + startPos, frameCount)) continue;
        for (int32_t i = startPos; i < end; ++i)
            generateSample(i);
        return;
    }
    for (int32_t i = startPos; i < end;) {
        const int32_t next = findChange<TimesStream>(i, end);
        if (next > i) {
            holdGate(out + i, next - i);
            lastTrigger = in[next - 1];
        }
        if (next == end) return;
        generateSample(next);
        i = next + 1;
    }
}

void Gatespan::generateSample(int32_t i) {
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
    if (t1[i] != lastTime1 || t2[i] != lastTime2 || t3[i] != lastTime3) {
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

// Four samples at a time: the trigger's rises, each against the sample before it (the first
// against lastTrigger), and the times against the ones the length was computed from. Times
// that do not stream hold one value through the range, so only its first sample can change
// them (a NaN differs on every sample, which then is taken one by one).
template <bool TimesStream> int32_t Gatespan::findChange(int32_t from, int32_t end) const {
    const float* in = trigger.getBuffer();
    const float* t1 = time1.getBuffer();
    const float* t2 = time2.getBuffer();
    const float* t3 = time3.getBuffer();
    const __m128 zero = _mm_setzero_ps();
    const __m128 last1 = _mm_set1_ps(lastTime1);
    const __m128 last2 = _mm_set1_ps(lastTime2);
    const __m128 last3 = _mm_set1_ps(lastTime3);
    const auto timesChanged = [&](int32_t j) {
        return t1[j] != lastTime1 || t2[j] != lastTime2 || t3[j] != lastTime3;
    };
    if (!TimesStream && from < end && timesChanged(from)) return from;
    int previousHigh = lastTrigger > 0.0f ? 1 : 0;
    int32_t j = from;
    for (; j + 4 <= end; j += 4) {
        const int high = _mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(in + j), zero));
        int news = high & ~((high << 1) | previousHigh); // the rises
        if (TimesStream) {
            const __m128 changed = _mm_or_ps(_mm_or_ps(_mm_cmpneq_ps(_mm_loadu_ps(t1 + j), last1),
                                                       _mm_cmpneq_ps(_mm_loadu_ps(t2 + j), last2)),
                                             _mm_cmpneq_ps(_mm_loadu_ps(t3 + j), last3));
            news |= _mm_movemask_ps(changed);
        }
        if (news != 0) break;
        previousHigh = high >> 3;
    }
    float previous = j == from ? lastTrigger : in[j - 1];
    for (; j < end; ++j) {
        if ((in[j] > 0.0f && !(previous > 0.0f)) || (TimesStream && timesChanged(j))) return j;
        previous = in[j];
    }
    return end;
}

// An open gate gives max(length - counter, 1) more samples of 1.0, the last of them closing
// it; the count then rests at the length: counter = min(counter + count, length).
void Gatespan::holdGate(float* out, int32_t count) {
    int32_t open = 0;
    if (gateLevel == 1.0f) {
        const int64_t left = std::max<int64_t>(int64_t(gateLength) - gateCounter, 1);
        open = int32_t(std::min<int64_t>(left, count));
        if (left <= count) gateLevel = 0.0f;
    }
    fillSamples(out, open, 1.0f);
    fillSamples(out + open, count - open, 0.0f);
    gateCounter = int32_t(std::min<int64_t>(int64_t(gateCounter) + count, gateLength));
}

// totalTime = (T(time1) + T(time2)) + T(time3), with T(time1) and both sums rounded to single
// precision; gateLength = trunc(totalTime * rate) in double, at least 1.
void Gatespan::computeGateLength() {
    const float first = float(timeOf(lastTime1));
    const float firstTwo = float(double(first) + timeOf(lastTime2));
    totalTime = float(double(firstTwo) + timeOf(lastTime3));
    float sampleRate = 0.0f;
    getHost()->querySampleRate(&sampleRate);
    const double samples = double(totalTime) * double(sampleRate);
    // Only [1, 2^31) converts to int32; a NaN, infinite, negative or overlong product, like
    // one below 1, is a gate of 1 sample.
    gateLength = samples >= 1.0 && samples < 2147483648.0 ? int32_t(samples) : 1;
}
