// The patch runner with the real module libraries: the order of modules, events carried along
// connections at their samples and sorted by time, sleep and voices, host-side sources, any
// duration, the budget of what a run holds, no allocation once running, and CPU times that
// are the modules' and not the clock's.
#include "files/wav_file.h"
#include "patch/pin_catalogue.h"
#include "run/patch_runner.h"
#include "support/rendered_patch.h"
#include "support/test_support.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

using mphost::Patch;
using mphost::PatchRunner;

namespace {

const mphost::PinCatalogue& catalogue() {
    static const mphost::PinCatalogue pins =
        mphost::descriptionCatalogue("plugins", MP_SOURCE_DIR "/descriptions");
    return pins;
}

const mphost::WavReader wavReader = mphost::readWav;

Patch patchOf(const std::string& json) {
    return mphost::parsePatch(json, "test.json", catalogue(), wavReader);
}

// Runs the whole patch, as read from its text.
struct Rendered : mptest::RenderedPatch {
    explicit Rendered(const std::string& json) : RenderedPatch(patchOf(json)) {}
};

int64_t firstNonZero(const std::vector<float>& samples) {
    for (size_t k = 0; k < samples.size(); ++k)
        if (samples[k] != 0.0f) return int64_t(k);
    return -1;
}

// A trigger into Gatespan, whose gate opens an ADSR; the envelope's first sample above 0
// comes at the trigger's own sample, in the same block, whichever module the file names first.
std::string chain(int blockLength, int trigger, bool downstreamFirst) {
    const std::string span = R"("span": { "library": "Gatespan", "id": "XLQ_Gatespan",
                                          "values": { "Time 1": 0.5 } })";
    const std::string adsr = R"("adsr": { "library": "Fourstage", "id": "Kolvandra ADSR",
                                          "values": { "Attack": 0, "Release": 0 } })";
    return R"({ "sampleRate": 44100, "blockLength": )" + std::to_string(blockLength) +
           R"(, "duration": 2000, "modules": { )" +
           (downstreamFirst ? adsr + "," + span : span + "," + adsr) +
           R"( }, "sources": { "t": { "type": "triggers", "start": )" + std::to_string(trigger) +
           R"(, "period": 5000, "count": 1 } },
              "connections": [ { "from": "t", "to": "span.Trigger" },
                               { "from": "span.Gate", "to": "adsr.Gate" } ],
              "probes": { "gate": "span.Gate", "env": "adsr.Output" } })";
}

TEST(PatchRunnerTest, EventsTravelAlongConnectionsWithinTheBlock) {
    struct Case {
        const char* name;
        int blockLength, trigger;
        bool downstreamFirst;
    };
    const Case cases[] = {
        {"mid-block", 64, 100, false},
        {"downstream named first", 64, 100, true},
        {"first sample of a block", 64, 128, true},
        {"last sample of a block", 64, 127, true},
        {"one-sample blocks", 1, 37, true},
        {"block longer than the stretch", 1500, 777, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Rendered r(chain(c.blockLength, c.trigger, c.downstreamFirst));
        EXPECT_EQ(firstNonZero(r.probe("gate")), c.trigger);
        EXPECT_EQ(firstNonZero(r.probe("env")), c.trigger);
    }
}

// Bivox's integer code output drives a second Bivox's Hold Step: each code arrives as a pin
// value at the sample where the first one's step changes.
TEST(PatchRunnerTest, ControlOutputsArriveAsPinValuesAtTheirSample) {
    const Rendered r(R"({ "sampleRate": 44100, "blockLength": 64, "duration": 20000,
      "modules": {
        "follower": { "library": "Bivox", "id": "XLQ_Bivox", "values": {
          "Step 1 Offset": 2, "Step 2 Offset": 3, "Step 3 Offset": 4, "Step 4 Offset": 5,
          "Step 5 Offset": 6, "Step 6 Offset": 7 } },
        "leader": { "library": "Bivox", "id": "XLQ_Bivox", "values": {
          "Rate": 0.7, "Last Step": 3, "Step 1 Mode": 2, "Step 2 Mode": 3, "Step 3 Mode": 4,
          "Step 4 Mode": 5 } } },
      "connections": [ { "from": "leader.Code Out", "to": "follower.Hold Step" } ],
      "probes": { "code": "leader.Code Out", "held": "follower.Offset Out" } })");
    const auto& code = r.probe("code");
    const auto& held = r.probe("held");
    // Codes 3, 2, 4, 5 hold steps 3, 2, 4 and 5, whose offsets are (n - 1) / 120 for n = 4,
    // 3, 5, 6.
    int changes = 0;
    for (size_t k = 1; k < code.size(); ++k) {
        if (code[k] != code[k - 1]) ++changes;
        const int n = int(code[k]) + 1;
        ASSERT_EQ(held[k], float(n - 1) * 0.008333334f) << "sample " << k;
    }
    EXPECT_GT(changes, 20);
}

