#include "peer.h"

#include "bench_support.h"
#include "peers/textbook_adsr.h"

#include <algorithm>

#ifdef MP_JUCE_ADSR
#include <xmmintrin.h>

// What juce_ADSR.h needs of the rest of JUCE: its macros and an AudioBuffer of one channel of
// floats, whose gain takes four samples at a time as JUCE's own does.
#define JUCE_API
#define jassert(condition)
namespace juce {
template <typename FloatType> class AudioBuffer {
public:
    AudioBuffer(FloatType* samples, int length) : samples(samples), length(length) {}
    int getNumSamples() const { return length; }
    int getNumChannels() const { return 1; }
    FloatType* getWritePointer(int) { return samples; }
    void clear(int start, int n) { std::fill(samples + start, samples + start + n, FloatType()); }
    void applyGain(int start, int n, FloatType gain) {
        FloatType* p = samples + start;
        const __m128 four = _mm_set1_ps(gain);
        int i = 0;
        for (; i + 4 <= n; i += 4)
            _mm_storeu_ps(p + i, _mm_mul_ps(_mm_loadu_ps(p + i), four));
        for (; i < n; ++i)
            p[i] *= gain;
    }

private:
    FloatType* samples;
    int length;
};
} // namespace juce
#include MP_JUCE_ADSR
#endif

#ifdef MP_STK_ADSR
#include <stk/ADSR.h>
#endif

#ifdef MP_FAUST_ADSR
#include <faust/dsp/dsp.h>
#include <faust/gui/MapUI.h>
#include <faust/gui/meta.h>

#include <faust_adsr.h>
#endif

