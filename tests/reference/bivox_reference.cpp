// Bivox, one sample at a time: a swing clock steps through eight steps, from a loop start to a
// last step, and the output step's offset and level are written on every sample, its code sent
// whenever it changes. A step's offset, code and level are found from the settings where they
// are shown; the library keeps them in tables, looks for news four samples at a time and moves
// the phase by exact integer steps of its bit pattern. What happens at news, a trigger's rise
// or a new rate or swing, the library runs sample by sample as here.
#include "bivox_reference.h"

#include "mp_pin.h"

#include <algorithm>
#include <cmath>

namespace reference {
namespace {

constexpr int32_t steps = 8;

// The integer inputs, which set the clock's steps, as one row of pins.
enum Setting {
    LastStep,
    LoopStart,
    HoldStep,
    AltCodeOffset,
    StepOffsets,
    StepModes = StepOffsets + steps,
    Settings = StepModes + steps
};

class Bivox : public gmpi::MpBase {
public:
    // The pins by id from 0: trigger, rate and swing, the settings, then the offset, code and
    // level outputs.
    explicit Bivox(gmpi::IMpUnknown* host) : MpBase(host) {
        int32_t id = 0;
        for (gmpi::MpAudioInPin* pin : {&trigger, &rate, &swing})
            registerPin(id++, *pin);
        for (gmpi::MpIntInPin& pin : settings)
            registerPin(id++, pin);
        registerPin(id++, offsetOut);
        registerPin(id++, codeOut);
        registerPin(id++, levelOut);
        selectSubProcess(&Bivox::generate);
        allowSleep(false); // the clock runs on while every input is constant
    }

    // The clock back to its start and every setting taken as 0; sends nothing.
    int32_t MP_STDCALL open() override {
        currentStep = 0;
        phase = oddIncrement = evenIncrement = lastTrigger = 0.0f;
        // Differs from every rate and swing likely to come, so that the first sample takes them.
        lastRate = lastSwing = -777.6580810546875f;
        oddStep = false;
        std::fill(std::begin(taken), std::end(taken), 0);
        shownOffset = 0.0f;
        shownLevel = -0.5f;
        return gmpi::Ok;
    }

    // The settings updated, the last step and the loop start both where either is, then the
    // output step shown at the events' position.
    void onPinsUpdated() override {
        const bool loop = settings[LastStep].isUpdated() || settings[LoopStart].isUpdated();
        for (int32_t k = 0; k < Settings; ++k)
            if (settings[k].isUpdated() || (loop && k <= LoopStart)) taken[k] = settings[k];
        show(-1);
    }

    void generate(int32_t startPos, int32_t frameCount) {
        for (int32_t p = startPos; p < startPos + frameCount; ++p) {
            // A rise from 0 or below to above 0 restarts at step index 0 (NaN never rises).
            const float x = trigger.getBuffer()[p];
            if (lastTrigger <= 0.0f && x > 0.0f) {
                phase = 0.0f;
                currentStep = 0;
                oddStep = false;
                show(p);
            }
            lastTrigger = x;
            // A NaN differs from everything, so it is taken every time.
            const float r = rate.getBuffer()[p], w = swing.getBuffer()[p];
            if (r != lastRate || w != lastSwing) takeIncrements(r, w);
            // The sample that ends a step still adds that step's increment. Whole units go at
            // once (phase − floor(phase)), and a phase that is not finite then starts again.
            phase += oddStep ? oddIncrement : evenIncrement;
            if (phase >= 1.0f) {
                phase -= std::floor(phase);
                if (!std::isfinite(phase)) phase = 0.0f;
                oddStep = !oddStep;
                // Both within the eight steps, the loop start at most the last step's setting.
                const int32_t last = std::clamp(taken[LastStep], 0, steps - 1);
                if (++currentStep > last)
                    currentStep =
                        std::clamp(std::min(taken[LoopStart], taken[LastStep]), 0, steps - 1);
                show(p);
            }
            offsetOut.getBuffer()[p] = shownOffset;
            levelOut.getBuffer()[p] = shownLevel;
        }
    }

private:
    // The held step (setting 1 to 8), else the running one, with the code sent at position if
    // it changed.
    void show(int32_t position) {
        const int32_t hold = taken[HoldStep];
        const int32_t k = hold >= 1 && hold <= steps ? hold - 1 : currentStep;
        // A step's setting of 1 or more is its own, a smaller one repeats the step before's
        // (offset setting 1 and mode 1 before step 1).
        int32_t offset = 1, mode = 1;
        for (int32_t j = 0; j <= k; ++j) {
            if (taken[StepOffsets + j] >= 1) offset = taken[StepOffsets + j];
            if (taken[StepModes + j] >= 1) mode = taken[StepModes + j];
        }
        // offset = (n − 1) × the float nearest 1/120, in double
        shownOffset = float(double(offset - 1) * double(0.008333334f));
        // Modes 1 to 4 have codes 0, 3, 2, 4 and level −0.5; 5 and above the alternative code,
        // its offset + 5 wrapping as the host's 32-bit integers do, and level +0.5.
        const int32_t codes[] = {0, 3, 2, 4};
        shownLevel = mode >= 5 ? 0.5f : -0.5f;
        codeOut.setValue(mode >= 5 ? int32_t(uint32_t(taken[AltCodeOffset]) + 5u) : codes[mode - 1],
                         position);
    }

    // With s = min(|swing| × 0.999, 0.999) (0 for NaN) and u = 100 × max(rate, 0.00001) steps
    // a second (the slowest for NaN), the long step lasts fs (1 + s) / u samples, the short
    // one fs (1 − s) / u: the even steps are the long ones for a swing of +0 or above.
    void takeIncrements(float r, float w) {
        lastRate = r;
        lastSwing = w;
        const float s =
            std::min(float(double(std::isnan(w) ? 0.0f : std::fabs(w)) * double(0.999f)), 0.999f);
        const float u = float(100.0 * double(r >= 0.00001f ? r : 0.00001f));
        float fs = 0.0f;
        getHost()->querySampleRate(&fs);
        const float d = float(double(fs) * double(s));
        const float longer = float(double(u) / (double(fs) + double(d)));
        const float shorter = float(double(u) / (double(fs) - double(d)));
        evenIncrement = w >= 0.0f ? longer : shorter;
        oddIncrement = w >= 0.0f ? shorter : longer;
    }

    gmpi::MpAudioInPin trigger, rate, swing;
    gmpi::MpIntInPin settings[Settings];
    gmpi::MpAudioOutPin offsetOut, levelOut;
    gmpi::MpIntOutPin codeOut;

    int32_t taken[Settings] = {}; // the settings' values as last taken
    int32_t currentStep = 0;      // 0-based, within 0 to 7
    float phase = 0.0f;           // within the running step, in [0, 1)
    float oddIncrement = 0.0f, evenIncrement = 0.0f;
    float lastRate = 0.0f, lastSwing = 0.0f, lastTrigger = 0.0f;
    bool oddStep = false; // the parity of the advances since the last trigger
    float shownOffset = 0.0f, shownLevel = -0.5f;
};

} // namespace

gmpi::IMpPlugin* makeBivox(gmpi::IMpUnknown* host) {
    return new Bivox(host);
}

} // namespace reference
