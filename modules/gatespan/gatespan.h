// Gatespan, a trigger-to-gate timer. Each rising edge of Trigger opens a gate of 1.0 whose
// length is the sum of three times, one per time input, each 10^(4v - 3) s for a value v
// (1 ms at 0.0 up to 10 s at 1.0). An edge while the gate is open restarts it with one sample
// of 0.0, so that downstream the restart is a rising edge of its own:
//
//   Trigger  ___|""|______________|""|___________________
//   Output   ___|"""""""""""""""""|_|""""""""""""""""""|___
//               k                 r                    r + length
#pragma once

#include "mp_pin.h"

class Gatespan : public gmpi::MpBase {
public:
    enum Pin { Trigger, Time1, Time2, Time3, Output, PinCount };

    explicit Gatespan(gmpi::IMpUnknown* host);

    // Closes the gate and makes the first processed sample compute the length.
    int32_t MP_STDCALL open() override;
    // Also notes how near the output's buffer lies to the inputs', and has the next range's
    // first sample looked at again.
    int32_t MP_STDCALL assignBuffer(int32_t pinId, float* buffer) override;
    // Chooses the routine for the inputs' streaming states, one that looks at the first sample
    // for a rise and new times.
    void onPinsUpdated() override;
    // The sub-process for streaming times: finds the edges and time changes and fills the
    // stretches between them; sample by sample where the output lies on an input.
    void generateGate(int32_t startPos, int32_t frameCount);
    // The sub-process for a streaming trigger under static times, from an event on: the first
    // sample's times looked at, then as generateSettledTrain.
    void generateTrain(int32_t startPos, int32_t frameCount);
    // The same once the static times have been seen: the trigger scanned for rises and the
    // output written in one pass.
    void generateSettledTrain(int32_t startPos, int32_t frameCount);
    // The sub-process while no input streams, from an event on: news only on the first sample.
    void generateSteady(int32_t startPos, int32_t frameCount);
    // The same once that sample has been seen, till the next event: the gate held closed, or
    // open.
    void generateClosed(int32_t startPos, int32_t frameCount);
    void generateOpen(int32_t startPos, int32_t frameCount);

private:
    // The train for static times; sample by sample where the output lies on an input or a
    // time is NaN.
    void trainRange(int32_t startPos, int32_t frameCount);
    // generateSettledTrain's two ways, for a range of at least one sample: the rises found
    // and the gate written; the gate held closed up to the first rise, then runTrain.
    void runTrain(int32_t startPos, int32_t frameCount);
    void holdClosed(int32_t startPos, int32_t frameCount);
    // runTrain's last samples, from `from` to end - 1, fewer than a window after a rise among
    // them: scanned, then filled; previousHigh: whether the trigger's sample before `from` is
    // above 0. lastTrigger is already the range's last sample.
    void trainTail(int32_t from, int32_t end, int previousHigh);
    // generateOpen's range of frameCount samples from out on where the gate ends.
    void closeInRange(float* out, int32_t frameCount);
    // Whether, with static inputs seen, a later range may skip their first sample: no NaN
    // time, which differs from itself on every sample, and an output on no input.
    bool settled() const { return !timesNaN && outputApart; }
    // One sample i, as a whole: edge, output, time inputs and count.
    void generateSample(int32_t i);
    // Whether a time at sample i differs from the one the length was computed from.
    bool timesChanged(int32_t i) const;
    // The first sample from `from` on, below end, with a rising edge or a changed streaming
    // time; previousHigh: whether the trigger's sample before `from` is above 0.
    template <bool TimesStream>
    int32_t findChange(int32_t from, int32_t end, int previousHigh) const;
    void computeGateLength();

    gmpi::MpAudioInPin trigger, time1, time2, time3;
    gmpi::MpAudioOutPin output;

    float gateLevel = 0.0f; // what the output carries now: 1.0 open, 0.0 closed
    // open leaves it, so a trigger already high on the first sample starts a gate there.
    float lastTrigger = 0.0f;
    float lastTime1 = -1.0f, lastTime2 = -1.0f, lastTime3 = -1.0f; // gateLength's times
    float totalTime = 0.0f;                                        // seconds
    int32_t gateLength = 0;  // samples; at least 1 once computed
    int32_t gateCounter = 0; // samples since the gate started; rests at gateLength
    bool timesNaN = false;   // a NaN among the last times: the length is computed every sample
    // The fewest samples between the output's buffer and an input's: a range at least this
    // long has its output on an input.
    int32_t outputToInput = 0;
    // No sample of the output's buffer lies on an input's within a block.
    bool outputApart = false;
};
