// Slew, a slew limiter: the output follows the input, moving by at most a full swing (1.0) in
// Time seconds. A step of the input becomes a straight ramp to the new value; an input that
// moves more slowly passes unchanged.
//
//   Input   ____|"""""""""""""""""|______________
//   Output  ____/"""""""""""""""""\______________
//               |<- Time ->|
#pragma once

#include "mp_pin.h"

class Slew : public gmpi::MpBase {
public:
    enum Pin { Input, Time, Output, PinCount };

    explicit Slew(gmpi::IMpUnknown* host);

    // Reads the sample rate and starts by following the input.
    int32_t MP_STDCALL open() override;
    // A new Time or a new state of the input: the routine that fits it.
    void onPinsUpdated() override;

    // The sub-processes, one per state of the module:
    // the input streams: the output follows it sample by sample;
    void track(int32_t startPos, int32_t frameCount);
    // the input holds a value the output has not reached: a ramp towards it, then hold;
    void approach(int32_t startPos, int32_t frameCount);
    // the output has reached the input's constant: the constant, and nothing else.
    void hold(int32_t startPos, int32_t frameCount);

private:
    // The routine for the input's state, and the output's streaming state that goes with it.
    void chooseRoutine();
    // Tells the host, only when it changes, whether the output streams from the events'
    // position on.
    void announce(bool streaming);

    gmpi::MpAudioInPin input;
    gmpi::MpFloatInPin time;
    gmpi::MpAudioOutPin output;

    float sampleRate = 44100.0f;
    float maxStep = 0.0f; // the largest change from one sample to the next
    float level = 0.0f;   // the output's last sample
};
