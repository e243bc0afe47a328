#include "gatespan.h"

#include "factory.h"

#include <cmath>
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
    selectSubProcess(&Gatespan::generateGate);
    // The output streams all the time; the routine runs on every sample of every block.
    allowSleep(false);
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

void Gatespan::generateGate(int32_t startPos, int32_t frameCount) {
    const float* in = trigger.getBuffer();
    const float* t1 = time1.getBuffer();
    const float* t2 = time2.getBuffer();
    const float* t3 = time3.getBuffer();
    float* out = output.getBuffer();
    for (int32_t i = startPos; i < startPos + frameCount; ++i) {
        // Edge: Trigger rises above 0 from a low value (at or below 0, or NaN, which counts
        // as low); a restart writes one 0.0.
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
