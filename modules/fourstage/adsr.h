// The ADSR module: attack, decay, sustain and release on the envelope engine, with a
// retrigger, an overall level and a reset input.
#pragma once

#include "envelope.h"

namespace fourstage {

class Adsr : public Envelope {
public:
    enum Pin {
        Trigger,
        Gate,
        Attack,
        Decay,
        Sustain,
        Release,
        OverallLevel,
        Output,
        Reset,
        PinCount
    };

    explicit Adsr(gmpi::IMpUnknown* host);
    ~Adsr() override = default;

private:
    gmpi::MpAudioInPin attack;  // time value of stage 0
    gmpi::MpAudioInPin decay;   // time value of stage 1
    gmpi::MpAudioInPin sustain; // target level of stage 1, held while the gate is high
    gmpi::MpAudioInPin release; // time value of stage 2
};

} // namespace fourstage
