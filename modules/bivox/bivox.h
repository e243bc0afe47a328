// Bivox: an eight-step ornament sequencer with a swing clock. For the step being output it
// writes an offset and a level (-0.5 or +0.5) at audio rate and sends an integer code to the
// host whenever the code changes. A trigger restarts the ornament at step index 0; a hold
// freezes the outputs on one step while the clock runs on.
#pragma once

#include "mp_pin.h"

#include <cstdint>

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
