// What every audio module of the four libraries owes the host, whatever it does inside: once
// asleep, each output holds exactly the constant it announced, over every sample of its buffer;
// and after open again (the graph restarts) it behaves as a freshly opened one.
#include "adsr.h"
#include "bivox.h"
#include "gatespan.h"
#include "hushgate.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace gmpi;
using fourstage::Adsr;

namespace {

constexpr int32_t length = 64;

using mptest::AudioModule;

const AudioModule fourstage{"Fourstage",
                            u"Kolvandra ADSR",
                            {Adsr::Trigger, Adsr::Gate, Adsr::Attack, Adsr::Decay, Adsr::Sustain,
                             Adsr::Release, Adsr::OverallLevel},
                            {Adsr::Output}};
const AudioModule gatespan{"Gatespan",
                           u"XLQ_Gatespan",
                           {Gatespan::Trigger, Gatespan::Time1, Gatespan::Time2, Gatespan::Time3},
                           {Gatespan::Output}};
const AudioModule bivox{"Bivox",
                        u"XLQ_Bivox",
                        {Bivox::Trigger, Bivox::Rate, Bivox::Swing},
                        {Bivox::OffsetOut, Bivox::LevelOut}};
const AudioModule hushgate{
    "Hushgate", u"KVD Hushgate", {Hushgate::PinInput1}, {Hushgate::PinOutput}};

// A run in blocks of 64.
struct ModuleRun : mptest::ModuleRun<> {
    explicit ModuleRun(const AudioModule& made)
        : mptest::ModuleRun<>(made, settings()), outputs(made.outputs) {}
    static mphost::HostSettings settings() {
        mphost::HostSettings s;
        s.blockLength = length;
        return s;
    }
    const std::vector<int32_t> outputs;
};

// A sawtooth of amplitude 0.5 that never repeats a block, so that a stale sample shows.
float saw(int64_t s) {
    return float(s % 97) / 97.0f - 0.5f;
}

// What a patch sends from sample `at` on; the signals count their samples from `at`.
using Stimulus = std::function<void(mphost::BlockDriver& d, int64_t at)>;

mphost::Signal from(int64_t at, float (*signal)(int64_t)) {
    return [at, signal](int64_t s) { return signal(s - at); };
}

// Static values on every audio input of an ADSR, the reset input at 0.
void adsrAtRest(mphost::BlockDriver& d, int64_t at, float gate) {
    const float values[] = {0.0f, gate, 0.0f, 0.0f, 0.5f, 0.0f, 1.0f};
    for (int32_t pin = Adsr::Trigger; pin <= Adsr::OverallLevel; ++pin)
        d.streamStop(at, pin, values[pin]);
    d.pinValue(at, Adsr::Reset, 0.0f);
}

// ---------------------------------------------------------------------------------------
// Sleep: a module asks for sleep only once every output holds its announced constant in
// every sample of its buffer, since the host keeps the buffers as they are while it sleeps.

struct SleepCase {
    const char* name;
    const AudioModule& module;
    Stimulus stimulus;
    bool sleeps; // Gatespan and Bivox stream all the time and never sleep
};

// The ADSR's output goes quiet when a 100-sample gate's release ends at sample 101, while an
// input streams a saw, which stops at `stop`: before the output is quiet, or after it, within
// one block length or beyond.
Stimulus adsrQuietWhile(int32_t streamingPin, int64_t stop) {
    return [=](mphost::BlockDriver& d, int64_t at) {
        adsrAtRest(d, at, 1.0f);
        d.streamStart(at, streamingPin, from(at, saw));
        d.streamStop(at + 100, Adsr::Gate, 0.0f);
        d.streamStop(at + stop, streamingPin, 0.25f);
    };
}

// Hushgate fades from sample 100 and is silent from 364, announcing its output quiet there;
// its input streams a saw until `stop`.
Stimulus hushgateQuietWhile(int64_t stop, bool legacy = false) {
    return [=](mphost::BlockDriver& d, int64_t at) {
        d.streamStart(at, Hushgate::PinInput1, from(at, saw));
        d.pinValue(at, Hushgate::PinLegacyMode, legacy);
        d.pinValue(at, Hushgate::PinVoiceActive, 1.0f);
        d.pinValue(at + 100, Hushgate::PinVoiceActive, 0.0f);
        d.streamStop(at + stop, Hushgate::PinInput1, 0.25f);
    };
}

const SleepCase sleepCases[] = {
    {"ADSR, attack stops before the release ends", fourstage, adsrQuietWhile(Adsr::Attack, 60),
     true},
    {"ADSR, attack stops where the output goes quiet", fourstage, adsrQuietWhile(Adsr::Attack, 101),
     true},
    {"ADSR, attack stops one sample later", fourstage, adsrQuietWhile(Adsr::Attack, 102), true},
    {"ADSR, attack stops within one block length", fourstage, adsrQuietWhile(Adsr::Attack, 130),
     true},
    {"ADSR, attack stops one block length later", fourstage,
     adsrQuietWhile(Adsr::Attack, 101 + length), true},
    {"ADSR, attack stops beyond one block length", fourstage, adsrQuietWhile(Adsr::Attack, 400),
     true},
    {"ADSR, release time stops within one block length", fourstage,
     adsrQuietWhile(Adsr::Release, 140), true},
    {"ADSR, trigger stops within one block length", fourstage, adsrQuietWhile(Adsr::Trigger, 150),
     true},
    {"Hushgate, input stops while fading", hushgate, hushgateQuietWhile(200), true},
    {"Hushgate, input stops where the fade ends", hushgate, hushgateQuietWhile(364), true},
    {"Hushgate, input stops within one block length", hushgate, hushgateQuietWhile(400), true},
    {"Hushgate, input stops one block length later", hushgate, hushgateQuietWhile(428), true},
    {"Hushgate, input stops beyond one block length", hushgate, hushgateQuietWhile(1000), true},
    {"Hushgate in legacy mode, input stops within one block length", hushgate,
     hushgateQuietWhile(390, true), true},
    {"Gatespan, trigger train stops", gatespan,
     [](mphost::BlockDriver& d, int64_t at) {
         d.streamStart(at, Gatespan::Trigger, from(at, saw));
         for (int32_t pin : {Gatespan::Time1, Gatespan::Time2, Gatespan::Time3})
             d.streamStop(at, pin, 0.0f);
         d.streamStop(at + 300, Gatespan::Trigger, 0.0f);
     },
     false},
    {"Bivox, rate stops", bivox,
     [](mphost::BlockDriver& d, int64_t at) {
         d.streamStart(at, Bivox::Rate, from(at, saw));
         d.streamStop(at, Bivox::Trigger, 0.0f);
         d.streamStop(at, Bivox::Swing, 0.3f);
         d.streamStop(at + 300, Bivox::Rate, 0.5f);
     },
     false},
};

TEST(AudioModules, ASleepingModuleHoldsWhatItAnnouncedInEverySample) {
    for (const SleepCase& c : sleepCases) {
        SCOPED_TRACE(c.name);
        ModuleRun run(c.module);
        c.stimulus(run.driver, 0);
        const int64_t blocks = 40;
        run.driver.run(blocks);

        // The sample at which each output last announced that it does not stream, if it did.
        std::map<int32_t, int64_t> quietFrom;
        bool slept = false;
        for (int64_t block = 0; block < blocks; ++block) {
            bool asleep = !run.driver.wasProcessed(block);
            for (const mphost::HostCall& call : run.driver.callsOfBlock(block)) {
                if (call.kind == mphost::HostCall::SendPinStreaming) {
                    if (call.isStreaming)
                        quietFrom.erase(call.pinId);
                    else
                        quietFrom[call.pinId] = block * length + call.blockPosition;
                }
                asleep |= call.kind == mphost::HostCall::RequestSleep;
            }
            if (!asleep) continue;
            slept = true;
            for (int32_t pin : run.outputs) {
                ASSERT_EQ(quietFrom.count(pin), 1u)
                    << "asleep in block " << block << " with output " << pin << " streaming";
                const std::vector<float>& out = run.driver.output(pin);
                const float announced = out[size_t(quietFrom[pin])];
                for (int64_t s = block * length; s < (block + 1) * length; ++s)
                    ASSERT_EQ(out[size_t(s)], announced)
                        << "output " << pin << ", sample " << s << " of block " << block
                        << " asleep, announced quiet from " << quietFrom[pin];
            }
        }
        EXPECT_EQ(slept, c.sleeps);
    }
}

// ---------------------------------------------------------------------------------------
// open again: from any state, a module behaves afterwards as one freshly opened, given the
// same events. A host that restarts the graph sends every pin's state again.

struct ReopenCase {
    const char* name;
    const AudioModule& module;
    Stimulus before; // brings the module into the state open meets
    int64_t blocksBefore;
    Stimulus after; // what the restarted graph sends
};

// After a restart: a note of 2000 samples on static inputs, through every stage.
void adsrNote(mphost::BlockDriver& d, int64_t at) {
    adsrAtRest(d, at, 1.0f);
    d.streamStop(at, Adsr::Attack, 0.05f);
    d.streamStop(at, Adsr::Decay, 0.1f);
    d.streamStop(at, Adsr::Release, 0.05f);
    d.streamStop(at + 2000, Adsr::Gate, 0.0f);
}

// Before a restart: a held note, with inputs that choose each of the engine's routines.
Stimulus adsrHeld(std::function<void(mphost::BlockDriver&, int64_t)> inputs) {
    return [=](mphost::BlockDriver& d, int64_t at) {
        adsrAtRest(d, at, 1.0f);
        inputs(d, at);
    };
}

void gatespanTrain(mphost::BlockDriver& d, int64_t at) {
    d.streamStart(at, Gatespan::Trigger,
                  [at](int64_t s) { return (s - at) % 700 < 3 ? 1.0f : 0.0f; });
    d.streamStop(at, Gatespan::Time1, 0.1f);
    d.streamStop(at, Gatespan::Time2, 0.0f);
    d.streamStop(at, Gatespan::Time3, 0.0f);
}

// Every Bivox input, the step tables included.
void bivoxSteps(mphost::BlockDriver& d, int64_t at, float rate, int32_t hold) {
    d.streamStop(at, Bivox::Trigger, 0.0f);
    d.streamStop(at, Bivox::Rate, rate);
    d.streamStop(at, Bivox::Swing, 0.4f);
    d.pinValue(at, Bivox::LastStep, int32_t(6));
    d.pinValue(at, Bivox::LoopStart, int32_t(2));
    d.pinValue(at, Bivox::HoldStep, hold);
    d.pinValue(at, Bivox::AltCodeOffset, int32_t(3));
    for (int32_t k = 0; k < Bivox::stepCount; ++k) {
        d.pinValue(at, Bivox::Step1Offset + k, int32_t(1 + 5 * k));
        d.pinValue(at, Bivox::Step1Mode + k, int32_t(1 + k % 6));
    }
}

void hushgateVoice(mphost::BlockDriver& d, int64_t at) {
    d.streamStart(at, Hushgate::PinInput1, from(at, saw));
    d.pinValue(at, Hushgate::PinLegacyMode, false);
    d.pinValue(at, Hushgate::PinVoiceActive, 1.0f);
    d.pinValue(at + 500, Hushgate::PinVoiceActive, 0.0f);
    d.pinValue(at + 1500, Hushgate::PinVoiceActive, 1.0f);
}

const ReopenCase reopenCases[] = {
    {"ADSR resting", fourstage,
     adsrHeld([](mphost::BlockDriver& d, int64_t at) { d.streamStop(at, Adsr::Gate, 0.0f); }), 4,
     adsrNote},
    {"ADSR in a static attack ramp", fourstage,
     adsrHeld([](mphost::BlockDriver& d, int64_t at) { d.streamStop(at, Adsr::Attack, 0.5f); }), 4,
     adsrNote},
    {"ADSR in a ramp scaled by a streaming overall level", fourstage,
     adsrHeld([](mphost::BlockDriver& d, int64_t at) {
         d.streamStop(at, Adsr::Attack, 0.5f);
         d.streamStart(at, Adsr::OverallLevel, from(at, saw));
     }),
     4, adsrNote},
    {"ADSR gliding on a streaming attack time", fourstage,
     adsrHeld([](mphost::BlockDriver& d, int64_t at) {
         d.streamStart(at, Adsr::Attack, [](int64_t) { return 0.5f; });
     }),
     4, adsrNote},
    {"ADSR holding at the sustain level", fourstage, adsrHeld([](mphost::BlockDriver&, int64_t) {}),
     4, adsrNote},
    {"ADSR holding, scaled by a streaming overall level", fourstage,
     adsrHeld([](mphost::BlockDriver& d, int64_t at) {
         d.streamStart(at, Adsr::OverallLevel, from(at, saw));
     }),
     4, adsrNote},
    // The host's example: open meets the envelope following a streaming sustain level.
    {"ADSR following a streaming sustain", fourstage,
     adsrHeld([](mphost::BlockDriver& d, int64_t at) {
         d.streamStart(at, Adsr::Sustain, [](int64_t) { return 0.5f; });
     }),
     4, adsrNote},
    {"ADSR chasing a streaming sustain", fourstage,
     adsrHeld([](mphost::BlockDriver& d, int64_t at) {
         d.streamStop(at, Adsr::Decay, 0.75f);
         d.streamStart(at, Adsr::Sustain, [](int64_t) { return 0.5f; });
     }),
     4, adsrNote},
    {"ADSR in a static release ramp", fourstage, adsrHeld([](mphost::BlockDriver& d, int64_t at) {
         d.streamStop(at, Adsr::Release, 0.5f);
         d.streamStop(at + 10, Adsr::Gate, 0.0f);
     }),
     4, adsrNote},
    {"ADSR watching a streaming gate", fourstage, adsrHeld([](mphost::BlockDriver& d, int64_t at) {
         d.streamStart(at, Adsr::Gate, [](int64_t s) { return s % 90 < 45 ? 1.0f : 0.0f; });
     }),
     4, adsrNote},
    {"ADSR asleep", fourstage,
     adsrHeld([](mphost::BlockDriver& d, int64_t at) { d.streamStop(at, Adsr::Gate, 0.0f); }), 20,
     adsrNote},
    {"Gatespan with its gate open", gatespan, gatespanTrain, 3, gatespanTrain},
    {"Gatespan with its gate closed", gatespan, gatespanTrain, 40, gatespanTrain},
    {"Bivox running", bivox, [](mphost::BlockDriver& d, int64_t at) { bivoxSteps(d, at, 0.6f, 0); },
     10, [](mphost::BlockDriver& d, int64_t at) { bivoxSteps(d, at, 0.5f, 0); }},
    {"Bivox holding a step", bivox,
     [](mphost::BlockDriver& d, int64_t at) { bivoxSteps(d, at, 0.6f, 4); }, 10,
     [](mphost::BlockDriver& d, int64_t at) { bivoxSteps(d, at, 0.5f, 0); }},
    {"Hushgate passing", hushgate, hushgateVoice, 4, hushgateVoice},
    {"Hushgate fading", hushgate, hushgateVoice, 9, hushgateVoice},
    {"Hushgate silent", hushgate, hushgateVoice, 20, hushgateVoice},
    {"Hushgate in its legacy start", hushgate,
     [](mphost::BlockDriver& d, int64_t at) {
         d.streamStart(at, Hushgate::PinInput1, from(at, saw));
         d.pinValue(at, Hushgate::PinLegacyMode, true);
         d.pinValue(at, Hushgate::PinVoiceActive, 0.0f);
         d.pinValue(at + length - 2, Hushgate::PinVoiceActive, 1.0f);
     },
     1, hushgateVoice},
};

// What the host holds of a module's control outputs after each block: the last value sent.
// A module may send a value again that it already sent; the host sees no change in that.
using HeldValues = std::vector<std::map<int32_t, std::vector<uint8_t>>>;

// The calls of one block that a host acts on: streaming announcements and sleep requests.
std::vector<mphost::HostCall> streamingAndSleep(const mphost::BlockDriver& d, int64_t block) {
    std::vector<mphost::HostCall> kept;
    for (const mphost::HostCall& c : d.callsOfBlock(block))
        if (c.kind != mphost::HostCall::SendPinValue) kept.push_back(c);
    return kept;
}

HeldValues heldValues(const mphost::BlockDriver& d, int64_t firstBlock) {
    HeldValues held;
    std::map<int32_t, std::vector<uint8_t>> now;
    for (int64_t block = firstBlock; block < d.blocksRun(); ++block) {
        for (const mphost::HostCall& c : d.callsOfBlock(block))
            if (c.kind == mphost::HostCall::SendPinValue) now[c.pinId] = c.bytes;
        held.push_back(now);
    }
    return held;
}

TEST(AudioModules, OpenAgainBehavesAsFreshlyOpened) {
    const int64_t blocksAfter = 60;
    for (const ReopenCase& c : reopenCases) {
        SCOPED_TRACE(c.name);
        ModuleRun restarted(c.module);
        c.before(restarted.driver, 0);
        restarted.driver.run(c.blocksBefore);
        restarted.driver.reopen();
        c.after(restarted.driver, c.blocksBefore * length);
        restarted.driver.run(blocksAfter);

        ModuleRun fresh(c.module);
        c.after(fresh.driver, 0);
        fresh.driver.run(blocksAfter);

        for (int32_t pin : restarted.outputs) {
            const std::vector<float>& a = restarted.driver.output(pin);
            const std::vector<float>& b = fresh.driver.output(pin);
            const size_t offset = size_t(c.blocksBefore * length);
            for (size_t s = 0; s < b.size(); ++s)
                ASSERT_EQ(std::memcmp(&a[offset + s], &b[s], sizeof(float)), 0)
                    << "output " << pin << ", sample " << s << " after open: " << a[offset + s]
                    << ", fresh " << b[s];
        }
        for (int64_t block = 0; block < blocksAfter; ++block) {
            SCOPED_TRACE("block " + std::to_string(block) + " after open");
            EXPECT_EQ(streamingAndSleep(restarted.driver, c.blocksBefore + block),
                      streamingAndSleep(fresh.driver, block));
            EXPECT_EQ(restarted.driver.wasProcessed(c.blocksBefore + block),
                      fresh.driver.wasProcessed(block));
        }
        const HeldValues heldAfterOpen = heldValues(restarted.driver, c.blocksBefore);
        EXPECT_EQ(heldAfterOpen, heldValues(fresh.driver, 0));
    }
}

} // namespace
