#include "hushgate.h"

#include "factory.h"
#include "mp_samples.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>

namespace {

using namespace gmpi;

constexpr float fadeSeconds = 0.006f; // 0.006000000052154064 as it reaches the formulas
constexpr float piSingle = 3.14159265358979323846f; // pi_f, 3.1415927410125732

// fadeLength = trunc(sampleRate * 0.006f), in double: the full 6 ms at every rate whose table
// size, (fadeLength + 1) * 4 bytes, fits the host call's int32, so that every instance and
// every peer asking for the table of a rate asks for the same size. A rate of 0, negative or
// NaN gives 0; an infinite one, or one beyond about 8.9e10 Hz, gets fallbackFadeLength.
int32_t fadeLengthAt(float sampleRate) {
    const double samples = double(sampleRate) * double(fadeSeconds);
    if (!(samples > 0.0)) return 0;
    if (samples >= double(Hushgate::longestFadeLength) + 1.0) return Hushgate::fallbackFadeLength;
    return int32_t(samples);
}

// curve[i] = 0.5 (1 + sin(pi_f (i / length - 0.5))), in double, stored as float32: a raised
// cosine from about 5e-16 at 0 to 1 at length. A length of 0 gives one entry, never read,
// and divides by 1 rather than by 0.
void fillGainCurve(float* curve, int32_t length) {
    const double divisor = double(std::max(length, 1));
    for (int32_t i = 0; i <= length; ++i)
        curve[i] = float(0.5 * (1.0 + std::sin(double(piSingle) * (double(i) / divisor - 0.5))));
}

// out[k] = top[-1 - k] * in[k] for k < count: the gains four at a time by one load reversed,
// an odd four first and then eight a loop, in a block cut by events every few samples mostly
// one four. Each product is the one a single step makes.
inline void fadeSamples(const float* in, float* out, const float* top, int32_t count) {
    const auto four = [in, out, top](int32_t k) {
        const __m128 gains = _mm_loadu_ps(top - k - 4);
        _mm_storeu_ps(out + k, _mm_mul_ps(_mm_shuffle_ps(gains, gains, _MM_SHUFFLE(0, 1, 2, 3)),
                                          _mm_loadu_ps(in + k)));
    };
    const int32_t fours = count & ~3;
    int32_t k = fours & 4;
    if (k != 0) four(0);
    for (; k < fours; k += 8) {
        four(k);
        four(k + 4);
    }
    for (; k < count; ++k)
        out[k] = top[-1 - k] * in[k];
}

IMpUnknown* create(IMpUnknown* host) {
    return static_cast<IMpPlugin*>(new Hushgate(host));
}

const int32_t registered = registerAudioModule(u"KVD Hushgate", create);

} // namespace

Hushgate::Hushgate(IMpUnknown* host) : MpBase(host) {
    registerPin(PinInput1, Input1);
    registerPin(PinVoiceActive, VoiceActive);
    registerPin(PinOutput, Output);
    registerPin(PinLegacyMode, legacyMode);
}

int32_t Hushgate::open() {
    float sampleRate = 0.0f;
    getHost()->querySampleRate(&sampleRate);
    fadeLength = fadeLengthAt(sampleRate);

    // The host hands over the table of this rate and tells its first caller to fill it; a host
    // without shared memory hands over none.
    gainCurve = nullptr;
    int32_t mustFill = 0;
    getHost()->querySampleRate(&sampleRate); // the rate the table is shared under
    getHost()->obtainSharedBuffer(u"HushgateGainCurve", reinterpret_cast<void**>(&gainCurve),
                                  sampleRate, (fadeLength + 1) * int32_t(sizeof(float)), &mustFill);
    if (!gainCurve)
        usePrivateCurve();
    else if (mustFill)
        fillGainCurve(gainCurve, fadeLength);

    choose(&Hushgate::passThrough, nullptr);
    return Ok;
}

void Hushgate::usePrivateCurve() {
    if (!privateCurve || privateLength != fadeLength) {
        privateCurve.reset(new (std::nothrow) float[size_t(fadeLength) + 1]);
        privateLength = fadeLength;
        if (privateCurve) fillGainCurve(privateCurve.get(), fadeLength);
    }
    gainCurve = privateCurve.get();
    // Without any table a deactivation silences at once; the empty table is never read.
    if (!gainCurve) fadeLength = 0;
}

void Hushgate::onPinsUpdated() {
    if (VoiceActive.isUpdated()) {
        const bool active = VoiceActive > 0.0f; // 0, negative and NaN are inactive
        if (active != wasActive) {
            if (!active) {
                fadeIndex = fadeLength;
                choose(&Hushgate::fadeOut, &fadeIndex);
            } else if (legacyMode) {
                legacyCountdown = 4; // three silent samples
                choose(&Hushgate::legacyStart, &legacyCountdown);
            } else {
                choose(&Hushgate::passThrough, nullptr);
            }
        }
        wasActive = active;
    }

    // Told at every position with news, whether or not it changed: in pass-through the output
    // streams as the input does, while fading as long as gains remain. In the legacy start it
    // streams, the countdown above 0 all through it, since the silent samples give way to the
    // input; where they end, legacyStart tells whether a static input makes it a constant.
    // (Announced as not streaming here, a block shorter than the delay would let the module
    // sleep holding the silence.)
    const bool streams = samplesLeft ? *samplesLeft > 0 : Input1.isStreaming();
    Output.setStreaming(streams);
}

// out = in
void Hushgate::passThrough(int32_t startPos, int32_t frameCount) {
    copySamples(Input1.getBuffer() + startPos, Output.getBuffer() + startPos, frameCount);
}

// out = 0
void Hushgate::silence(int32_t startPos, int32_t frameCount) {
    fillSamples(Output.getBuffer() + startPos, frameCount, 0.0f);
}

// out = 0 until the countdown reaches 0, then out = in from that sample on.
void Hushgate::legacyStart(int32_t startPos, int32_t frameCount) {
    const float* in = Input1.getBuffer();
    float* out = Output.getBuffer();
    const int32_t end = startPos + frameCount;
    for (int32_t k = startPos; k < end; ++k) {
        if (--legacyCountdown != 0) {
            out[k] = 0.0f;
            continue;
        }
        copySamples(in + k, out + k, end - k);
        choose(&Hushgate::passThrough, nullptr);
        // A static input makes the output a new constant from here on.
        if (!Input1.isStreaming()) Output.setStreaming(false, k);
        return;
    }
}

// out = gainCurve[--fadeIndex] * in, down to gainCurve[0]; then silence from the next sample.
void Hushgate::fadeOut(int32_t startPos, int32_t frameCount) {
    const int32_t index = fadeIndex;
    if (frameCount > index) return endFade(startPos, frameCount);
    // Mostly gains remain for the whole range (never a negative one).
    fadeIndex = index - frameCount;
    fadeSamples(Input1.getBuffer() + startPos, Output.getBuffer() + startPos, gainCurve + index,
                frameCount);
}

// Once in a fade, out of the routine's way: the last gains, then silence from the next sample
// on.
void Hushgate::endFade(int32_t startPos, int32_t frameCount) {
    const int32_t k = startPos + fadeIndex;
    fadeSamples(Input1.getBuffer() + startPos, Output.getBuffer() + startPos, gainCurve + fadeIndex,
                fadeIndex);
    fadeIndex = -1;
    Output.setStreaming(false, k);
    fillSamples(Output.getBuffer() + k, startPos + frameCount - k, 0.0f);
    choose(&Hushgate::silence, &fadeIndex);
}
