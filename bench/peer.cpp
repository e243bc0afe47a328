#include "peer.h"

#include "bench_support.h"

#ifdef MP_JUCE_ADSR
#include <algorithm>

// What juce_ADSR.h needs of the rest of JUCE: its macros and an AudioBuffer of one channel.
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
        for (int i = start; i < start + n; ++i)
            samples[i] *= gain;
    }

private:
    FloatType* samples;
    int length;
};
} // namespace juce
#include MP_JUCE_ADSR
#endif

namespace mpbench {

#ifdef MP_JUCE_ADSR
namespace {

// juce::ADSR in its attack of 10 s at 48 kHz, writing the envelope or applying it to a buffer.
class JuceCase : public Case {
public:
    JuceCase(int32_t blockLength, bool apply)
        : blockLength(blockLength), apply(apply), out(blockLength), view(out.data(), blockLength) {
        adsr.setSampleRate(48000.0);
        adsr.setParameters({10.0f, 10.0f, 0.7f, 10.0f});
        blocksInState = 480000 / blockLength - 2;
    }
    void prepare() override {
        adsr.reset();
        adsr.noteOn();
        run();
        const float a = adsr.getNextSample();
        run();
        expectState(adsr.getNextSample() > a && adsr.isActive(), "the attack rises");
        out.fill(1.0f);
    }
    void run() override {
        if (apply) {
            adsr.applyEnvelopeToBuffer(view, 0, blockLength);
        } else {
            float* samples = out.data();
            for (int32_t i = 0; i < blockLength; ++i)
                samples[i] = adsr.getNextSample();
        }
    }

private:
    int32_t blockLength;
    bool apply;
    Buffer out;
    juce::AudioBuffer<float> view;
    juce::ADSR adsr;
};

} // namespace

void addPeerCases(std::vector<CaseInfo>& all) {
    const std::vector<int32_t>& both = sampleBlockLengths();
    auto make = [](bool apply) {
        return [apply](int32_t blockLength) -> std::unique_ptr<Case> {
            return std::make_unique<JuceCase>(blockLength, apply);
        };
    };
    // The peer has to take at least twice the time of Fourstage's matching case.
    all.push_back({"peer/juce-adsr-getNextSample-attack", both, 0, "sample", "", "fourstage/attack",
                   0, 2.0, 0, make(false)});
    all.push_back({"peer/juce-adsr-applyEnvelopeToBuffer-attack", both, 0, "sample", "",
                   "fourstage/attack-overall-streaming", 0, 2.0, 0, make(true)});
}
#else
void addPeerCases(std::vector<CaseInfo>&) {}
#endif

} // namespace mpbench