// An ADSR feeding a Hushgate: whenever the envelope holds still, both stop streaming and the
// Hushgate sleeps, its output holding the last value; each change of the envelope wakes it at
// its sample.
TEST(PatchRunnerTest, SleepingModulesWakeOnTheirEvents) {
    const Rendered r(R"({ "sampleRate": 44100, "blockLength": 64, "duration": 30000,
      "modules": {
        "adsr": { "library": "Fourstage", "id": "Kolvandra ADSR",
                  "values": { "Attack": 0, "Decay": 0, "Release": 0 } },
        "hush": { "library": "Hushgate", "id": "KVD Hushgate" } },
      "sources": { "gate": { "type": "steps", "steps": [[1000, 1], [3000, 0], [20001, 1]] } },
      "connections": [ { "from": "gate", "to": "adsr.Gate" },
                       { "from": "adsr.Output", "to": "hush.Input1" } ],
      "probes": { "out": "hush.Output", "env": "adsr.Output" } })");
    const auto& out = r.probe("out");
    EXPECT_EQ(out, r.probe("env"));
    EXPECT_EQ(out[1000 + 44], 1.0f);
    EXPECT_EQ(out[2999], 0.5f);
    EXPECT_EQ(out[19999], 0.0f);
    EXPECT_EQ(out[29999], 0.5f);
    size_t hush = 0;
    while (r.patch.instances[hush].name != "hush")
        ++hush;
    const auto& asleep = r.asleep[hush];
    ASSERT_EQ(asleep.size(), 469u);
    // Awake where the envelope moves: attack and decay, release, the second note's start.
    for (int64_t sample : {1000, 1050, 3000, 3020, 20001, 20060})
        EXPECT_FALSE(asleep[size_t(sample / 64)]) << "sample " << sample;
    // Asleep where it holds: before the note, during the sustain, after the release.
    for (int64_t sample : {500, 2000, 2900, 5000, 19900, 25000})
        EXPECT_TRUE(asleep[size_t(sample / 64)]) << "sample " << sample;
    EXPECT_GT(r.stats("hush").blocksAsleep, 440);
}

TEST(PatchRunnerTest, SilentVoicesAreNotCalled) {
    const Rendered r(R"({ "sampleRate": 48000, "blockLength": 32, "duration": "1s",
      "voices": { "count": 4, "release": "50ms",
        "modules": {
          "clock": { "library": "Bivox", "id": "XLQ_Bivox", "values": { "Rate": 0.2 } },
          "adsr": { "library": "Fourstage", "id": "Kolvandra ADSR",
                    "values": { "Attack": 0, "Release": 0.2 } },
          "hush": { "library": "Hushgate", "id": "KVD Hushgate" } },
        "connections": [ { "from": "gate", "to": "adsr.Gate" },
                         { "from": "clock.Level Out", "to": "adsr.Trigger" },
                         { "from": "adsr.Output", "to": "hush.Input1" } ],
        "probes": { "mix": "hush.Output" },
        "notes": [ { "voice": 1, "on": "100ms", "off": "300ms" } ] } })");
    const int64_t blocks = 48000 / 32;
    for (const char* idle : {"clock[0]", "adsr[2]", "hush[3]", "clock[3]"})
        EXPECT_GE(r.stats(idle).blocksAsleep, blocks - 2) << idle;
    // The playing voice runs through its note and release, its Bivox included, and is
    // suspended again afterwards.
    const auto& clock = r.stats("clock[1]");
    EXPECT_GE(clock.samplesProcessed, 48000 * 250 / 1000);
    EXPECT_LT(clock.samplesProcessed, 48000 * 400 / 1000);
    EXPECT_EQ(firstNonZero(r.probe("mix")), 4800);
}

