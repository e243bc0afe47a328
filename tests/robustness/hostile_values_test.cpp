// Hostile values on every input of every audio module: NaN, the infinities, the largest and
// smallest floats and subnormals on each audio input, the extremes of each integer, bool and
// float control pin, and sample rates of 0, negative and NaN. After them the patch goes back
// to normal values, and the module must work on as before: from the next gate or trigger on,
// its outputs are those of a fresh module given the same normal values, and no output carries
// a subnormal that the inputs did not bring.
#include "adsr.h"
#include "bivox.h"
#include "gatespan.h"
#include "hushgate.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace gmpi;
using fourstage::Adsr;

namespace {

constexpr int32_t length = 64;
constexpr int64_t hostileBlocks = 12;
constexpr int64_t normalBlocks = 80;
constexpr float normalRate = 44100.0f;
constexpr int64_t backFrom = 1000; // the normal stretch's gate or trigger

using Stimulus = std::function<void(mphost::BlockDriver& d, int64_t at)>;

struct ControlPin {
    int32_t id;
    int32_t datatype;
};

// A module, what it is given normally, and the sample of the normal stretch from which its
// outputs must be a fresh module's: the gate or trigger that brings it back.
struct Module {
    const char* library;
    const char16_t* moduleId;
    std::vector<int32_t> audioInputs, audioOutputs;
    std::vector<ControlPin> controls;
    Stimulus values;   // from `at` on, every input's normal value
    Stimulus note;     // the gate or trigger that brings it back, 1000 samples after `at`
    Stimulus activity; // what moves while the hostile values are on
};

// One module driven block by block; its processing allocates nothing, every report is
// positioned inside its block and every reference is given back.
struct ModuleRun {
    explicit ModuleRun(const Module& m)
        : plugin(
              mptest::watchedLibrary(m.library).create<IMpPlugin>(m.moduleId, SubTypeAudio, host)),
          driver(host, *plugin, m.audioInputs, m.audioOutputs) {}
    ~ModuleRun() {
        EXPECT_EQ(driver.allocations, 0);
        EXPECT_TRUE(driver.problems().empty()) << driver.problems().front();
        EXPECT_EQ(plugin->release(), 0);
        EXPECT_EQ(host.outstandingReferences(), 0);
    }

