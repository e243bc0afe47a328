// The envelope engine: a level that moves in straight segments from stage to stage, holds at
// a sustain stage while the gate is high and falls to 0.0 in a final stage once it is low,
// multiplied by an overall level on the output. Edges take effect at their exact sample,
// whether they come as events or inside streaming buffers; a ramp lasts exactly its planned
// number of samples and ends exactly on its target; whenever nothing moves, the output is a
// constant announced as not streaming, so that the module can sleep.
//
// A concrete envelope fills the stage table and registers the pins in its constructor.
#pragma once

#include "mp_pin.h"
#include "mp_samples.h"

#include <cstdint>

namespace fourstage {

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
    // watchGateTrigger from an event of the gate or the trigger on: first the edge of one that
    // does not stream, which can only lie on the range's first sample (the scan looks only at
    // those that stream).
    void watchFromEvent(int32_t startPos, int32_t frameCount);
    // watchGateTrigger while the level holds: the scan writes the held samples as it goes.
    void watchHold(int32_t startPos, int32_t frameCount);
    // runSegments for a static ramp, times the streaming overall level where Scaled: the same
    // samples, without the segment routine's call while the ramp outlasts the range.
    template <bool Scaled> void runRamp(int32_t startPos, int32_t frameCount);

protected:
    // A segment routine writes the output over a run of samples and leaves in unprocessed
    // the samples of the run it did not write, after its segment ended.
    using SegmentRoutine = void (EnvelopeBase::*)(int32_t start, int32_t count);

    // The segment ended at position: the next stage, or a hold.
    void advanceStage(int32_t position);
    void applyGateTrigger(int32_t position, float gateValue, float triggerValue);
    // The first sample from `from` on, below end, where the gate or the trigger, of those that
    // stream, lies on another side of 0 than its state; end for none. visit(k, n) may write the
    // output over each stretch found without an edge, as the scan goes.
    template <typename Visit> int32_t nextEdge(int32_t from, int32_t end, Visit visit) const;
    // Mostly the gate streams alone, from a 16-byte boundary, and holds over the range: its
    // quiet run from `from` on alone, without the set-up of the whole scan, visit(k, n) as
    // nextEdge's. Returns where the run stopped; from where it does not apply.
    template <typename Visit> int32_t quietGate(int32_t from, int32_t end, Visit visit) const;
    // The segments over a run without edges.
    inline __attribute__((always_inline)) void runBetweenEdges(int32_t start, int32_t count);
    // watchGateTrigger's and watchHold's ranges from `from` on, scanned by nextEdge, the runs
    // from runStart; apart, so that the usual range goes without their registers.
    __attribute__((noinline)) void watchOn(int32_t runStart, int32_t from, int32_t end);
    __attribute__((noinline)) void watchHoldOn(int32_t from, int32_t end);
    // One of the sub-processes that scan the gate and the trigger.
    bool watching();
    // The change of level per sample for a time value.
    float timeToIncrement(float time);

    void segmentIdle(int32_t start, int32_t count);
    void segmentHold(int32_t start, int32_t count);
    void segmentHoldScaled(int32_t start, int32_t count);
    void segmentFollow(int32_t start, int32_t count);
    void segmentRamp(int32_t start, int32_t count);
    // The level and the output over count samples of a static ramp from start on; inline, so
    // that a range inside the ramp goes without a call of its own.
    template <bool Scaled>
    inline __attribute__((always_inline)) void rampOn(int32_t start, int32_t count);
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
    float increment = 0.0f;     // 0.0 while holding, else the signed step of a static ramp
    int32_t remaining = 0;      // samples still to come in a static ramp
    double rampIncrement = 0.0; // increment, as the static ramp's level takes it each range
    float target = 0.0f;
    float gain = 0.0f;          // the overall level taken at the segment's start
    gmpi::ExactRamp scaledRamp; // gain × level by gain × increment, in a static ramp
    gmpi::ExactRamp levelRamp;  // level by increment, in a static ramp
    bool gateState = false;
    bool triggerState = false;
    // Since the gate's or the trigger's last event, watchFromEvent has not run.
    bool staticEdgeDue = false;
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

private:
    // onPinsUpdated with a reset, a gate or a trigger to take; apart, so that an event that
    // re-plans nothing, as a reset of 0 mostly, saves no registers on its way.
    __attribute__((noinline)) void takeResetGateTrigger(bool wasReset);
};

} // namespace fourstage