// A run block by block: each probe's sample bits, and after each block every instance's sleep,
// its figures and its event times.
struct BlockByBlock {
    std::vector<std::vector<uint32_t>> probes;
    std::vector<std::vector<int64_t>> instances;
};

BlockByBlock blockByBlock(const Patch& patch, bool wholeVoices) {
    PatchRunner runner(patch, "plugins");
    runner.sleepVoicesWhole(wholeVoices);
    BlockByBlock r{std::vector<std::vector<uint32_t>>(patch.probes.size()),
                   std::vector<std::vector<int64_t>>(patch.instances.size())};
    for (bool more = true; more;) {
        more = runner.run(1);
        for (size_t p = 0; p < r.probes.size(); ++p)
            for (int32_t k = 0; k < runner.lastBlockLength(); ++k) {
                uint32_t bits;
                std::memcpy(&bits, runner.probeBlock(p) + k, 4);
                r.probes[p].push_back(bits);
            }
        for (size_t i = 0; i < r.instances.size(); ++i) {
            const mphost::InstanceStats& s = runner.stats(i);
            r.instances[i].insert(r.instances[i].end(),
                                  {int64_t(runner.asleep(i)), s.blocksAsleep, s.samplesProcessed,
                                   s.process.calls, int64_t(runner.eventTimes(i).size())});
        }
    }
    for (size_t i = 0; i < r.instances.size(); ++i)
        r.instances[i].insert(r.instances[i].end(), runner.eventTimes(i).begin(),
                              runner.eventTimes(i).end());
    return r;
}

