// Bivox's step clock as it was before it looked for news four samples at a time, side by side
// with the library's.
#include "bivox.h"
#include "support/differential_support.h"

#include <algorithm>
#include <cmath>

namespace {
namespace reference {

class Bivox : public gmpi::MpBase {
public:
    enum Pin {
        Trigger,
        Rate,
        Swing,
        LastStep,
        LoopStart,
        HoldStep,
        AltCodeOffset,
        Step1Offset,
        Step2Offset,
        Step3Offset,
        Step4Offset,
        Step5Offset,
        Step6Offset,
        Step7Offset,
        Step8Offset,
        Step1Mode,
        Step2Mode,
        Step3Mode,
        Step4Mode,
        Step5Mode,
        Step6Mode,
        Step7Mode,
        Step8Mode,
        OffsetOut,
        CodeOut,
        LevelOut,
        PinCount
    };
    static constexpr int32_t stepCount = 8;

    explicit Bivox(gmpi::IMpUnknown* host);

    // Resets every state field, the raw step values included; sends nothing.
    int32_t MP_STDCALL open() override;
    // [audio thread] Takes the updated integer pins, then refreshes the outputs at the events'
    // position.
    void onPinsUpdated() override;

    // k = 1 to 8: stores a raw value and rebuilds the table it feeds.
    void setStepOffset(int32_t k, int32_t value);
    void setStepMode(int32_t k, int32_t value);
    // Shows the output step (the held one, else the running one); CodeOut sends its code at
    // position (the events' when negative) if it changed.
    void refreshOutputs(int32_t position);

    // The step clock, for every sample of every block.
    void generateSamples(int32_t startPos, int32_t frameCount);
    void updateIncrements(float rate, float swing);

    gmpi::MpAudioInPin trigger;
    gmpi::MpAudioInPin rate;
    gmpi::MpAudioInPin swing;
    gmpi::MpIntInPin lastStepPin;
    gmpi::MpIntInPin loopStartPin;
    gmpi::MpIntInPin holdStepPin;
    gmpi::MpIntInPin altCodeOffsetPin;
    gmpi::MpIntInPin stepOffsetPins[stepCount];
    gmpi::MpIntInPin stepModePins[stepCount];
    gmpi::MpAudioOutPin offsetOut;
    gmpi::MpIntOutPin codeOut;
    gmpi::MpAudioOutPin levelOut;

