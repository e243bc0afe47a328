// Fourstage's ADSR, one sample at a time: attack to 1.0, decay to the sustain level, held while
// the gate is high, release to 0.0, each stage a straight segment over the time its input
// gives, the level times the overall level on the output. Edges in streaming gate and trigger
// buffers count at their sample. The library ramps by exact integer steps of the bit pattern,
// scans for edges sixteen samples at a time and fills what holds; here each sample is added,
// tested and written on its own. The plans at events and edges, and the segments that follow a
// streaming time or level, the library runs one at a time as here.
#include "fourstage_reference.h"

#include "mp_pin.h"

#include <cmath>
#include <iterator>
#include <limits>

namespace reference {
namespace {

enum Stage { Attack, Decay, Release }; // Decay holds at the sustain level; Release is the last

class Adsr : public gmpi::MpBase {
public:
    explicit Adsr(gmpi::IMpUnknown* host) : MpBase(host) {
        gmpi::MpPinBase* pins[] = {&trigger,      &gate,    &times[Attack],
                                   &times[Decay], &sustain, &times[Release],
                                   &overall,      &output,  &reset};
        for (int32_t id = 0; id < int32_t(std::size(pins)); ++id)
            registerPin(id, *pins[id]);
        selectSubProcess(&Adsr::generate);
    }

    // At rest in the release stage until the first pin events plan a segment.
    int32_t MP_STDCALL open() override {
        stage = Release;
        level = increment = target = gain = scaledLevel = scaledIncrement = 0.0f;
        remaining = rampTaken = 0;
        gateState = triggerState = scanning = false;
        rule = &Adsr::idle;
        return gmpi::Ok;
    }

    // A reset rests at 0.0; a gate or trigger change takes effect here, or from here on in the
    // scan of their buffers while one of them streams; a new time, level or overall level
    // plans the segment again from the level reached.
    void onPinsUpdated() override {
        const int32_t here = blockPosition();
        const bool gainChanged = overall.isUpdated();
        const bool wasReset = reset.isUpdated() && reset.getValue() != 0.0f;
        if (wasReset) {
            level = 0.0f;
            stage = Release;
            gateState = triggerState = false;
            plan(here);
        }
        if (gate.isUpdated() || trigger.isUpdated() || wasReset) {
            if (gate.isStreaming() || trigger.isStreaming()) {
                scanning = true;
            } else {
                takeGateTrigger(here, gate.getValue(here), trigger.getValue(here));
                // Still scanning, nothing planned: the plan ends the scan.
                if (scanning) return plan(here);
            }
        } else if (increment != 0.0f || stage < Release) {
            if (gainChanged || times[stage].isUpdated() || (stage == Decay && sustain.isUpdated()))
                return plan(here);
        }
        if (gainChanged) plan(here);
    }

    // The module's one sub-process. A stretch of samples, for the rules below, is the range,
    // cut at each edge and where a segment ends.
    void generate(int32_t startPos, int32_t frameCount) {
        newStretch();
        for (int32_t i = startPos; i < startPos + frameCount; ++i) {
            if (scanning && ((gate.getBuffer()[i] > 0.0f) != gateState ||
                             (trigger.getBuffer()[i] > 0.0f) != triggerState)) {
                newStretch();
                takeGateTrigger(i, gate.getBuffer()[i], trigger.getBuffer()[i]);
            }
            // A segment that ends at sample i hands it to the next one.
            while ((this->*rule)(i))
                newStretch();
        }
        newStretch();
    }

private:
    // Returns whether the segment ends at sample i, which the next segment then writes again.
    using Rule = bool (Adsr::*)(int32_t i);

    // The library takes the level a static ramp reaches once a stretch, in double: level +
    // increment × samples. The model keeps the count and does the same, for the same bits.
    void newStretch() {
        if (rampTaken > 0) level = float(double(level) + double(increment) * double(rampTaken));
        rampTaken = 0;
        stretchBegins = true;
    }

    // A trigger rise while the gate is high is a new gate rise. A rise enters the attack from
    // the level reached, a fall releases.
    void takeGateTrigger(int32_t position, float gateValue, float triggerValue) {
        const bool triggerHigh = triggerValue > 0.0f, gateHigh = gateValue > 0.0f; // NaN is low
        if (triggerHigh != triggerState) {
            triggerState = triggerHigh;
            if (triggerHigh && gateHigh) gateState = false;
        }
        if (gateHigh == gateState) return;
        gateState = gateHigh;
        stage = gateHigh ? Attack - 1 : Decay; // the stage before the one entered
        endSegment(position);
    }

    // The next stage, or a hold: at the sustain level while the gate is high, at 0.0 after the
    // release.
    void endSegment(int32_t position) {
        increment = 0.0f;
        if (stage != Release && !(stage == Decay && gate.getValue(position) > 0.0f)) {
            ++stage;
            increment = 1.0f; // moving, until the plan says how fast
        }
        plan(position);
    }

