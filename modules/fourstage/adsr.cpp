/*
 * Sets up a three-stage envelope by registering the pins and filling the stage table, which the
 * inherited engine reads whenever it plans a segment.
 */
#include "adsr.h"

#include "factory.h"

namespace fourstage {

namespace {

// Stages: 0 attack to 1.0, 1 decay to the sustain level and hold, 2 release to 0.0.
enum Stage : int16_t { AttackStage, DecayStage, ReleaseStage };

gmpi::IMpUnknown* create(gmpi::IMpUnknown* host) {
    return static_cast<gmpi::IMpPlugin*>(new Adsr(host));
}

const int32_t registered = gmpi::registerAudioModule(u"Kolvandra ADSR", create);

} // namespace

Adsr::Adsr(gmpi::IMpUnknown* host) : Envelope(host) {
    registerPin(Trigger, trigger);
    registerPin(Gate, gate);
    registerPin(Attack, attack);
    registerPin(Decay, decay);
    registerPin(Sustain, sustain);
    registerPin(Release, release);
    registerPin(OverallLevel, overallLevel);
    registerPin(Output, output);
    registerPin(Reset, reset);

    stageTimePin[AttackStage] = &attack;
    stageLevel[AttackStage] = 1.0f;
    stageTimePin[DecayStage] = &decay;
    // With a level pin set, the engine takes the target from Sustain and never reads stageLevel
    // for this stage.
    stageLevelPin[DecayStage] = &sustain;
    stageTimePin[ReleaseStage] = &release;
    stageLevel[ReleaseStage] = 0.0f;
    // A gate falling during attack skips decay: the engine sets stage to finalStage - 1 = 1, then
    // advances to 2.
    sustainStage = DecayStage;
    finalStage = ReleaseStage;
}

} // namespace fourstage