    // The state, set by open. Step indices are 0-based and always within 0 to 7.
    int32_t lastStep;
    int32_t loopStart;
    int32_t holdIndex; // -1: no hold
    int32_t currentStep;
    float phase; // within the running step, in [0, 1)
    float oddIncrement;
    float evenIncrement;
    float lastRate;
    float lastSwing;
    float lastTrigger;
    bool oddStep; // parity of the advances since the last trigger
    int32_t altCodeOffset;
    float currentOffset;
    float currentLevel;
    int32_t currentCode;
    int32_t stepOffsetValue[stepCount];
    int32_t stepModeValue[stepCount];
    float stepOffset[stepCount];
    int32_t stepCode[stepCount];
    float stepLevel[stepCount];

private:
    void rebuildOffsets();
    void rebuildModes();
};

namespace {

// The single-precision float nearest 1/120: one step of offset value.
constexpr float offsetFactor = 0.008333334f;
// The codes of modes 1 to 4; modes 5 and above take altCodeOffset + 5.
constexpr int32_t modeCodes[4] = {0, 3, 2, 4};
constexpr float lowLevel = -0.5f;
constexpr float highLevel = 0.5f;
constexpr float swingLimit = 0.999f;
constexpr float slowestRate = 0.00001f;
// Differs from every Rate and Swing sample the host is likely to send, so that the first
// sample after open computes the increments.
constexpr float unsetInput = -777.6580810546875f;

} // namespace

Bivox::Bivox(gmpi::IMpUnknown* host) : MpBase(host) {
    registerPin(Trigger, trigger);
    registerPin(Rate, rate);
    registerPin(Swing, swing);
    registerPin(LastStep, lastStepPin);
    registerPin(LoopStart, loopStartPin);
    registerPin(HoldStep, holdStepPin);
    registerPin(AltCodeOffset, altCodeOffsetPin);
    for (int32_t i = 0; i < stepCount; ++i)
        registerPin(Step1Offset + i, stepOffsetPins[i]);
    for (int32_t i = 0; i < stepCount; ++i)
        registerPin(Step1Mode + i, stepModePins[i]);
    registerPin(OffsetOut, offsetOut);
    registerPin(CodeOut, codeOut);
    registerPin(LevelOut, levelOut);
    selectSubProcess(&Bivox::generateSamples);
    // The clock runs on while every input is constant.
    allowSleep(false);
}

int32_t Bivox::open() {
    lastStep = 0;
    loopStart = 0;
    holdIndex = -1;
    currentStep = 0;
    phase = 0.0f;
    oddIncrement = 0.0f;
    evenIncrement = 0.0f;
    lastRate = unsetInput;
    lastSwing = unsetInput;
    lastTrigger = 0.0f;
    oddStep = false;
    altCodeOffset = 0;
    currentOffset = 0.0f;
    currentLevel = lowLevel;
    currentCode = 0;
    std::fill(std::begin(stepOffsetValue), std::end(stepOffsetValue), 0);
    std::fill(std::begin(stepModeValue), std::end(stepModeValue), 0);
    setStepOffset(1, 0);
    setStepMode(1, 0);
    return gmpi::Ok;
}

void Bivox::onPinsUpdated() {
    if (lastStepPin.isUpdated() || loopStartPin.isUpdated()) {
        // Both come from the pins whichever changed, so that a loop start once limited comes
        // back when the last step rises. Then both are brought into the eight steps.
        const int32_t last = lastStepPin;
        lastStep = std::clamp(last, 0, stepCount - 1);
        loopStart = std::clamp(std::min(int32_t(loopStartPin), last), 0, stepCount - 1);
    }
    if (holdStepPin.isUpdated()) {
        // Step numbers 1 to 8 hold; 0 and anything outside 0 to 8 mean no hold.
        const int32_t v = holdStepPin;
        holdIndex = v >= 0 && v <= stepCount ? v - 1 : -1;
    }
    if (altCodeOffsetPin.isUpdated()) {
        altCodeOffset = altCodeOffsetPin;
        rebuildModes();
    }
    for (int32_t i = 0; i < stepCount; ++i)
        if (stepOffsetPins[i].isUpdated()) setStepOffset(i + 1, stepOffsetPins[i]);
    for (int32_t i = 0; i < stepCount; ++i)
        if (stepModePins[i].isUpdated()) setStepMode(i + 1, stepModePins[i]);
    refreshOutputs(-1);
}

void Bivox::setStepOffset(int32_t k, int32_t value) {
    stepOffsetValue[k - 1] = value;
    rebuildOffsets();
}

void Bivox::setStepMode(int32_t k, int32_t value) {
    stepModeValue[k - 1] = value;
    rebuildModes();
}

// offset = (n - 1) / 120 for a raw value n >= 1; smaller values repeat the previous step's
// offset (0 before step 1).
void Bivox::rebuildOffsets() {
    float carried = 0.0f;
    for (int32_t i = 0; i < stepCount; ++i) {
        const int32_t n = stepOffsetValue[i];
        if (n >= 1) carried = float(double(n - 1) * double(offsetFactor));
        stepOffset[i] = carried;
    }
}

// A raw mode n >= 1 is the step's mode; smaller values repeat the previous step's mode (mode 1
// before step 1). Modes 1 to 4 have a low level, modes 5 and above a high one.
void Bivox::rebuildModes() {
    // The sum wraps like the host's 32-bit integers instead of overflowing.
    const int32_t altCode = int32_t(uint32_t(altCodeOffset) + 5u);
    int32_t mode = 1;
    for (int32_t i = 0; i < stepCount; ++i) {
        if (stepModeValue[i] >= 1) mode = stepModeValue[i];
        const bool alternative = mode >= 5;
        stepCode[i] = alternative ? altCode : modeCodes[mode - 1];
        stepLevel[i] = alternative ? highLevel : lowLevel;
    }
}

void Bivox::refreshOutputs(int32_t position) {
    const int32_t i = holdIndex >= 0 ? holdIndex : currentStep;
    currentOffset = stepOffset[i];
    currentLevel = stepLevel[i];
    currentCode = stepCode[i];
    codeOut.setValue(currentCode, position);
}

// A positive swing s makes even steps last fs * (1 + s) / u samples and odd ones
// fs * (1 - s) / u, u being the step rate; a negative swing exchanges them.
void Bivox::updateIncrements(float rateSample, float swingSample) {
    lastRate = rateSample;
    lastSwing = swingSample;
    // NaN counts as no swing and as the slowest rate.
    const float magnitude = std::isnan(swingSample) ? 0.0f : std::fabs(swingSample);
    // s = min(|swing| * 0.999, 0.999)
    const float s = std::min(float(double(magnitude) * double(swingLimit)), swingLimit);
    // u = 100 * max(rate, 0.00001) steps per second
    const float u = float(100.0 * double(rateSample >= slowestRate ? rateSample : slowestRate));
    float fs = 0.0f;
    getHost()->querySampleRate(&fs);
    const float d = float(double(fs) * double(s));
    const float longIncrement = float(double(u) / (double(fs) + double(d)));
    const float shortIncrement = float(double(u) / (double(fs) - double(d)));
    // Negative zero swings like positive swing; a NaN swing has s = 0, either way alike.
    const bool positive = swingSample >= 0.0f;
    oddIncrement = positive ? shortIncrement : longIncrement;
    evenIncrement = positive ? longIncrement : shortIncrement;
}

void Bivox::generateSamples(int32_t startPos, int32_t frameCount) {
    const float* triggerIn = trigger.getBuffer();
    const float* rateIn = rate.getBuffer();
    const float* swingIn = swing.getBuffer();
    float* offsetOutput = offsetOut.getBuffer();
    float* levelOutput = levelOut.getBuffer();
    for (int32_t p = startPos; p < startPos + frameCount; ++p) {
        // A rise from 0 or below to above 0 restarts at step index 0 (NaN never does).
        const float x = triggerIn[p];
        if (lastTrigger <= 0.0f && x > 0.0f) {
            phase = 0.0f;
            currentStep = 0;
            oddStep = false;
            refreshOutputs(p);
        }
        lastTrigger = x;

        // A NaN differs from everything, so it is taken every time.
        const float r = rateIn[p];
        const float w = swingIn[p];
        if (r != lastRate || w != lastSwing) updateIncrements(r, w);

        // The sample that ends a step still adds that step's increment.
        phase += oddStep ? oddIncrement : evenIncrement;
        if (phase >= 1.0f) {
            // All whole units go at once: the bits of subtracting 1 until below 1, without the
            // endless loop once phase - 1 rounds back to phase (a huge increment). An infinite
            // phase leaves NaN here and starts again at 0.
            phase -= std::floor(phase);
            if (!std::isfinite(phase)) phase = 0.0f;
            ++currentStep;
            oddStep = !oddStep;
            if (currentStep > lastStep) currentStep = loopStart;
            refreshOutputs(p);
        }

        offsetOutput[p] = currentOffset;
        levelOutput[p] = currentLevel;
    }
}

} // namespace reference

std::vector<uint32_t> integers(std::initializer_list<int32_t> values) {
    std::vector<uint32_t> bits;
    for (int32_t v : values)
        bits.push_back(uint32_t(v));
    return bits;
}

TEST(BivoxDifferential, WritesTheBitsAndMakesTheCallsOfTheSampleBySampleClock) {
    std::vector<differential::ControlInput> controls = {
        {Bivox::LastStep, integers({-1, 0, 3, 7, 9})},
        {Bivox::LoopStart, integers({0, 2, 5, 8})},
        {Bivox::HoldStep, integers({0, 0, 0, 3, 8, 9, -1})},
        {Bivox::AltCodeOffset, integers({0, 7, INT32_MAX})}};
    for (int32_t k = 0; k < Bivox::stepCount; ++k) {
        controls.push_back({Bivox::Step1Offset + k, integers({0, 1, 5, 120})});
        controls.push_back({Bivox::Step1Mode + k, integers({0, 1, 2, 4, 5, 9})});
    }
    differential::Module module{"Bivox",
                                u"XLQ_Bivox",
                                {{Bivox::Trigger, true},
                                 {Bivox::Rate, false, 0.0f, 300.0f, true},
                                 {Bivox::Swing, false, -1.5f, 1.5f, true}},
                                {Bivox::OffsetOut, Bivox::LevelOut},
                                controls,
                                {48000.0f, 8000.0f},
                                [](mphost::HostObject& host) -> gmpi::IMpPlugin* {
                                    return new reference::Bivox(host.unknown());
                                }};
    differential::Runner(module).run(3, 200);
}

} // namespace