// Voices left out of the block loop while they sleep whole give what calling on every
// instance every block gives, bit for bit, block by block: notes at a block's edges and
// within it, a note within the release of the one before, signals that step, ramp, play a
// file or an oscillator while the voice sleeps, modules asleep in a note's sustain, probes
// of a voice's pins and sources at zero and not, a voice fed from outside itself, and a
// last block shorter than the others.
TEST(PatchRunnerTest, VoicesSleepingWholeGiveTheSameRun) {
    std::vector<float> file(3100);
    for (size_t k = 0; k < file.size(); ++k)
        file[k] = k < 1500 ? 0.0f : float(k % 300) / 300.0f;
    mphost::writeWav("voice_source.wav", file, 44100);
    const std::string modules = R"(
        "clock": { "library": "Bivox", "id": "XLQ_Bivox", "values": {
          "Rate": 0.3, "Swing": 0.3, "Last Step": 3, "Step 1 Mode": 5, "Step 3 Mode": 5 } },
        "span": { "library": "Gatespan", "id": "XLQ_Gatespan", "values": { "Time 1": 0.2 } },
        "env": { "library": "Fourstage", "id": "Kolvandra ADSR",
                 "values": { "Decay": 0.2, "Sustain": 0.4, "Release": 0.3 } },
        "hush": { "library": "Hushgate", "id": "KVD Hushgate", "values": { "legacyMode": false } } )";
    const std::string chain = R"(
        { "from": "gate", "to": "clock.Trigger" },
        { "from": "clock.Level Out", "to": "span.Trigger" },
        { "from": "span.Gate", "to": "env.Trigger" },
        { "from": "gate", "to": "env.Gate" },
        { "from": "env.Output", "to": "hush.Input1" } )";
    struct Case {
        const char* name;
        std::string patch;
    };
    const Case cases[] = {
        {"notes at and within block edges, held and moving signals",
         R"({ "sampleRate": 44100, "blockLength": 37, "duration": 20011,
           "voices": { "count": 6, "release": "5ms", "modules": { )" +
             modules + R"( },
             "sources": { "tone": { "type": "saw", "frequency": 330, "amplitude": 0.2 },
                          "level": { "type": "steps", "initial": 0.25, "steps": [[9000, 0.5]] },
                          "slope": { "type": "ramps", "points": [[3000, 0], [5000, 1]] },
                          "file": { "type": "wav", "file": "voice_source.wav" } },
             "connections": [ )" +
             chain + R"(, { "from": "tone", "to": "env.Overall Level" },
                          { "from": "file", "to": "env.Attack" } ],
             "probes": { "mix": "hush.Output", "gates": "env.Gate", "levels": "level",
                         "slopes": "slope" },
             "notes": [ { "voice": 0, "on": 37, "off": 74 }, { "voice": 0, "on": 7400, "off": 7437 },
                        { "voice": 1, "on": 1000, "off": 4000 },
                        { "voice": 1, "on": 4100, "off": 4200 },
                        { "voice": 2, "on": 0, "off": 100 },
                        { "voice": 3, "on": 5000, "off": 19000 },
                        { "voice": 5, "on": 19999, "off": 20011 } ] },
           "probes": { "env 4": "env[4].Output", "clock 5": "clock[5].Level Out",
                       "tone 4": "tone[4]", "file 2": "env[2].Attack" } })"},
        {"modules asleep through a note's sustain, a voice fed from outside",
         R"({ "sampleRate": 44100, "blockLength": 64, "duration": 30000,
           "sources": { "kick": { "type": "triggers", "start": 9000, "period": 5000, "count": 3 } },
           "voices": { "count": 3, "release": "20ms",
             "modules": {
               "clock": { "library": "Bivox", "id": "XLQ_Bivox", "values": { "Rate": 0.2 } },
               "env": { "library": "Fourstage", "id": "Kolvandra ADSR",
                        "values": { "Attack": 0, "Decay": 0, "Sustain": 0.6, "Release": 0 } },
               "hush": { "library": "Hushgate", "id": "KVD Hushgate" } },
             "connections": [ { "from": "gate", "to": "env.Gate" },
                              { "from": "gate", "to": "clock.Trigger" },
                              { "from": "env.Output", "to": "hush.Input1" } ],
             "probes": { "mix": "hush.Output" },
             "notes": [ { "voice": 0, "on": 1000, "off": 25000 },
                        { "voice": 1, "on": 500, "off": 900 },
                        { "voice": 2, "on": 2000, "off": 2100 } ] },
           "connections": [ { "from": "kick", "to": "env[2].Trigger" } ],
           "probes": { "env 0": "env[0].Output", "clock 0": "clock[0].Level Out" } })"},
    };
    for (const Case& c : cases)
        for (const bool feedsLater : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (feedsLater ? ", modules run after one fed" : ""));
            Patch patch = patchOf(c.patch);
            // An order no patch file gives: the Gatespans and Bivoxes last, their events
            // reaching the modules they feed in the next block.
            if (feedsLater)
                std::stable_partition(patch.order.begin(), patch.order.end(), [&](mphost::Node n) {
                    return n.isSource || patch.instances[size_t(n.index)].library == "Fourstage" ||
                           patch.instances[size_t(n.index)].library == "Hushgate";
                });
            const BlockByBlock whole = blockByBlock(patch, true), each = blockByBlock(patch, false);
            for (size_t p = 0; p < patch.probes.size(); ++p)
                EXPECT_EQ(whole.probes[p], each.probes[p]) << patch.probes[p].name;
            for (size_t i = 0; i < patch.instances.size(); ++i)
                EXPECT_EQ(whole.instances[i], each.instances[i]) << patch.instances[i].name;
        }
}

