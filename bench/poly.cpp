#include "poly.h"

#include "files/wav_file.h"
#include "patch/patch.h"
#include "patch/pin_catalogue.h"
#include "run/patch_runner.h"

#include "bench_support.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace mpbench {
namespace {

constexpr int32_t blockLength = 64;
constexpr int64_t durationBlocks = 1 << 16; // 95 s at 44.1 kHz
constexpr int32_t startBlocks = 8;          // before every voice is in its state
constexpr int64_t measuredBlocks = 2048;

// Each voice a Bivox clock started by the note, whose accented steps fire a Gatespan that
// retriggers an ADSR under the note's gate, into a Hushgate (the voices of
// scenarios/poly16.json without their host-side tone); the first voices hold one note from
// the second block to the end, the others play nothing. The patch's probe mixes the voices.
std::string polyPatch(int32_t voices, int32_t sounding) {
    std::string notes;
    for (int32_t v = 0; v < sounding; ++v)
        notes += std::string(v ? ", " : "") + R"({ "voice": )" + std::to_string(v) +
                 R"(, "on": 64, "off": )" + std::to_string(durationBlocks * blockLength) + " }";
    return R"({ "sampleRate": 44100, "blockLength": )" + std::to_string(blockLength) +
           R"(, "duration": )" + std::to_string(durationBlocks * blockLength) +
           R"(, "voices": { "count": )" + std::to_string(voices) + R"(, "release": "10ms",
      "modules": {
        "clock": { "library": "Bivox", "id": "XLQ_Bivox", "values": {
          "Rate": 0.12, "Swing": 0.3, "Last Step": 3,
          "Step 1 Mode": 5, "Step 2 Mode": 1, "Step 3 Mode": 5, "Step 4 Mode": 1 } },
        "span": { "library": "Gatespan", "id": "XLQ_Gatespan",
                  "values": { "Time 1": 0.3, "Time 2": 0, "Time 3": 0 } },
        "env": { "library": "Fourstage", "id": "Kolvandra ADSR",
                 "values": { "Attack": 0.15, "Decay": 0.4, "Sustain": 0.3, "Release": 0.5 } },
        "hush": { "library": "Hushgate", "id": "KVD Hushgate", "values": { "legacyMode": false } } },
      "connections": [ { "from": "gate", "to": "clock.Trigger" },
                       { "from": "clock.Level Out", "to": "span.Trigger" },
                       { "from": "span.Gate", "to": "env.Trigger" },
                       { "from": "gate", "to": "env.Gate" },
                       { "from": "env.Output", "to": "hush.Input1" } ],
      "probes": { "mix": "hush.Output" },
      "notes": [ )" +
           notes + " ] } }";
}

mphost::Patch readPolyPatch(int32_t voices, int32_t sounding) {
    const mphost::PinCatalogue catalogue =
        mphost::descriptionCatalogue("plugins", MP_SOURCE_DIR "/descriptions");
    return mphost::parsePatch(polyPatch(voices, sounding), "poly.json", catalogue, mphost::readWav);
}

// A block of the patch through the runner, its cycle counter off; the modules' share of a
// block comes from runs of their own with the counter on.
class PolyCase : public Case {
public:
    PolyCase(int32_t voices, int32_t sounding)
        : patch(readPolyPatch(voices, sounding)), sounding(sounding) {
        blocksInState = durationBlocks - startBlocks;
        measureShares();
    }
    void prepare() override {
        runner = std::make_unique<mphost::PatchRunner>(patch, "plugins");
        runner->timeCalls(false);
        runner->run(startBlocks);
        for (size_t i = 0; i < patch.instances.size(); ++i) {
            const mphost::ModuleInstance& m = patch.instances[i];
            if (m.voice >= sounding)
                expectState(runner->asleep(i), "silent voices asleep");
            else if (m.moduleId == "XLQ_Bivox")
                expectState(!runner->asleep(i), "playing voices' clocks running");
        }
    }
    void run() override { runner->run(1); }
    // ns per block: the modules' process calls, and the whole block with the counter on.
    std::string note() const override { return shares; }

private:
    // The least of three runs with the counter on, the least disturbed by other work.
    void measureShares() {
        double modules = INFINITY, whole = INFINITY;
        for (int round = 0; round < 3; ++round) {
            mphost::PatchRunner timed(patch, "plugins");
            timed.run(startBlocks);
            std::vector<mphost::CallTime> before;
            for (size_t i = 0; i < patch.instances.size(); ++i)
                before.push_back(timed.stats(i).process);
            const auto start = std::chrono::steady_clock::now();
            timed.run(measuredBlocks);
            whole = std::min(whole, std::chrono::duration<double, std::nano>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
            double sum = 0;
            for (size_t i = 0; i < patch.instances.size(); ++i) {
                const mphost::CallTime& now = timed.stats(i).process;
                sum += mphost::CallTime{now.calls - before[i].calls, now.ticks - before[i].ticks}
                           .nanoseconds();
            }
            modules = std::min(modules, sum);
        }
        char text[64];
        std::snprintf(text, sizeof text, "modules %.1f, counted %.1f", modules / measuredBlocks,
                      whole / measuredBlocks);
        shares = text;
    }

    mphost::Patch patch;
    int32_t sounding;
    std::unique_ptr<mphost::PatchRunner> runner;
    std::string shares;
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
