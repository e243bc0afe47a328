// Fourstage's envelope engine as it was before its ramps held their state in locals and went by
// exact integer steps, and the gate watch scanned four samples at a time, side by side with the
// library's.
#include "adsr.h"
#include "support/differential_support.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
namespace reference {

class EnvelopeBase : public gmpi::MpBase {
public:
    static constexpr int32_t maxStages = 8;

    explicit EnvelopeBase(gmpi::IMpUnknown* host) : MpBase(host) {}
    ~EnvelopeBase() override = default;

    // The envelope rests in the final stage, as constructed, until the first pin events plan
    // a segment.
    int32_t MP_STDCALL open() override;
    // [audio thread] Plans the segment of the current stage from position on: target,
    // segment routine, outer routine and the output's streaming state.
    virtual void startSegment(int32_t position) = 0;

    // The outer routines, one of them the module's sub-process.
    // Runs the segment routines over the range, handing on what one leaves to the next.
    void runSegments(int32_t startPos, int32_t frameCount);
    // Scans the streaming gate and trigger for edges and runs the segments up to each one.
    void watchGateTrigger(int32_t startPos, int32_t frameCount);

protected:
    // A segment routine writes the output over a run of samples and leaves in unprocessed
    // the samples of the run it did not write, after its segment ended.
    using SegmentRoutine = void (EnvelopeBase::*)(int32_t start, int32_t count);

    // The segment ended at position: the next stage, or a hold.
    void advanceStage(int32_t position);
    void applyGateTrigger(int32_t position, float gateValue, float triggerValue);
    // The change of level per sample for a time value.
    float timeToIncrement(float time);

    void segmentIdle(int32_t start, int32_t count);
    void segmentHold(int32_t start, int32_t count);
    void segmentHoldScaled(int32_t start, int32_t count);
    void segmentFollow(int32_t start, int32_t count);
    void segmentRamp(int32_t start, int32_t count);
    void segmentRampScaled(int32_t start, int32_t count);
    void segmentGlide(int32_t start, int32_t count);
    void segmentChase(int32_t start, int32_t count);
    // The loop of both, for one direction.
    template <bool Upward>
    void approach(int32_t start, int32_t count, const float* targets, int32_t stride);

    gmpi::MpAudioInPin gate;         // the note is held while > 0
    gmpi::MpAudioInPin trigger;      // a rise above 0 while the gate is high restarts
    gmpi::MpAudioInPin overallLevel; // multiplies the level on the output
    gmpi::MpAudioOutPin output;      // level × overall level

    // The stage table, filled by the concrete envelope's constructor. Every stage up to
    // finalStage has a time input; a stage without a level input aims at stageLevel.
    gmpi::MpAudioInPin* stageTimePin[maxStages] = {};
    gmpi::MpAudioInPin* stageLevelPin[maxStages] = {};
    float stageLevel[maxStages] = {};
    int16_t sustainStage = 0;
    int16_t finalStage = 0; // its target is always 0.0

    int16_t stage = 0; // -1 for an instant on a gate rise, before stage 0
    float level = 0.0f;
    float increment = 0.0f; // 0.0 while holding, else the signed step of a static ramp
    int32_t remaining = 0;  // samples still to come in a static ramp
    float target = 0.0f;
    float gain = 0.0f; // the overall level taken at the segment's start
    float scaledLevel = 0.0f;
    float scaledIncrement = 0.0f;
    bool gateState = false;
    bool triggerState = false;
    SegmentRoutine segmentRoutine = &EnvelopeBase::segmentIdle;
    int32_t unprocessed = 0;
};

// The engine with a reset input, planning its segments and reacting to pin changes.
class Envelope : public EnvelopeBase {
public:
    explicit Envelope(gmpi::IMpUnknown* host) : EnvelopeBase(host) {}
    ~Envelope() override = default;

