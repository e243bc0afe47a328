// Hushgate, one sample at a time: the input passes while VoiceActive is above 0; when it falls
// to 0 or below (or NaN) the input fades out over 6 ms along a raised cosine, then silence;
// in the legacy mode an activation begins with three silent samples. Each gain is computed
// where it is used, from the formula the library's shared table holds; the library fades four
// samples at a time and copies and fills in blocks. Its legacy start runs sample by sample as
// here.
#include "hushgate_reference.h"

#include "mp_pin.h"

#include <cmath>

namespace reference {
namespace {

class Hushgate : public gmpi::MpBase {
public:
    explicit Hushgate(gmpi::IMpUnknown* host) : MpBase(host) {
        registerPin(0, input);
        registerPin(1, voiceActive);
        registerPin(2, output);
        registerPin(3, legacyMode);
    }

    // fadeLength = trunc(rate × 0.006f) in double, 0 for a rate that is not above 0, and 6000
    // (6 ms at 1 MHz) where the table of the library, (fadeLength + 1) floats, would not fit
    // 2^31 bytes. (The model has the gains a table would hold, and so does not follow a library
    // that finds no memory for one and silences at once.)
    int32_t MP_STDCALL open() override {
        float rate = 0.0f;
        getHost()->querySampleRate(&rate);
        const double samples = double(rate) * double(0.006f);
        constexpr int32_t longest = INT32_MAX / int32_t(sizeof(float)) - 1;
        if (!(samples > 0.0))
            fadeLength = 0;
        else if (samples >= double(longest) + 1.0)
            fadeLength = 6000;
        else
            fadeLength = int32_t(samples);
        // The library asks once more, for the rate its shared table is kept under.
        getHost()->querySampleRate(&rate);
        selectSubProcess(&Hushgate::pass);
        return gmpi::Ok;
    }

    // A change of the voice's side of 0 starts the fade, the legacy start or the passing. The
    // output's state is told at every update: streaming as the input while passing, while
    // fading as long as a gain is left, and in the legacy start.
    void onPinsUpdated() override {
        if (voiceActive.isUpdated()) {
            const bool active = voiceActive > 0.0f;
            if (active != wasActive) {
                if (!active) {
                    fadeIndex = fadeLength;
                    selectSubProcess(&Hushgate::fade);
                } else if (legacyMode) {
                    silentLeft = 3;
                    selectSubProcess(&Hushgate::legacyStart);
                } else {
                    selectSubProcess(&Hushgate::pass);
                }
            }
            wasActive = active;
        }
        const gmpi::SubProcess now = currentSubProcess();
        if (now == subProcessOf(&Hushgate::pass))
            output.setStreaming(input.isStreaming());
        else
            output.setStreaming(now == subProcessOf(&Hushgate::legacyStart) || fadeIndex > 0);
    }

    void pass(int32_t startPos, int32_t frameCount) {
        for (int32_t k = startPos; k < startPos + frameCount; ++k)
            output.getBuffer()[k] = input.getBuffer()[k];
    }

    void silence(int32_t startPos, int32_t frameCount) {
        for (int32_t k = startPos; k < startPos + frameCount; ++k)
            output.getBuffer()[k] = 0.0f;
    }

    // After the silent samples the input passes; a static one is then a constant from there.
    void legacyStart(int32_t startPos, int32_t frameCount) {
        for (int32_t k = startPos; k < startPos + frameCount; ++k) {
            if (silentLeft-- > 0) {
                output.getBuffer()[k] = 0.0f;
                continue;
            }
            selectSubProcess(&Hushgate::pass);
            if (!input.isStreaming()) output.setStreaming(false, k);
            return pass(k, startPos + frameCount - k);
        }
    }

    // out = gain(fadeIndex − 1) × in, the index counting down to 0; at the sample after the
    // last gain the output stops streaming and stays silent. gain(i) = 0.5 (1 + sin(pi_f (i /
    // fadeLength − 0.5))) in double, stored as float, the divisor 1 for a length of 0.
    void fade(int32_t startPos, int32_t frameCount) {
        for (int32_t k = startPos; k < startPos + frameCount; ++k) {
            if (fadeIndex > 0) {
                --fadeIndex;
                const double phase = double(fadeIndex) / double(fadeLength > 0 ? fadeLength : 1);
                const float gain =
                    float(0.5 * (1.0 + std::sin(double(3.14159265358979323846f) * (phase - 0.5))));
                output.getBuffer()[k] = gain * input.getBuffer()[k];
                continue;
            }
            fadeIndex = -1;
            output.setStreaming(false, k);
            selectSubProcess(&Hushgate::silence);
            return silence(k, startPos + frameCount - k);
        }
    }

private:
    gmpi::MpAudioInPin input;
    gmpi::MpFloatInPin voiceActive;
    gmpi::MpAudioOutPin output;
    gmpi::MpBoolInPin legacyMode;
    int32_t fadeLength = 0;
    int32_t fadeIndex = 0;  // gains left in the fade; -1 once it has ended
    int32_t silentLeft = 0; // silent samples left of the legacy start
    bool wasActive = false; // the voice's side of 0 at the last update
};

} // namespace

gmpi::IMpPlugin* makeHushgate(gmpi::IMpUnknown* host) {
    return new Hushgate(host);
}

} // namespace reference