    // The segment of the stage from position on, and the output's state, told at every plan.
    void plan(int32_t position) {
        target = stage == Attack ? 1.0f : stage == Decay ? sustain.getValue(position) : 0.0f;
        const bool targetStreams = stage == Decay && sustain.isStreaming();
        bool streams = true;
        if (increment == 0.0f) {
            if (targetStreams) {
                rule = &Adsr::follow;
            } else if (overall.isStreaming() && stage == Decay && target != 0.0f) {
                level = target;
                rule = &Adsr::holdScaled;
            } else {
                gain = overall.getValue(position);
                level = target;
                rule = &Adsr::hold;
                streams = false;
            }
        } else if (targetStreams || times[stage].isStreaming()) {
            chases = targetStreams;
            rule = &Adsr::approach;
        } else {
            increment = stepOf(times[stage].getValue(position));
            const float diff = target - level;
            if (diff == 0.0f) return endSegment(position); // through the stage at once
            increment = std::copysign(increment, diff);
            // remaining = trunc(diff / increment) + 1, a quotient that is not finite counting as
            // 0 and a long one limited to the longest ramp.
            float q = diff / increment;
            if (!std::isfinite(q)) q = 0.0f;
            remaining = q >= 2147483648.0f ? std::numeric_limits<int32_t>::max() : int32_t(q) + 1;
            gain = overall.getValue(position);
            scaledLevel = level * gain;
            scaledIncrement = gain * increment;
            scaledByOverall = overall.isStreaming();
            rule = &Adsr::ramp;
        }
        scanning = gate.isStreaming() || trigger.isStreaming();
        output.setStreaming(streams, position);
    }

    // The change of level a sample for a time value v: 1 / (10^(v × 10 × 0.4 − 3) s × rate),
    // the exponent and the seconds rounded to single precision.
    float stepOf(float v) {
        float rate = 0.0f;
        getHost()->querySampleRate(&rate);
        const float exponent = float(double(v) * 10.0 * double(0.4f) - 3.0);
        const float seconds = float(std::pow(10.0, double(exponent)));
        return float(1.0 / (double(seconds) * double(rate)));
    }

    bool idle(int32_t) { return false; }

    bool hold(int32_t i) {
        output.getBuffer()[i] = gain * level;
        return false;
    }

    bool holdScaled(int32_t i) {
        output.getBuffer()[i] = overall.getBuffer()[i] * level;
        return false;
    }

    // The level follows the streaming sustain level, read after the output's sample is written.
    bool follow(int32_t i) {
        output.getBuffer()[i] = sustain.getBuffer()[i] * overall.getBuffer()[i];
        level = sustain.getBuffer()[i];
        return false;
    }

    // A static ramp of `remaining` samples, the last one on the target; the segment ends at the
    // sample after it. With a static overall level out = (gain × level) += gain × increment,
    // with a streaming one out = (level += increment) × overall. The last sample is written
    // twice, as the library writes it: an output on the overall level's buffer reads the
    // first back.
    bool ramp(int32_t i) {
        if (remaining == 0) {
            endSegment(i);
            return true;
        }
        float* out = output.getBuffer() + i;
        const float* scale = overall.getBuffer() + i;
        --remaining;
        if (scaledByOverall) {
            level += increment;
            *out = level * *scale;
        } else {
            ++rampTaken;
            *out = scaledLevel += scaledIncrement;
        }
        if (remaining == 0) {
            level = target;
            rampTaken = 0;
            *out = scaledByOverall ? target * *scale : target * gain;
        }
        return false;
    }

    // A streaming time or sustain level: the level moves by stepOf(time) each sample toward
    // the target (the sustain level's sample where it streams); reaching or passing it, the
    // level takes the target and the segment ends there. The direction is the one the target
    // lies in at the stretch's first sample, as the library takes it once a stretch: a target
    // that moves to the level's other side within the stretch is met at once.
    bool approach(int32_t i) {
        if (stretchBegins)
            upward = (chases ? sustain.getBuffer()[i] - level > 0.0f : level < target);
        stretchBegins = false;
        const float step = stepOf(times[stage].getBuffer()[i]);
        level = upward ? level + step : level - step;
        const float goal = chases ? sustain.getBuffer()[i] : target;
        if (upward ? goal <= level : goal >= level) {
            level = goal;
            output.getBuffer()[i] = overall.getBuffer()[i] * goal;
            endSegment(i);
            return true;
        }
        output.getBuffer()[i] = level * overall.getBuffer()[i];
        return false;
    }

    gmpi::MpAudioInPin trigger, gate, times[3], sustain, overall;
    gmpi::MpAudioOutPin output;
    gmpi::MpFloatInPin reset;

    int32_t stage = Release;
    float level = 0.0f;
    float increment = 0.0f; // 0.0 while holding, else the signed step of a static ramp
    int32_t remaining = 0;  // samples still to come in a static ramp
    int32_t rampTaken = 0;  // samples of the static ramp not yet in level
    float target = 0.0f;
    float gain = 0.0f; // the overall level at the plan
    float scaledLevel = 0.0f, scaledIncrement = 0.0f;
    bool gateState = false, triggerState = false;
    bool scanning = false;        // the gate and trigger buffers are scanned for edges
    bool scaledByOverall = false; // a static ramp times the streaming overall level
    bool chases = false;          // toward the streaming sustain level, else toward target
    bool stretchBegins = true;
    bool upward = true; // the direction taken at the stretch's first sample
    Rule rule = &Adsr::idle;
};

} // namespace

gmpi::IMpPlugin* makeAdsr(gmpi::IMpUnknown* host) {
    return new Adsr(host);
}

} // namespace reference
