#include "envelope.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace fourstage {

using gmpi::MpAudioInPin;

int32_t EnvelopeBase::open() {
    // A later open restarts the graph: the envelope starts over as a new one, so that no
    // segment routine is left reading a level input the final stage does not have.
    stage = finalStage;
    level = increment = target = gain = 0.0f;
    rampIncrement = 0.0;
    scaledRamp = levelRamp = gmpi::ExactRamp();
    remaining = unprocessed = 0;
    gateState = triggerState = staticEdgeDue = false;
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
    // What a routine leaves runs up to the same end.
    const int32_t end = startPos + frameCount;
    while (unprocessed > 0)
        (this->*segmentRoutine)(end - unprocessed, unprocessed);
}

namespace {

// From i, on a 16-byte boundary of input a, thirty-two samples a loop while none lies on
// another side of 0 than AHigh says (nor of b than BHigh, with Both): each input's compares for
// its state, combined into one mask test, the stretch visited as two groups of sixteen (so that
// the writes are those of a whole group). Made for the states, so that the loop holds no test
// of them. Returns where it stopped: end, or the thirty-two that holds an edge or does not fit.
// Input a is read on its 16-byte boundaries, so that each load goes into its compare.
template <bool Both, bool AHigh, bool BHigh, typename Visit>
__attribute__((always_inline)) inline int32_t quietRun(const float* a, const float* b, int32_t i,
                                                       int32_t end, Visit visit) {
    const __m128 zero = _mm_setzero_ps();
    // Lanes of the four samples x that lie on another side of 0 than high.
    const auto edgeLanes = [zero](__m128 x, bool high) {
        return high ? _mm_cmpnlt_ps(zero, x) : _mm_cmplt_ps(zero, x);
    };
    const auto edges8 = [&](int32_t k) {
        const __m128 edges = _mm_or_ps(edgeLanes(_mm_load_ps(a + k), AHigh),
                                       edgeLanes(_mm_load_ps(a + k + 4), AHigh));
        if (!Both) return edges;
        return _mm_or_ps(edges, _mm_or_ps(edgeLanes(_mm_loadu_ps(b + k), BHigh),
                                          edgeLanes(_mm_loadu_ps(b + k + 4), BHigh)));
    };
    for (; i + 32 <= end; i += 32) {
        const __m128 edges = _mm_or_ps(_mm_or_ps(edges8(i), edges8(i + 8)),
                                       _mm_or_ps(edges8(i + 16), edges8(i + 24)));
        if (_mm_movemask_ps(edges) != 0) break;
        visit(i, 16);
        visit(i + 16, 16);
    }
    return i;
}

// The first i from `from` on, below end, at which input a, or b with Both, lies on another side
// of 0 than its state (NaN is low): thirty-two samples at a time while they hold none, then
// sixteen, four and one by one.
// visit(k, n) takes each stretch of n samples from k on that holds no edge, once they are looked
// at and before any later sample is, so that it may write the output there even where the
// output lies on an input.
template <bool Both, typename Visit>
int32_t findEdge(const float* a, const float* b, int32_t from, int32_t end, bool aState,
                 bool bState, Visit visit) {
    const int aBits = aState ? 0xFFFF : 0, bBits = bState ? 0xFFFF : 0;
    const auto edges16 = [&](int32_t i) {
        const int edges = gmpi::highBits16(a + i) ^ aBits;
        return Both ? edges | (gmpi::highBits16(b + i) ^ bBits) : edges;
    };
    const auto edges4 = [&](int32_t i) {
        const int edges = gmpi::highBits4(a + i) ^ (aBits & 0xF);
        return Both ? edges | (gmpi::highBits4(b + i) ^ (bBits & 0xF)) : edges;
    };
    const auto edges1 = [&](int32_t i) {
        return int((a[i] > 0.0f) != aState || (Both && (b[i] > 0.0f) != bState));
    };
    int32_t i = from;
    // The group of width samples from i with these edge bits: true with i on the edge, false
    // with i past the group.
    const auto group = [&](int32_t width, int edges) {
        // Apart, so that the stretch of a whole group has a constant length; and first, the
        // scan's usual way on.
        if (__builtin_expect(edges == 0, 1)) {
            visit(i, width);
            i += width;
            return false;
        }
        const int32_t n = __builtin_ctz(unsigned(edges));
        visit(i, n);
        i += n;
        return true;
    };
    // Up to a's 16-byte boundary one by one, then the quiet run for the states at hand, the
    // usual way on.
    while (i < end && (reinterpret_cast<uintptr_t>(a + i) & 15) != 0)
        if (group(1, edges1(i))) return i;
    const bool bHigh = Both && bState;
    if (aState && bHigh)
        i = quietRun<Both, true, true>(a, b, i, end, visit);
    else if (aState)
        i = quietRun<Both, true, false>(a, b, i, end, visit);
    else if (bHigh)
        i = quietRun<Both, false, true>(a, b, i, end, visit);
    else
        i = quietRun<Both, false, false>(a, b, i, end, visit);
    // Mostly the range is over here.
    if (i == end) return end;
    while (i + 16 <= end)
        if (group(16, edges16(i))) return i;
    while (i + 4 <= end)
        if (group(4, edges4(i))) return i;
    while (i < end)
        if (group(1, edges1(i))) return i;
    return end;
}

// No output on the way (a lambda, so that the scan's calls of it vanish).
constexpr auto notWriting = [](int32_t /*start*/, int32_t /*count*/) {};

} // namespace

