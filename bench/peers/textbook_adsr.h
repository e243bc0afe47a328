// A plain ADSR envelope as textbooks give it, a peer of the benchmarks: a stage and a level,
// linear segments (up to 1 in the attack, down to the sustain level in the decay, down to 0 from
// wherever the note ends in the release), one sample a call.
#pragma once

namespace mpbench {

class TextbookAdsr {
public:
    void setup(float sampleRate, float attack, float decay, float sustain, float release) {
        attackStep = 1.0f / (attack * sampleRate);
        decayStep = (1.0f - sustain) / (decay * sampleRate);
        sustainLevel = sustain;
        releaseSamples = release * sampleRate;
    }
    void reset() {
        stage = Idle;
        level = 0.0f;
    }
    void noteOn() { stage = Attack; }
    void noteOff() {
        stage = Release;
        releaseStep = level / releaseSamples;
    }
    float next() {
        switch (stage) {
        case Attack:
            level += attackStep;
            if (level >= 1.0f) {
                level = 1.0f;
                stage = Decay;
            }
            break;
        case Decay:
            level -= decayStep;
            if (level <= sustainLevel) {
                level = sustainLevel;
                stage = Sustain;
            }
            break;
        case Release:
            level -= releaseStep;
            if (level <= 0.0f) {
                level = 0.0f;
                stage = Idle;
            }
            break;
        case Sustain:
        case Idle:
            break;
        }
        return level;
    }

private:
    enum Stage { Idle, Attack, Decay, Sustain, Release };
    Stage stage = Idle;
    float level = 0.0f;
    float attackStep = 0.0f, decayStep = 0.0f, sustainLevel = 0.0f, releaseStep = 0.0f;
    float releaseSamples = 0.0f;
};

} // namespace mpbench
