// Hushgate: sits in one voice of a polyphonic patch and silences the voice's signal when the
// host reports the voice inactive, fading it out over 6 ms along a raised cosine, so that the
// silent module can be put to sleep. Its fade table is shared by every instance of one sample
// rate through the host.
#pragma once

#include "mp_pin.h"

#include <cstdint>
#include <memory>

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
    // Selects the routine and notes what the output's streaming state follows under it, so
    // that each position with news tells it without comparing routines: the input's
    // (passThrough, left null), or whether samples remain of the count left points to, the
    // fade's (fadeOut, silence) or the legacy delay's (legacyStart).
    void choose(void (Hushgate::*routine)(int32_t, int32_t), const int32_t* left) {
        selectSubProcess(routine);
        samplesLeft = left;
    }
    // For a host that offers no shared table: one of this instance's own.
    void usePrivateCurve();
    // The fade ends within the range: its last samples, then silence to the range's end and
    // from then on.
    void endFade(int32_t startPos, int32_t frameCount);

    gmpi::MpAudioInPin Input1;
    gmpi::MpFloatInPin VoiceActive;
    gmpi::MpBoolInPin legacyMode;
    gmpi::MpAudioOutPin Output;

    int32_t fadeIndex = 0;       // counts down through gainCurve while fading
    float* gainCurve = nullptr;  // fadeLength + 1 entries, the host's (or privateCurve)
    int32_t fadeLength = 0;      // in samples
    int32_t legacyCountdown = 0; // samples left of the legacy start delay, plus one
    bool wasActive = false;      // the voice's activity at the last VoiceActive update
    // fadeIndex, legacyCountdown or none: see choose.
    const int32_t* samplesLeft = nullptr;
    std::unique_ptr<float[]> privateCurve;
    int32_t privateLength = -1; // the fadeLength privateCurve was made for
};