// Both streaming, both are scanned; else only the one that streams. An input that does not
// stream holds one value from its last streaming event on (the host tells each new one so):
// watchFromEvent takes its edge after the event, and its state then stays its value.
template <typename Visit>
int32_t EnvelopeBase::nextEdge(int32_t from, int32_t end, Visit visit) const {
    const float* gates = gate.getBuffer();
    const float* triggers = trigger.getBuffer();
    const bool gateStreams = gate.isStreaming();
    if (gateStreams && trigger.isStreaming())
        return findEdge<true>(gates, triggers, from, end, gateState, triggerState, visit);
    const float* scanned = gateStreams ? gates : triggers;
    const bool scannedState = gateStreams ? gateState : triggerState;
    return findEdge<false>(scanned, nullptr, from, end, scannedState, false, visit);
}

bool EnvelopeBase::watching() {
    const gmpi::SubProcess now = currentSubProcess();
    return now == subProcessOf(&EnvelopeBase::watchGateTrigger) ||
           now == subProcessOf(&EnvelopeBase::watchHold) ||
           now == subProcessOf(&EnvelopeBase::watchFromEvent);
}

void EnvelopeBase::watchFromEvent(int32_t startPos, int32_t frameCount) {
    if (frameCount > 0) {
        // The scan from here on, unless the edge plans another routine.
        staticEdgeDue = false;
        selectSubProcess(segmentRoutine == &EnvelopeBase::segmentHold
                             ? &EnvelopeBase::watchHold
                             : &EnvelopeBase::watchGateTrigger);
        const float* gates = gate.getBuffer();
        const float* triggers = trigger.getBuffer();
        const bool gateHigh = gates[startPos] > 0.0f, triggerHigh = triggers[startPos] > 0.0f;
        if ((!gate.isStreaming() && gateHigh != gateState) ||
            (!trigger.isStreaming() && triggerHigh != triggerState))
            applyGateTrigger(startPos, gates[startPos], triggers[startPos]);
    }
    watchGateTrigger(startPos, frameCount);
}

template <typename Visit>
int32_t EnvelopeBase::quietGate(int32_t from, int32_t end, Visit visit) const {
    const float* gates = gate.getBuffer();
    if (!gate.isStreaming() || trigger.isStreaming() ||
        (reinterpret_cast<uintptr_t>(gates + from) & 15) != 0)
        return from;
    return gateState ? quietRun<false, true, false>(gates, nullptr, from, end, visit)
                     : quietRun<false, false, false>(gates, nullptr, from, end, visit);
}

// A static ramp by runRamp's shortcut, as when nothing is watched; a run without samples goes to
// the segment routine, which leaves the level alone.
void EnvelopeBase::runBetweenEdges(int32_t start, int32_t count) {
    if (segmentRoutine == &EnvelopeBase::segmentRamp && count > 0)
        runRamp<false>(start, count);
    else
        runSegments(start, count);
}

void EnvelopeBase::watchGateTrigger(int32_t startPos, int32_t frameCount) {
    const int32_t end = startPos + frameCount;
    const int32_t quiet = quietGate(startPos, end, notWriting);
    if (quiet == end) return runBetweenEdges(startPos, frameCount);
    watchOn(startPos, quiet, end);
}

void EnvelopeBase::watchOn(int32_t runStart, int32_t from, int32_t end) {
    const float* gates = gate.getBuffer();
    const float* triggers = trigger.getBuffer();
    for (int32_t i = from;;) {
        i = nextEdge(i, end, notWriting);
        runBetweenEdges(runStart, i - runStart);
        if (i == end) return;
        // Sample i belongs to the segment the edge starts.
        applyGateTrigger(i, gates[i], triggers[i]);
        runStart = i;
    }
}

void EnvelopeBase::watchHold(int32_t startPos, int32_t frameCount) {
    float* out = output.getBuffer();
    const float held = gain * level;
    const int32_t end = startPos + frameCount;
    const int32_t quiet = quietGate(startPos, end, [out, held](int32_t start, int32_t count) {
        gmpi::fillSamples(out + start, count, held);
    });
    if (quiet < end) watchHoldOn(quiet, end);
}

void EnvelopeBase::watchHoldOn(int32_t from, int32_t end) {
    float* out = output.getBuffer();
    const float held = gain * level;
    const int32_t edge = nextEdge(from, end, [out, held](int32_t start, int32_t count) {
        gmpi::fillSamples(out + start, count, held);
    });
    // The edge, and whatever follows it, as ever.
    if (edge < end) watchGateTrigger(edge, end - edge);
}