    // [audio thread] Once after all pin events of one event time.
    void onPinsUpdated() override;
    void startSegment(int32_t position) override;

protected:
    gmpi::MpFloatInPin reset; // a non-zero value puts the envelope to rest at 0.0
};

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

using gmpi::MpAudioInPin;

int32_t EnvelopeBase::open() {
    // A later open restarts the graph: the envelope starts over as a new one, so that no
    // segment routine is left reading a level input the final stage does not have.
    stage = finalStage;
    level = increment = target = gain = scaledLevel = scaledIncrement = 0.0f;
    remaining = unprocessed = 0;
    gateState = triggerState = false;
    segmentRoutine = &EnvelopeBase::segmentIdle;
    selectSubProcess(&MpBase::idleProcess);
    return gmpi::Ok;
}

// d = 10^(v × 10 × 0.4 − 3) s for a swing of 1.0; increment = 1 / (d × sample rate)
float EnvelopeBase::timeToIncrement(float time) {
    float sampleRate = 0.0f;
    getHost()->querySampleRate(&sampleRate);
    const float exponent = float(double(time) * 10.0 * double(0.4f) - 3.0);
    const float seconds = float(std::pow(10.0, double(exponent)));
    return float(1.0 / (double(seconds) * double(sampleRate)));
}

void EnvelopeBase::advanceStage(int32_t position) {
    increment = 0.0f;
    const bool holdsAtSustain = stage == sustainStage && gate.getValue(position) > 0.0f;
    if (stage < finalStage && !holdsAtSustain) {
        ++stage;
        increment = 1.0f; // moving, until the setup plans the ramp
    }
    startSegment(position);
}

void EnvelopeBase::applyGateTrigger(int32_t position, float gateValue, float triggerValue) {
    const bool triggerHigh = triggerValue > 0.0f; // NaN is low
    const bool gateHigh = gateValue > 0.0f;
    if (triggerHigh != triggerState) {
        triggerState = triggerHigh;
        // A trigger rise while the gate is high is taken as a new gate rise.
        if (triggerHigh && gateHigh) gateState = false;
    }
    if (gateHigh == gateState) return;
    gateState = gateHigh;
    if (gateHigh) {
        stage = -1; // enters stage 0 from the current level
    } else if (stage != sustainStage || sustainStage >= finalStage) {
        stage = int16_t(finalStage - 1); // any other stage releases straight away
    }
    advanceStage(position);
}

void EnvelopeBase::runSegments(int32_t startPos, int32_t frameCount) {
    (this->*segmentRoutine)(startPos, frameCount);
    while (unprocessed > 0) {
        startPos += frameCount - unprocessed;
        frameCount = unprocessed;
        (this->*segmentRoutine)(startPos, frameCount);
    }
}

void EnvelopeBase::watchGateTrigger(int32_t startPos, int32_t frameCount) {
    const float* gates = gate.getBuffer();
    const float* triggers = trigger.getBuffer();
    const int32_t end = startPos + frameCount;
    int32_t runStart = startPos;
    for (int32_t i = startPos;;) {
        while (i < end && (gates[i] > 0.0f) == gateState && (triggers[i] > 0.0f) == triggerState)
            ++i;
        runSegments(runStart, i - runStart);
        if (i == end) return;
        // Sample i belongs to the segment the edge starts.
        applyGateTrigger(i, gates[i], triggers[i]);
        runStart = i;
    }
}

void EnvelopeBase::segmentIdle(int32_t /*start*/, int32_t /*count*/) {
    unprocessed = 0;
}

// out = gain × level
void EnvelopeBase::segmentHold(int32_t start, int32_t count) {
    float* out = output.getBuffer() + start;
    std::fill(out, out + count, gain * level);
    unprocessed = 0;
}

// out[i] = overall[i] × level
void EnvelopeBase::segmentHoldScaled(int32_t start, int32_t count) {
    float* out = output.getBuffer();
    const float* overall = overallLevel.getBuffer();
    for (int32_t i = start; i < start + count; ++i)
        out[i] = overall[i] * level;
    unprocessed = 0;
}

// out[i] = levelIn[i] × overall[i]
void EnvelopeBase::segmentFollow(int32_t start, int32_t count) {
    float* out = output.getBuffer();
    const float* overall = overallLevel.getBuffer();
    const float* levels = stageLevelPin[stage]->getBuffer();
    for (int32_t i = start; i < start + count; ++i)
        out[i] = levels[i] * overall[i];
    if (count > 0) level = levels[start + count - 1];
    unprocessed = 0;
}

// scaledLevel += scaledIncrement per sample; the last of the ramp's samples is the target.
void EnvelopeBase::segmentRamp(int32_t start, int32_t count) {
    const int32_t n = std::min(count, remaining);
    remaining -= n;
    unprocessed = count - n;
    float* out = output.getBuffer() + start;
    if (n > 0) {
        level = float(double(level) + double(increment) * double(n));
        for (int32_t i = 0; i < n; ++i) {
            scaledLevel += scaledIncrement;
            out[i] = scaledLevel;
        }
    }
    if (remaining != 0 || count == 0) return;
    if (n > 0) {
        level = target;
        out[n - 1] = target * gain;
    } else {
        advanceStage(start);
    }
}

// level += increment per sample, out[i] = level × overall[i]; the last sample is the target.
void EnvelopeBase::segmentRampScaled(int32_t start, int32_t count) {
    const int32_t n = std::min(count, remaining);
    if (n == 0) {
        if (count > 0) advanceStage(start);
        unprocessed = count;
        return;
    }
    remaining -= n;
    unprocessed = count - n;
    float* out = output.getBuffer();
    const float* overall = overallLevel.getBuffer();
    for (int32_t i = start; i < start + n; ++i) {
        level += increment;
        out[i] = level * overall[i];
    }
    if (remaining == 0) {
        level = target;
        out[start + n - 1] = target * overall[start + n - 1];
    }
}

// level moves by timeToIncrement(time[i]) toward target; out[i] = level × overall[i]. The
// direction holds for the run: one loop for each.
void EnvelopeBase::segmentGlide(int32_t start, int32_t count) {
    if (level < target)
        approach<true>(start, count, &target, 0);
    else
        approach<false>(start, count, &target, 0);
}

// Like segmentGlide, toward the streaming target levelIn[i], in the direction it lies at the
// run's first sample.
void EnvelopeBase::segmentChase(int32_t start, int32_t count) {
    const float* levels = stageLevelPin[stage]->getBuffer();
    if (count > 0 && levels[start] - level > 0.0f)
        approach<true>(start, count, levels, 1);
    else
        approach<false>(start, count, levels, 1);
}

// level moves by timeToIncrement(time[i]) toward targets[i × stride], a constant target at
// stride 0, a streaming one at stride 1; out[i] = level × overall[i]. Reaching it, the level
// takes the target and the segment ends at that sample.
template <bool Upward>
void EnvelopeBase::approach(int32_t start, int32_t count, const float* targets, int32_t stride) {
    float* out = output.getBuffer();
    const float* overall = overallLevel.getBuffer();
    const float* times = stageTimePin[stage]->getBuffer();
    for (int32_t i = start; i < start + count; ++i) {
        const float step = timeToIncrement(times[i]);
        level = Upward ? level + step : level - step;
        const float goal = targets[i * stride];
        if (Upward ? goal <= level : goal >= level) {
            level = goal;
            out[i] = overall[i] * goal;
            unprocessed = start + count - i; // sample i is written again by the next segment
            advanceStage(i);
            return;
        }
        out[i] = level * overall[i];
    }
    unprocessed = 0;
}

void Envelope::startSegment(int32_t position) {
    // The target.
    MpAudioInPin* levelPin = stage == finalStage ? nullptr : stageLevelPin[stage];
    if (stage == finalStage)
        target = 0.0f;
    else
        target = levelPin ? levelPin->getValue(position) : stageLevel[stage];
    const bool targetStreams = levelPin && levelPin->isStreaming();

    if (gate.isStreaming() || trigger.isStreaming())
        selectSubProcess(&EnvelopeBase::watchGateTrigger);
    else
        selectSubProcess(&EnvelopeBase::runSegments);

    bool outputStreams = true;
    if (increment == 0.0f) {
        if (targetStreams) {
            segmentRoutine = &Envelope::segmentFollow;
        } else if (overallLevel.isStreaming() && stage == sustainStage && target != 0.0f) {
            level = target;
            segmentRoutine = &Envelope::segmentHoldScaled;
        } else {
            gain = overallLevel.getValue(position);
            level = target;
            segmentRoutine = &Envelope::segmentHold;
            outputStreams = false;
        }
    } else if (targetStreams) {
        segmentRoutine = &Envelope::segmentChase;
    } else if (stageTimePin[stage]->isStreaming()) {
        segmentRoutine = &Envelope::segmentGlide;
    } else {
        segmentRoutine =
            overallLevel.isStreaming() ? &Envelope::segmentRampScaled : &Envelope::segmentRamp;
        increment = timeToIncrement(stageTimePin[stage]->getValue(position));
        const float diff = target - level;
        if (diff == 0.0f) {
            advanceStage(position); // passes through the stage at the same sample
            return;
        }
        increment = std::copysign(increment, diff);
        // remaining = trunc(diff / increment) + 1, a non-finite quotient counting as 0; the
        // quotient is never negative, and a long ramp is limited rather than overflowing.
        float q = diff / increment;
        if (!std::isfinite(q)) q = 0.0f;
        constexpr int32_t longest = std::numeric_limits<int32_t>::max();
        remaining = q >= 2147483648.0f ? longest : int32_t(q) + 1;
        gain = overallLevel.getValue(position);
        scaledIncrement = gain * increment;
        scaledLevel = level * gain;
    }
    // Every setup announces the state, also an unchanged one: the base counts it for sleep.
    output.setStreaming(outputStreams, position);
}

void Envelope::onPinsUpdated() {
    const int32_t here = blockPosition();
    const bool gainChanged = overallLevel.isUpdated();
    const bool wasReset = reset.isUpdated() && reset.getValue() != 0.0f;
    if (wasReset) {
        level = 0.0f;
        stage = finalStage;
        gateState = triggerState = false;
        startSegment(here);
    }
    if (gate.isUpdated() || trigger.isUpdated() || wasReset) {
        if (gate.isStreaming() || trigger.isStreaming()) {
            // The scan finds the edges from here on.
            selectSubProcess(&EnvelopeBase::watchGateTrigger);
        } else {
            applyGateTrigger(here, gate.getValue(here), trigger.getValue(here));
            // Gate and trigger have stopped streaming: the setup picks the plain routine.
            if (currentSubProcess() == subProcessOf(&EnvelopeBase::watchGateTrigger)) {
                startSegment(here);
                return;
            }
        }
    } else if (increment != 0.0f || stage < finalStage) {
        // Not resting: a new time, level or overall level re-plans from the level reached.
        MpAudioInPin* levelPin = stageLevelPin[stage];
        if (gainChanged || stageTimePin[stage]->isUpdated() ||
            (levelPin && levelPin->isUpdated())) {
            startSegment(here);
            return;
        }
    }
    if (gainChanged) startSegment(here);
}

// Stages: 0 attack to 1.0, 1 decay to the sustain level and hold, 2 release to 0.0.
enum Stage : int16_t { AttackStage, DecayStage, ReleaseStage };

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
    stageLevelPin[DecayStage] = &sustain;
    stageTimePin[ReleaseStage] = &release;
    stageLevel[ReleaseStage] = 0.0f;
    sustainStage = DecayStage;
    finalStage = ReleaseStage;
}

} // namespace reference

using fourstage::Adsr;

TEST(FourstageDifferential, WritesTheBitsAndMakesTheCallsOfTheEarlierEngine) {
    const uint32_t reset = differential::bitsOf(1.0f), none = differential::bitsOf(0.0f);
    differential::Module module{"Fourstage",
                                u"Kolvandra ADSR",
                                {{Adsr::Trigger, true},
                                 {Adsr::Gate, true},
                                 {Adsr::Attack, false, -0.6f, 0.2f},
                                 {Adsr::Decay, false, -0.6f, 0.2f},
                                 {Adsr::Sustain, false, -0.2f, 1.2f, true},
                                 {Adsr::Release, false, -0.6f, 0.2f},
                                 {Adsr::OverallLevel, false, -1.0f, 1.0f, true}},
                                {Adsr::Output},
                                {{Adsr::Reset, {none, none, none, reset}}},
                                {48000.0f, 8000.0f},
                                [](mphost::HostObject& host) -> gmpi::IMpPlugin* {
                                    return new reference::Adsr(host.unknown());
                                }};
    differential::Runner(module).run(4, 200);
}

} // namespace