namespace mpbench {
namespace {

constexpr float sampleRate = 48000.0f;

// Times in seconds as Fourstage's cases have them: 10 s for the stage measured, 1 ms for those
// before it; the sustain level 0 where the decay is measured (1 to 0 in 10 s), 1 where the
// release is (1 to 0 in 10 s), 0.7 else.
struct Setting {
    explicit Setting(Stage stage)
        : attack(stage == Attack ? 10.0f : 0.001f), decay(stage == Decay ? 10.0f : 0.001f),
          sustain(stage == Decay     ? 0.0f
                  : stage == Release ? 1.0f
                                     : 0.7f) {}
    float attack, decay, sustain, release = 10.0f;
};

// A peer envelope at 48 kHz through its own interface, one block of samples a run.
class Envelope {
public:
    explicit Envelope(int32_t blockLength) : blockLength(blockLength), out(blockLength) {}
    virtual ~Envelope() = default;
    // At rest, then the note on.
    virtual void noteOn() = 0;
    virtual void noteOff() = 0;
    virtual void block() = 0;
    // Sample i of the last block.
    virtual float output(int32_t i) const { return out[i]; }
    // A peer that applies its envelope to a signal gets a new block of ones before a block
    // whose outputs are looked at.
    void freshSignal() { out.fill(1.0f); }

protected:
    const int32_t blockLength;
    Buffer out;
};

// The peer in a stage: a ramp over 10 s or the sustain level held.
class PeerCase : public Case {
public:
    PeerCase(std::unique_ptr<Envelope> envelope, Stage stage, int32_t blockLength)
        : envelope(std::move(envelope)), stage(stage), blockLength(blockLength) {
        blocksInState = 480000 / blockLength - 3;
    }
    void prepare() override {
        envelope->noteOn();
        // The attack of 1 ms, 48 samples, goes by before a decay; the attack and the decay of
        // 1 ms before a sustain or a release.
        const int32_t before = stage == Decay ? 64 : stage == Attack ? 0 : 128;
        for (int32_t done = 0; done < before; done += blockLength)
            envelope->block();
        if (stage == Release) envelope->noteOff();
        envelope->freshSignal();
        envelope->block();
        const float a = envelope->output(0), z = envelope->output(blockLength - 1);
        expectStage(stage, a, z, a == 0.7f && z == 0.7f);
    }
    void run() override { envelope->block(); }

private:
    std::unique_ptr<Envelope> envelope;
    Stage stage;
    int32_t blockLength;
};

class TextbookEnvelope : public Envelope {
public:
    TextbookEnvelope(int32_t blockLength, Setting s) : Envelope(blockLength) {
        adsr.setup(sampleRate, s.attack, s.decay, s.sustain, s.release);
    }
    void noteOn() override {
        adsr.reset();
        adsr.noteOn();
    }
    void noteOff() override { adsr.noteOff(); }
    void block() override {
        float* samples = out.data();
        for (int32_t i = 0; i < blockLength; ++i)
            samples[i] = adsr.next();
    }

private:
    TextbookAdsr adsr;
};

#ifdef MP_JUCE_ADSR
// juce::ADSR writing the envelope a sample at a time, or applying it to a buffer.
class JuceEnvelope : public Envelope {
public:
    JuceEnvelope(int32_t blockLength, Setting s, bool apply)
        : Envelope(blockLength), apply(apply), view(out.data(), blockLength) {
        adsr.setSampleRate(sampleRate);
        adsr.setParameters({s.attack, s.decay, s.sustain, s.release});
    }
    void noteOn() override {
        adsr.reset();
        adsr.noteOn();
    }
    void noteOff() override { adsr.noteOff(); }
    void block() override {
        if (apply) {
            adsr.applyEnvelopeToBuffer(view, 0, blockLength);
        } else {
            float* samples = out.data();
            for (int32_t i = 0; i < blockLength; ++i)
                samples[i] = adsr.getNextSample();
        }
    }

private:
    bool apply;
    juce::AudioBuffer<float> view;
    juce::ADSR adsr;
};
#endif

#ifdef MP_STK_ADSR
// stk::ADSR a sample at a time, or a frame buffer at a time (STK's samples are doubles).
class StkEnvelope : public Envelope {
public:
    StkEnvelope(int32_t blockLength, Setting s, bool frames)
        : Envelope(blockLength), frames(frames), sustain(s.sustain),
          buffer(unsigned(blockLength), 1) {
        stk::Stk::setSampleRate(sampleRate);
        adsr.setAllTimes(s.attack, s.decay, s.sustain, s.release);
    }
    // setValue, STK's way back to rest, sets the sustain level too.
    void noteOn() override {
        adsr.setValue(0.0);
        adsr.setSustainLevel(sustain);
        adsr.keyOn();
    }
    void noteOff() override { adsr.keyOff(); }
    void block() override {
        if (frames) {
            adsr.tick(buffer);
        } else {
            float* samples = out.data();
            for (int32_t i = 0; i < blockLength; ++i)
                samples[i] = float(adsr.tick());
        }
    }
    float output(int32_t i) const override { return frames ? float(buffer[size_t(i)]) : out[i]; }

private:
    bool frames;
    float sustain;
    stk::StkFrames buffer;
    stk::ADSR adsr;
};
#endif

#ifdef MP_FAUST_ADSR
// Faust's en.adsr compiled to C++, its controls set by their labels.
class FaustEnvelope : public Envelope {
public:
    FaustEnvelope(int32_t blockLength, Setting s) : Envelope(blockLength) {
        adsr.init(int(sampleRate));
        adsr.buildUserInterface(&controls);
        controls.setParamValue("attack", s.attack);
        controls.setParamValue("decay", s.decay);
        controls.setParamValue("sustain", s.sustain);
        controls.setParamValue("release", s.release);
    }
    void noteOn() override {
        adsr.instanceClear();
        controls.setParamValue("gate", 1.0f);
    }
    void noteOff() override { controls.setParamValue("gate", 0.0f); }
    void block() override {
        float* outputs[] = {out.data()};
        adsr.compute(blockLength, nullptr, outputs);
    }

private:
    FaustAdsr adsr;
    MapUI controls;
};
#endif

// A case for each stage of one peer's way of use; make builds its envelope for a block length
// and a setting.
template <typename Make>
void addPeer(std::vector<CaseInfo>& all, const std::string& name, Make make) {
    // Fourstage's ramps have to be at least 10 times as fast as the peer's, its sustain twice.
    // The peers end a note by an event and read no gate per sample, so their hold is held
    // against Fourstage's under a static gate (pin events): as a host runs it, asleep, and, with
    // no target, kept awake and filling its output every block. None reads a streaming gate,
    // which sustain-gate-streaming scans, so that case has no peer.
    const struct {
        Stage stage;
        const char* name;
        const char* fourstage;
        double minRatio;
    } rows[] = {{Attack, "attack", "fourstage/attack", 10.0},
                {Decay, "decay", "fourstage/decay", 10.0},
                {Sustain, "sustain", "fourstage/sustain-asleep", 2.0},
                {Sustain, "sustain-against-awake", "fourstage/sustain-static-gate", 0.0},
                {Release, "release", "fourstage/release", 10.0}};
    for (const auto& r : rows) {
        const Stage stage = r.stage;
        all.push_back({"peer/" + name + "-" + r.name, sampleBlockLengths(), 0, "sample", "",
                       r.fourstage, 0, r.minRatio, 0,
                       [make, stage](int32_t blockLength) -> std::unique_ptr<Case> {
                           return std::make_unique<PeerCase>(make(blockLength, Setting(stage)),
                                                             stage, blockLength);
                       }});
    }
}

template <typename E, typename... Args> auto envelope(Args... args) {
    return [=](int32_t blockLength, Setting s) -> std::unique_ptr<Envelope> {
        return std::make_unique<E>(blockLength, s, args...);
    };
}

} // namespace

void addPeerCases(std::vector<CaseInfo>& all) {
#ifdef MP_JUCE_ADSR
    addPeer(all, "juce-adsr-getNextSample", envelope<JuceEnvelope>(false));
    addPeer(all, "juce-adsr-applyEnvelopeToBuffer", envelope<JuceEnvelope>(true));
#endif
#ifdef MP_STK_ADSR
    addPeer(all, "stk-adsr-tick", envelope<StkEnvelope>(false));
    addPeer(all, "stk-adsr-tick-frames", envelope<StkEnvelope>(true));
#endif
#ifdef MP_FAUST_ADSR
    addPeer(all, "faust-adsr-compute", envelope<FaustEnvelope>());
#endif
    addPeer(all, "textbook-adsr", envelope<TextbookEnvelope>());
}

} // namespace mpbench
