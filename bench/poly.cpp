#include "poly.h"

#include "adsr.h"
#include "bench_support.h"
#include "hushgate.h"

#include <cstdio>

namespace mpbench {
namespace {

using fourstage::Adsr;

constexpr int32_t blockLength = 64;

// One voice: an ADSR whose output is the Hushgate's input. A sounding voice holds its sustain
// level under a streaming expression signal (the overall level); a silent one rests at 0.0
// with its Hushgate told the voice is inactive.
struct Voice {
    explicit Voice(bool sounding)
        : adsr(library("Fourstage"), u"Kolvandra ADSR", 48000.0f, blockLength),
          hushgate(library("Hushgate"), u"KVD Hushgate", 48000.0f, blockLength),
          gate(blockLength, sounding ? 1.0f : 0.0f), times(blockLength), sustain(blockLength, 0.7f),
          overall(blockLength), trigger(blockLength), level(blockLength), out(blockLength) {
        for (int32_t i = 0; i < blockLength; ++i)
            overall[i] = sounding ? 0.5f + 0.5f * float(i) / blockLength : 0.8f;
        adsr.plugin->open();
        adsr.plugin->assignBuffer(Adsr::Trigger, trigger.data());
        adsr.plugin->assignBuffer(Adsr::Gate, gate.data());
        for (int32_t id : {Adsr::Attack, Adsr::Decay, Adsr::Release})
            adsr.plugin->assignBuffer(id, times.data());
        adsr.plugin->assignBuffer(Adsr::Sustain, sustain.data());
        adsr.plugin->assignBuffer(Adsr::OverallLevel, overall.data());
        adsr.plugin->assignBuffer(Adsr::Output, level.data());
        hushgate.plugin->open();
        hushgate.plugin->assignBuffer(Hushgate::PinInput1, level.data());
        hushgate.plugin->assignBuffer(Hushgate::PinOutput, out.data());

        EventList adsrStart, hushgateStart;
        adsrStart.graphStart();
        hushgateStart.graphStart();
        if (sounding) {
            // The note: the gate's new constant 1.0.
            adsrStart.streamStop(0, Adsr::Gate).streamStart(0, Adsr::OverallLevel);
            hushgateStart.streamStart(0, Hushgate::PinInput1);
        } else {
            // The voice's envelope put to rest: its output becomes a constant 0.0.
            adsrStart.value(0, Adsr::Reset, 1.0f);
        }
        hushgateStart.value(0, Hushgate::PinVoiceActive, sounding ? 1.0f : 0.0f);
        adsr.process(blockLength, adsrStart);
        hushgate.process(blockLength, hushgateStart);
    }

    AudioModule adsr, hushgate;
    Buffer gate, times, sustain, overall, trigger, level, out;
};

class PolyCase : public Case {
public:
    PolyCase(int32_t voiceCount, int32_t sounding) : sounding(sounding) {
        for (int32_t v = 0; v < voiceCount; ++v)
            voices.push_back(std::make_unique<Voice>(v < sounding));
    }
    void prepare() override {
        awake.clear();
        for (auto& voice : voices)
            awake.insert(awake.end(), {&voice->adsr, &voice->hushgate});
        for (int32_t b = 0; b < 4; ++b)
            run();
        for (size_t v = 0; v < voices.size(); ++v) {
            const bool shouldSound = int32_t(v) < sounding;
            const Voice& voice = *voices[v];
            expectState(voice.adsr.host.asleep != shouldSound &&
                            voice.hushgate.host.asleep != shouldSound,
                        "sounding voices awake, silent ones asleep");
            expectState(!shouldSound || voice.out[blockLength - 1] != 0.0f, "a voice sounds");
        }
        asleepBlocks = runs = 0;
    }
    // The host's block: it calls the modules awake, in voice order, and takes a module that
    // asked for sleep off its list until an event wakes it.
    void run() override {
        asleepBlocks += int64_t(2 * voices.size() - awake.size());
        size_t kept = 0;
        for (AudioModule* m : awake) {
            m->plugin->process(blockLength, nullptr);
            if (!m->host.asleep) awake[kept++] = m;
        }
        awake.resize(kept);
        ++runs;
    }
    std::string note() const override {
        const double moduleBlocks = double(runs) * 2.0 * double(voices.size());
        char text[64];
        std::snprintf(text, sizeof text, "asleep %.1f%%",
                      moduleBlocks > 0 ? 100.0 * double(asleepBlocks) / moduleBlocks : 0.0);
        return text;
    }

private:
    int32_t sounding;
    int64_t runs = 0;
    int64_t asleepBlocks = 0;
    std::vector<std::unique_ptr<Voice>> voices;
    std::vector<AudioModule*> awake;
};

} // namespace

void addPolyCases(std::vector<CaseInfo>& all) {
    auto make = [](int32_t voices, int32_t sounding) {
        return [=](int32_t) -> std::unique_ptr<Case> {
            return std::make_unique<PolyCase>(voices, sounding);
        };
    };
    const std::vector<int32_t> block{blockLength};
    // Per sounding voice and block; 64 voices with 8 sounding against 8 voices alone.
    all.push_back({"poly/8-voices-alone", block, 8, "voice-block", "", "", 0, 0, 0, make(8, 8)});
    all.push_back({"poly/64-voices-8-sounding", block, 8, "voice-block", "", "poly/8-voices-alone",
                   1.25, 0, 0, make(64, 8)});
    all.push_back({"poly/64-voices-16-sounding", block, 16, "voice-block", "",
                   "poly/8-voices-alone", 0, 0, 0, make(64, 16)});
    all.push_back({"poly/64-voices-64-sounding", block, 64, "voice-block", "",
                   "poly/8-voices-alone", 0, 0, 0, make(64, 64)});
}

} // namespace mpbench