void EnvelopeBase::segmentIdle(int32_t /*start*/, int32_t /*count*/) {
    unprocessed = 0;
}

// out = gain × level
void EnvelopeBase::segmentHold(int32_t start, int32_t count) {
    float* out = output.getBuffer() + start;
    gmpi::fillSamples(out, count, gain * level);
    unprocessed = 0;
}

// out[i] = overall[i] × level
void EnvelopeBase::segmentHoldScaled(int32_t start, int32_t count) {
    float* out = output.getBuffer();
    const float* overall = overallLevel.getBuffer();
    const float held = level;
    for (int32_t i = start; i < start + count; ++i)
        out[i] = overall[i] * held;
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

// The ramp alone while it goes on beyond the range, as it mostly does, else the segments in turn.
template <bool Scaled> void EnvelopeBase::runRamp(int32_t startPos, int32_t frameCount) {
    if (frameCount >= remaining) return runSegments(startPos, frameCount);
    remaining -= frameCount;
    rampOn<Scaled>(startPos, frameCount);
}

template <bool Scaled> void EnvelopeBase::rampOn(int32_t start, int32_t count) {
    float* out = output.getBuffer() + start;
    if constexpr (Scaled) {
        levelRamp.writeTimes(overallLevel.getBuffer() + start, out, count);
        level = levelRamp.value();
    } else {
        level = float(double(level) + rampIncrement * double(count));
        scaledRamp.write(out, count);
    }
}

// The scaled ramp's samples; the last of them is the target.
void EnvelopeBase::segmentRamp(int32_t start, int32_t count) {
    const int32_t n = std::min(count, remaining);
    remaining -= n;
    unprocessed = count - n;
    if (n > 0) rampOn<false>(start, n);
    if (remaining != 0 || count == 0) return;
    if (n > 0) {
        level = target;
        output.getBuffer()[start + n - 1] = target * gain;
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
    rampOn<true>(start, n);
    if (remaining == 0) {
        level = target;
        output.getBuffer()[start + n - 1] = target * overallLevel.getBuffer()[start + n - 1];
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
        rampIncrement = double(increment);
        scaledRamp = gmpi::ExactRamp(level * gain, gain * increment);
        levelRamp = gmpi::ExactRamp(level, increment);
    }
    if (staticEdgeDue && (gate.isStreaming() || trigger.isStreaming()))
        selectSubProcess(&EnvelopeBase::watchFromEvent);
    else if (gate.isStreaming() || trigger.isStreaming())
        selectSubProcess(segmentRoutine == &Envelope::segmentHold
                             ? &EnvelopeBase::watchHold
                             : &EnvelopeBase::watchGateTrigger);
    else if (segmentRoutine == &Envelope::segmentRamp)
        selectSubProcess(&EnvelopeBase::runRamp<false>);
    else if (segmentRoutine == &Envelope::segmentRampScaled)
        selectSubProcess(&EnvelopeBase::runRamp<true>);
    else if (increment == 0.0f)
        selectSubProcess(segmentRoutine); // a hold or a follow never ends of itself
    else
        selectSubProcess(&EnvelopeBase::runSegments);
    // Every setup announces the state, also an unchanged one: the base counts it for sleep.
    output.setStreaming(outputStreams, position);
}

void Envelope::onPinsUpdated() {
    const bool wasReset = reset.isUpdated() && reset.getValue() != 0.0f;
    if (wasReset || gate.isUpdated() || trigger.isUpdated()) return takeResetGateTrigger(wasReset);
    // A new overall level re-plans, and so does a new time or level of the stage unless the
    // envelope rests, from the level reached.
    const MpAudioInPin* levelPin = stageLevelPin[stage];
    const bool stageChanged =
        stageTimePin[stage]->isUpdated() || (levelPin && levelPin->isUpdated());
    if (overallLevel.isUpdated() || (stageChanged && (increment != 0.0f || stage < finalStage)))
        startSegment(blockPosition());
}

void Envelope::takeResetGateTrigger(bool wasReset) {
    // A new overall level re-plans at the end, with the gate's and the trigger's work done.
    const bool gainChanged = overallLevel.isUpdated();
    const int32_t here = blockPosition();
    if (wasReset) {
        level = 0.0f;
        stage = finalStage;
        gateState = triggerState = false;
        startSegment(here);
    }
    if (gate.isStreaming() || trigger.isStreaming()) {
        // The scan finds the edges from here on.
        staticEdgeDue = true;
        selectSubProcess(&EnvelopeBase::watchFromEvent);
    } else {
        applyGateTrigger(here, gate.getValue(here), trigger.getValue(here));
        // Gate and trigger have stopped streaming: the setup picks the plain routine.
        if (watching()) {
            startSegment(here);
            return;
        }
    }
    if (gainChanged) startSegment(here);
}

} // namespace fourstage