    mphost::HostObject host{[] {
        mphost::HostSettings settings;
        settings.blockLength = length;
        settings.sampleRate = normalRate;
        return settings;
    }()};
    IMpPlugin* plugin;
    mptest::CountingDriver driver;
};

mphost::Signal saw(int64_t at) {
    return [at](int64_t s) { return float((s - at) % 97) / 97.0f - 0.5f; };
}

// A rising edge at `at` on an audio input that is otherwise low.
void pulse(mphost::BlockDriver& d, int64_t at, int32_t pin, int64_t width) {
    d.streamStop(at, pin, 1.0f);
    d.streamStop(at + width, pin, 0.0f);
}

const Module fourstage{
    "Fourstage",
    u"Kolvandra ADSR",
    {Adsr::Trigger, Adsr::Gate, Adsr::Attack, Adsr::Decay, Adsr::Sustain, Adsr::Release,
     Adsr::OverallLevel},
    {Adsr::Output},
    {{Adsr::Reset, DatatypeFloat}},
    [](mphost::BlockDriver& d, int64_t at) {
        const float values[] = {0.0f, 0.0f, 0.1f, 0.2f, 0.5f, 0.1f, 0.8f};
        for (int32_t pin = Adsr::Trigger; pin <= Adsr::OverallLevel; ++pin)
            d.streamStop(at, pin, values[pin]);
        d.pinValue(at, Adsr::Reset, 0.0f);
    },
    // A note through every stage, after the release from whatever came before.
    [](mphost::BlockDriver& d, int64_t at) { pulse(d, at + backFrom, Adsr::Gate, 1500); },
    [](mphost::BlockDriver& d, int64_t at) {
        d.streamStart(at, Adsr::Gate, [](int64_t s) { return s % 200 < 120 ? 1.0f : 0.0f; });
    }};

const Module gatespan{
    "Gatespan",
    u"XLQ_Gatespan",
    {Gatespan::Trigger, Gatespan::Time1, Gatespan::Time2, Gatespan::Time3},
    {Gatespan::Output},
    {},
    [](mphost::BlockDriver& d, int64_t at) {
        for (int32_t pin = Gatespan::Trigger; pin <= Gatespan::Time3; ++pin)
            d.streamStop(at, pin, 0.0f);
    },
    [](mphost::BlockDriver& d, int64_t at) {
        pulse(d, at + backFrom, Gatespan::Trigger, 10);
        pulse(d, at + backFrom + 100, Gatespan::Trigger, 10);
    },
    [](mphost::BlockDriver& d, int64_t at) {
        d.streamStart(at, Gatespan::Trigger, [](int64_t s) { return s % 150 < 5 ? 1.0f : 0.0f; });
    },
};

std::vector<ControlPin> bivoxControls() {
    std::vector<ControlPin> pins;
    for (int32_t pin = Bivox::LastStep; pin <= Bivox::Step8Mode; ++pin)
        pins.push_back({pin, DatatypeInt});
    return pins;
}

const Module bivox{
    "Bivox",
    u"XLQ_Bivox",
    {Bivox::Trigger, Bivox::Rate, Bivox::Swing},
    {Bivox::OffsetOut, Bivox::LevelOut},
    bivoxControls(),
    [](mphost::BlockDriver& d, int64_t at) {
        d.streamStop(at, Bivox::Trigger, 0.0f);
        d.streamStop(at, Bivox::Rate, 0.7f);
        d.streamStop(at, Bivox::Swing, 0.3f);
        d.pinValue(at, Bivox::LastStep, int32_t(6));
        d.pinValue(at, Bivox::LoopStart, int32_t(2));
        d.pinValue(at, Bivox::HoldStep, int32_t(0));
        d.pinValue(at, Bivox::AltCodeOffset, int32_t(3));
        for (int32_t k = 0; k < Bivox::stepCount; ++k) {
            d.pinValue(at, Bivox::Step1Offset + k, int32_t(1 + 7 * k));
            d.pinValue(at, Bivox::Step1Mode + k, int32_t(1 + k % 5));
        }
    },
    [](mphost::BlockDriver& d, int64_t at) { pulse(d, at + backFrom, Bivox::Trigger, 10); },
    [](mphost::BlockDriver& d, int64_t at) {
        d.streamStart(at, Bivox::Trigger, [](int64_t s) { return s % 300 < 5 ? 1.0f : 0.0f; });
    },
};

const Module hushgate{
    "Hushgate",
    u"KVD Hushgate",
    {Hushgate::PinInput1},
    {Hushgate::PinOutput},
    {{Hushgate::PinVoiceActive, DatatypeFloat}, {Hushgate::PinLegacyMode, DatatypeBool}},
    [](mphost::BlockDriver& d, int64_t at) {
        d.streamStart(at, Hushgate::PinInput1, saw(at));
        d.pinValue(at, Hushgate::PinLegacyMode, false);
        d.pinValue(at, Hushgate::PinVoiceActive, 0.0f);
    },
    // A voice that starts, is released and fades out.
    [](mphost::BlockDriver& d, int64_t at) {
        d.pinValue(at + backFrom, Hushgate::PinVoiceActive, 1.0f);
        d.pinValue(at + backFrom + 1000, Hushgate::PinVoiceActive, 0.0f);
    },
    [](mphost::BlockDriver& d, int64_t at) {
        for (int64_t s = 0; s < hostileBlocks * length; s += 150)
            d.pinValue(at + s, Hushgate::PinVoiceActive, s % 300 ? 1.0f : 0.0f);
    },
};

const Module* const modules[] = {&fourstage, &gatespan, &bivox, &hushgate};

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float largest = std::numeric_limits<float>::max();
constexpr float smallest = std::numeric_limits<float>::min();
constexpr float subnormal = std::numeric_limits<float>::denorm_min();

struct HostileFloat {
    const char* name;
    float value;
};
const HostileFloat hostileFloats[] = {{"NaN", nan},
                                      {"+inf", inf},
                                      {"-inf", -inf},
                                      {"largest", largest},
                                      {"-largest", -largest},
                                      {"smallest normal", smallest},
                                      {"subnormal", subnormal},
                                      {"-subnormal", -subnormal},
                                      {"largest subnormal", smallest / 2}};
const int32_t hostileInts[] = {INT32_MIN, INT32_MIN + 1, -1, INT32_MAX - 1, INT32_MAX};
// A bool's payloads of 1 and 4 bytes: odd integers and bytes.
const std::vector<uint8_t> hostileBools[] = {{0xFF}, {0x80}, {0, 0, 0, 0x80}, {0, 1, 0, 0}};
const float hostileRates[] = {0.0f, -0.0f, -44100.0f, nan, -inf, inf, subnormal};

// What one row does before the normal stretch; the rate stays normal unless it sets one.
struct HostileCase {
    std::string name;
    Stimulus apply;
    float rate = normalRate;
};

// Every hostile value on every input of the module: streaming, alternating with a normal
// value, and held as a constant.
std::vector<HostileCase> hostileCases(const Module& m) {
    std::vector<HostileCase> cases;
    for (int32_t pin : m.audioInputs)
        for (const HostileFloat& h : hostileFloats) {
            const float v = h.value;
            cases.push_back({"input " + std::to_string(pin) + " streams " + h.name,
                             [=](mphost::BlockDriver& d, int64_t at) {
                                 d.streamStart(at, pin,
                                               [v](int64_t s) { return s % 3 == 0 ? 0.5f : v; });
                             }});
            cases.push_back(
                {"input " + std::to_string(pin) + " holds " + h.name,
                 [=](mphost::BlockDriver& d, int64_t at) { d.streamStop(at, pin, v); }});
        }
    for (const ControlPin& pin : m.controls) {
        const int32_t id = pin.id;
        if (pin.datatype == DatatypeInt)
            for (int32_t v : hostileInts)
                cases.push_back(
                    {"pin " + std::to_string(id) + " = " + std::to_string(v),
                     [=](mphost::BlockDriver& d, int64_t at) { d.pinValue(at, id, v); }});
        if (pin.datatype == DatatypeFloat)
            for (const HostileFloat& h : hostileFloats) {
                const float v = h.value;
                cases.push_back({"pin " + std::to_string(id) + " = " + h.name,
                                 [=](mphost::BlockDriver& d, int64_t at) {
                                     for (int64_t s = 0; s < hostileBlocks * length; s += 100)
                                         d.pinValue(at + s, id, s % 200 ? v : 0.5f);
                                 }});
            }
        if (pin.datatype == DatatypeBool)
            for (const std::vector<uint8_t>& bytes : hostileBools)
                cases.push_back({"pin " + std::to_string(id) + " given " +
                                     std::to_string(bytes.size()) + " odd bytes",
                                 [=](mphost::BlockDriver& d, int64_t at) {
                                     mphost::ScheduledEvent e;
                                     e.block = at / length;
                                     e.pinId = id;
                                     e.payload = bytes;
                                     d.addEvent(e);
                                 }});
    }
    for (float rate : hostileRates)
        cases.push_back(
            {"sample rate " + std::to_string(rate), [](mphost::BlockDriver&, int64_t) {}, rate});
    return cases;
}

bool isSubnormal(float v) {
    return std::fpclassify(v) == FP_SUBNORMAL;
}

TEST(HostileValues, ModulesWorkOnAfterHostileValues) {
    for (const Module* m : modules) {
        SCOPED_TRACE(m->library);
        ModuleRun fresh(*m);
        m->values(fresh.driver, 0);
        m->note(fresh.driver, 0);
        fresh.driver.run(normalBlocks);

        for (const HostileCase& c : hostileCases(*m)) {
            SCOPED_TRACE(c.name);
            ModuleRun run(*m);
            run.host.settings.sampleRate = c.rate;
            m->values(run.driver, 0);
            m->activity(run.driver, 0);
            c.apply(run.driver, 0);
            run.driver.run(hostileBlocks);
            // A host that changes its rate opens its modules again.
            run.host.settings.sampleRate = normalRate;
            if (c.rate != normalRate) run.driver.reopen();
            const int64_t start = hostileBlocks * length;
            m->values(run.driver, start);
            m->note(run.driver, start);
            run.driver.run(normalBlocks);

            for (int32_t pin : m->audioOutputs) {
                const std::vector<float>& got = run.driver.output(pin);
                const std::vector<float>& expected = fresh.driver.output(pin);
                for (int64_t s = 0; s < normalBlocks * length; ++s)
                    ASSERT_FALSE(isSubnormal(got[size_t(start + s)]))
                        << "output " << pin << " carries " << got[size_t(start + s)]
                        << " at sample " << s << " of the normal stretch";
                for (int64_t s = backFrom; s < normalBlocks * length; ++s)
                    ASSERT_EQ(std::memcmp(&got[size_t(start + s)], &expected[size_t(s)], 4), 0)
                        << "output " << pin << " at sample " << s
                        << " of the normal stretch: " << got[size_t(start + s)]
                        << ", a fresh module's " << expected[size_t(s)];
            }
        }
    }
}

} // namespace