TEST(PatchRunnerTest, SourcesGiveTheirSignals) {
    const Rendered r(R"({ "sampleRate": 48000, "blockLength": 64, "duration": 48000,
      "sources": {
        "steps": { "type": "steps", "initial": 0.5, "steps": [["250ms", 2], [13000, -1]] },
        "ramp": { "type": "ramps", "points": [[100, 0], [300, 1], [400, 1], [500, -1]] },
        "gates": { "type": "gates", "start": "1ms", "period": 1000, "width": "10ms", "count": 3,
                   "level": 0.7 },
        "triggers": { "type": "triggers", "start": 5, "period": 7, "count": 2 },
        "sine": { "type": "sine", "frequency": 480, "amplitude": 0.5 },
        "square": { "type": "square", "frequency": 1200 },
        "saw": { "type": "saw", "frequency": 1200 },
        "noise": { "type": "noise", "seed": 7 },
        "noise again": { "type": "noise", "seed": 7 },
        "other noise": { "type": "noise", "seed": 8 } },
      "probes": { "steps": "steps", "ramp": "ramp", "gates": "gates", "triggers": "triggers",
                  "sine": "sine", "square": "square", "saw": "saw", "noise": "noise",
                  "noise again": "noise again", "other noise": "other noise" } })");
    struct Sample {
        const char* probe;
        size_t at;
        float value;
    };
    const Sample samples[] = {
        {"steps", 11999, 0.5f}, {"steps", 12000, 2.0f}, {"steps", 13000, -1.0f},
        {"ramp", 99, 0.0f},     {"ramp", 200, 0.5f},    {"ramp", 300, 1.0f},
        {"ramp", 450, 0.0f},    {"ramp", 500, -1.0f},   {"ramp", 47999, -1.0f},
        {"gates", 47, 0.0f},    {"gates", 48, 0.7f},    {"gates", 527, 0.7f},
        {"gates", 528, 0.0f},   {"gates", 2048, 0.7f},  {"gates", 3048, 0.0f},
        {"triggers", 4, 0.0f},  {"triggers", 5, 1.0f},  {"triggers", 6, 0.0f},
        {"triggers", 12, 1.0f}, {"triggers", 19, 0.0f}, {"sine", 0, 0.0f},
        {"sine", 25, 0.5f},     {"sine", 75, -0.5f},    {"square", 0, 1.0f},
        {"square", 19, 1.0f},   {"square", 21, -1.0f},  {"saw", 0, -1.0f},
        {"saw", 20, 0.0f},
    };
    for (const Sample& s : samples)
        EXPECT_NEAR(r.probe(s.probe).at(s.at), s.value, 1e-6) << s.probe << " at " << s.at;
    EXPECT_EQ(r.probe("noise"), r.probe("noise again"));
    EXPECT_NE(r.probe("noise"), r.probe("other noise"));
    float largest = 0;
    for (float v : r.probe("noise"))
        largest = std::max(largest, std::fabs(v));
    EXPECT_LE(largest, 1.0f);
    EXPECT_GT(largest, 0.99f);
}

// A WAV source plays its file, then 0, from the patch's folder.
TEST(PatchRunnerTest, WavSourcesPlayTheirFile) {
    std::vector<float> samples(1000);
    for (size_t k = 0; k < samples.size(); ++k)
        samples[k] = float(k) / 1000.0f - 0.25f;
    mphost::writeWav("wav_source.wav", samples, 44100);
    const Rendered r(R"({ "sampleRate": 44100, "blockLength": 64, "duration": 1500,
      "sources": { "file": { "type": "wav", "file": "wav_source.wav" } },
      "probes": { "file": "file" } })");
    std::vector<float> expected = samples;
    expected.resize(1500, 0.0f);
    EXPECT_EQ(r.probe("file"), expected);
}

// Two trigger trains, one on the odd samples and one on the even, into one ADSR: in a block
// of 65536 samples the second train's events come after all the first's and are put in time
// order in a time that grows as n log n, not as n^2 (which took six seconds for the block),
// giving what short blocks give.
TEST(PatchRunnerTest, EventsOutOfOrderAreSortedByTimeQuickly) {
    auto trains = [](int blockLength) {
        return R"({ "sampleRate": 44100, "blockLength": )" + std::to_string(blockLength) +
               R"(, "duration": 65536,
          "modules": { "adsr": { "library": "Fourstage", "id": "Kolvandra ADSR" } },
          "sources": { "even": { "type": "triggers", "period": 2, "count": 33000 },
                       "odd": { "type": "triggers", "start": 1, "period": 2, "count": 33000 } },
          "connections": [ { "from": "even", "to": "adsr.Gate" },
                           { "from": "odd", "to": "adsr.Trigger" } ],
          "probes": { "env": "adsr.Output" } })";
    };
    const auto start = std::chrono::steady_clock::now();
    const Rendered longBlocks(trains(65536));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 3.0);
    const Rendered shortBlocks(trains(64));
    EXPECT_EQ(longBlocks.probe("env"), shortBlocks.probe("env"));
}

// A duration near the end of int64_t runs block by block like any other; none under one
// sample is run at all.
TEST(PatchRunnerTest, AnyDurationRunsItsBlocks) {
    Patch patch = patchOf(chain(64, 100, false));
    patch.duration = INT64_MAX;
    PatchRunner runner(patch, "plugins");
    EXPECT_TRUE(runner.run(3));
    EXPECT_EQ(runner.blocksDone(), 3);
    EXPECT_EQ(runner.samplesDone(), 3 * 64);
    for (const int64_t duration : {int64_t(0), int64_t(-64), INT64_MIN}) {
        patch.duration = duration;
        EXPECT_THROW(PatchRunner(patch, "plugins"), std::runtime_error) << duration;
    }
}

