// Hushgate's routines as they were before the fade ran four samples at a time, side by side
// with the library's.
#include "hushgate.h"
#include "support/differential_support.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

namespace {
namespace reference {

class Hushgate : public gmpi::MpBase {
public:
    enum Pin { PinInput1, PinVoiceActive, PinOutput, PinLegacyMode, PinCount };

    // The longest fade whose table size in bytes fits an int32; rates beyond it (and infinite
    // ones) take the fallback, 6 ms at 1 MHz.
    static constexpr int32_t longestFadeLength = INT32_MAX / int32_t(sizeof(float)) - 1;
    static constexpr int32_t fallbackFadeLength = 6000;

    explicit Hushgate(gmpi::IMpUnknown* host);

    // Reads the sample rate, obtains the fade table and starts passing the input.
    int32_t MP_STDCALL open() override;
    // Follows VoiceActive's side of 0 and tells the host the output's streaming state.
    void onPinsUpdated() override;

    void passThrough(int32_t startPos, int32_t frameCount);
    void silence(int32_t startPos, int32_t frameCount);
    void legacyStart(int32_t startPos, int32_t frameCount);
    void fadeOut(int32_t startPos, int32_t frameCount);

private:
    // For a host that offers no shared table: one of this instance's own.
    void usePrivateCurve();

    gmpi::MpAudioInPin Input1;
    gmpi::MpFloatInPin VoiceActive;
    gmpi::MpBoolInPin legacyMode;
    gmpi::MpAudioOutPin Output;

    int32_t fadeIndex = 0;       // counts down through gainCurve while fading
    float* gainCurve = nullptr;  // fadeLength + 1 entries, the host's (or privateCurve)
    int32_t fadeLength = 0;      // in samples
    int32_t legacyCountdown = 0; // samples left of the legacy start delay, plus one
    bool wasActive = false;      // the voice's activity at the last VoiceActive update
    std::unique_ptr<float[]> privateCurve;
    int32_t privateLength = -1; // the fadeLength privateCurve was made for
};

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

bool isAligned(const float* p) {
    return reinterpret_cast<uintptr_t>(p) % 16 == 0;
}

// out[i] = in[i] for i < count: single samples up to the output's 16-byte boundary, then four
// at a time with aligned stores (the input may be unaligned), then the tail.
void copySamples(const float* in, float* out, int32_t count) {
    int32_t i = 0;
    for (; i < count && !isAligned(out + i); ++i)
        out[i] = in[i];
    for (; i + 4 <= count; i += 4)
        _mm_store_ps(out + i, _mm_loadu_ps(in + i));
    for (; i < count; ++i)
        out[i] = in[i];
}

// out[i] = 0 for i < count, in the same steps as copySamples.
void clearSamples(float* out, int32_t count) {
    int32_t i = 0;
    for (; i < count && !isAligned(out + i); ++i)
        out[i] = 0.0f;
    for (; i + 4 <= count; i += 4)
        _mm_store_ps(out + i, _mm_setzero_ps());
    for (; i < count; ++i)
        out[i] = 0.0f;
}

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

    selectSubProcess(&Hushgate::passThrough);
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
                selectSubProcess(&Hushgate::fadeOut);
            } else if (legacyMode) {
                legacyCountdown = 4; // three silent samples
                selectSubProcess(&Hushgate::legacyStart);
            } else {
                selectSubProcess(&Hushgate::passThrough);
            }
        }
        wasActive = active;
    }

    // As the library announces it: in pass-through as the input streams, in the legacy start
    // streaming, while fading as long as gains remain.
    const SubProcess current = currentSubProcess();
    bool streams = fadeIndex > 0;
    if (current == subProcessOf(&Hushgate::passThrough))
        streams = Input1.isStreaming();
    else if (current == subProcessOf(&Hushgate::legacyStart))
        streams = true;
    Output.setStreaming(streams);
}

// out = in
void Hushgate::passThrough(int32_t startPos, int32_t frameCount) {
    copySamples(Input1.getBuffer() + startPos, Output.getBuffer() + startPos, frameCount);
}

// out = 0
void Hushgate::silence(int32_t startPos, int32_t frameCount) {
    clearSamples(Output.getBuffer() + startPos, frameCount);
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
        selectSubProcess(&Hushgate::passThrough);
        // A static input makes the output a new constant from here on.
        if (!Input1.isStreaming()) Output.setStreaming(false, k);
        return;
    }
}

// out = gainCurve[--fadeIndex] * in, down to gainCurve[0]; then silence from the next sample.
void Hushgate::fadeOut(int32_t startPos, int32_t frameCount) {
    const float* in = Input1.getBuffer();
    float* out = Output.getBuffer();
    const int32_t end = startPos + frameCount;
    for (int32_t k = startPos; k < end; ++k) {
        if (--fadeIndex >= 0) {
            out[k] = gainCurve[fadeIndex] * in[k];
            continue;
        }
        Output.setStreaming(false, k);
        clearSamples(out + k, end - k);
        selectSubProcess(&Hushgate::silence);
        return;
    }
}

} // namespace reference

TEST(HushgateDifferential, WritesTheBitsAndMakesTheCallsOfTheSampleBySampleFade) {
    const uint32_t on = differential::bitsOf(1.0f), off = differential::bitsOf(0.0f);
    const uint32_t negative = differential::bitsOf(-1.0f), nan = differential::bitsOf(NAN);
    differential::Module module{"Hushgate",
                                u"KVD Hushgate",
                                {{Hushgate::PinInput1, false, -1.0f, 1.0f, true}},
                                {Hushgate::PinOutput},
                                {{Hushgate::PinVoiceActive, {on, on, off, off, negative, nan}},
                                 {Hushgate::PinLegacyMode, {0, 0, 0, 1}}},
                                // Fades of 288, 24, 6 and 0 samples.
                                {48000.0f, 4000.0f, 1000.0f, 100.0f},
                                [](mphost::HostObject& host) -> gmpi::IMpPlugin* {
                                    return new reference::Hushgate(host.unknown());
                                }};
    differential::Runner(module).run(2, 200);
}

} // namespace