// What a run holds is known before anything is loaded: past the budget the patch is refused,
// naming the block length.
TEST(PatchRunnerTest, BlocksBeyondTheBudgetAreRefused) {
    Patch patch = patchOf(R"({ "sampleRate": 44100, "blockLength": 65536, "duration": 100,
      "modules": { "a": { "library": "Gatespan", "id": "XLQ_Gatespan" } },
      "probes": { "gate": "a.Gate" } })");
    patch.instances.resize(1000, patch.instances[0]);
    try {
        PatchRunner runner(patch, "plugins");
        ADD_FAILURE() << "ran";
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        EXPECT_EQ(message.rfind("/blockLength: blocks of 65536 samples for ", 0), 0u) << message;
        EXPECT_NE(message.find("MiB, more than the 256 MiB a render may hold"), std::string::npos)
            << message;
    }
}

// The CPU time per instance is the modules' work, not the clock reading it: Hushgates passing
// a tone through cost less a call than one reading of steady_clock, and their time in all is
// less than the whole run takes without timing the calls. Each the least of a few runs, the
// least disturbed by other work on the machine.
TEST(PatchRunnerTest, CpuTimeIsTheModulesWorkNotTheClock) {
    std::string gates, connections;
    for (int k = 0; k < 32; ++k) {
        const std::string name = "hush" + std::to_string(k);
        gates +=
            (k ? ", \"" : "\"") + name +
            R"(": { "library": "Hushgate", "id": "KVD Hushgate", "values": { "VoiceActive": 1 } })";
        connections +=
            (k ? ", " : "") + std::string(R"({ "from": "tone", "to": ")") + name + R"(.Input1" })";
    }
    const Patch patch = patchOf(R"({ "sampleRate": 44100, "blockLength": 64, "duration": "1s",
      "modules": { )" + gates + R"( }, "sources": { "tone": { "type": "saw", "frequency": 220 } },
      "connections": [ )" + connections +
                                R"( ], "probes": { "out": "hush0.Output" } })");
    using Clock = std::chrono::steady_clock;
    const auto nanoseconds = [](Clock::duration d) {
        return std::chrono::duration<double, std::nano>(d).count();
    };
    double untimedRun = INFINITY, timedCalls = INFINITY, perCall = INFINITY, reading = INFINITY;
    for (int round = 0; round < 5; ++round) {
        for (const bool timed : {false, true}) {
            PatchRunner runner(patch, "plugins");
            runner.timeCalls(timed);
            const auto start = Clock::now();
            while (runner.run(64)) {
            }
            const double whole = nanoseconds(Clock::now() - start);
            if (!timed) {
                untimedRun = std::min(untimedRun, whole);
                continue;
            }
            double modules = 0;
            int64_t calls = 0;
            for (size_t i = 0; i < patch.instances.size(); ++i) {
                modules += runner.stats(i).process.nanoseconds();
                calls += runner.stats(i).process.calls;
            }
            ASSERT_EQ(calls, 32 * (44100 / 64 + 1));
            timedCalls = std::min(timedCalls, modules);
            perCall = std::min(perCall, modules / double(calls));
        }
        constexpr int readings = 1000;
        const auto start = Clock::now();
        for (int k = 0; k < readings; ++k)
            Clock::now();
        reading = std::min(reading, nanoseconds(Clock::now() - start) / readings);
    }
#if !defined(__SANITIZE_ADDRESS__)
    // Under the sanitizers a module's own work costs more than a reading.
    EXPECT_LT(perCall, reading);
#endif
    EXPECT_LT(timedCalls, untimedRun);
    EXPECT_GT(timedCalls, 0.0);
}

TEST(PatchRunnerTest, AllocatesNothingOnceRunning) {
    const Patch patch =
        mphost::readPatch(MP_SOURCE_DIR "/scenarios/poly16.json", catalogue(), wavReader);
    PatchRunner runner(patch, "plugins");
    for (const char* library : {"Bivox", "Fourstage", "Gatespan", "Hushgate"})
        mptest::watchLibraryAllocations(pluginPath(library));
    runner.run(1);
    mptest::AllocationCounter counter;
    while (runner.run(100)) {
    }
    EXPECT_EQ(counter.count(), 0);
    EXPECT_TRUE(runner.problems().empty());
}

} // namespace
