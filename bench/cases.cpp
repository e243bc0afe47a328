#include "cases.h"

#include "adsr.h"
#include "baselines.h"
#include "bench_support.h"
#include "bivox.h"
#include "gatespan.h"
#include "hushgate.h"
#include "mp_samples.h"
#include "peer.h"
#include "poly.h"
#include "tallystep_pins.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>

namespace mpbench {
namespace {

using fourstage::Adsr;

constexpr float rate48k = 48000.0f;

// A module with a buffer for each audio pin, the input buffers holding constants until a case
// writes them.
class ModuleCase : public Case {
public:
    // One process call of count samples from the buffers' start; a run of the call and event
    // cases may make several.
    void call(int32_t count) { module.process(count); }
    void call(int32_t count, const EventList& events) { module.process(count, events); }
    void endRun() {}

protected:
    ModuleCase(const std::string& libraryName, const char16_t* moduleId, float sampleRate,
               int32_t blockLength, std::vector<int32_t> audioPins)
        : blockLength(blockLength),
          module(library(libraryName), moduleId, sampleRate, blockLength) {
        for (int32_t id : audioPins)
            buffers.emplace(id, Buffer(blockLength));
    }
    // open, the buffers, then the graph start with the given events.
    void start(EventList events) {
        module.plugin->open();
        for (auto& [id, buffer] : buffers)
            module.plugin->assignBuffer(id, buffer.data());
        module.process(blockLength, events);
    }
    // One block from the buffers' start; without events through one list made once, so that
    // a timed block holds no making and unmaking of an empty one.
    void block(const EventList& events = none) { module.process(blockLength, events); }
    float* pin(int32_t id) { return buffers.at(id).data(); }
    float first(int32_t id) { return pin(id)[0]; }
    float last(int32_t id) { return pin(id)[blockLength - 1]; }

    const int32_t blockLength;
    AudioModule module;
    std::map<int32_t, Buffer> buffers;
    static inline const EventList none{};
};

// Fourstage's ADSR at 48 kHz; every time input at 1.0, 10 s, unless a case sets it.
class AdsrCase : public ModuleCase {
public:
    struct Setting {
        Stage stage;
        bool overallStreams = false;
        bool gateStreams = false;
        bool timeStreams = false;
        // Measured once the module sleeps, as a host runs a hold whose inputs are all static.
        bool asleep = false;
    };

    // Shortens the stages before the wanted one to 1 ms and leaves that one at 10 s, which is
    // 480000 samples. With blocks of 64 this gives 7500 blocks, less 3, so blocksInState is 7497;
    // with 4096 it is 114.
    AdsrCase(int32_t blockLength, Setting setting)
        : ModuleCase("Fourstage", u"Kolvandra ADSR", rate48k, blockLength,
                     {Adsr::Trigger, Adsr::Gate, Adsr::Attack, Adsr::Decay, Adsr::Sustain,
                      Adsr::Release, Adsr::OverallLevel, Adsr::Output}),
          setting(setting) {
        for (int32_t id : {Adsr::Attack, Adsr::Decay, Adsr::Release})
            buffers.at(id).fill(1.0f);
        if (setting.stage != Attack) buffers.at(Adsr::Attack).fill(0.0f); // 1 ms
        if (setting.stage == Release || setting.stage == Sustain)
            buffers.at(Adsr::Decay).fill(0.0f);
        buffers.at(Adsr::Sustain).fill(setting.stage == Decay ? 0.0f : 0.7f);
        if (setting.stage == Release) buffers.at(Adsr::Sustain).fill(1.0f);
        // An overall level that moves, as a velocity or an expression signal does.
        float* overall = pin(Adsr::OverallLevel);
        // A streaming level starts each block at 0.5 and ends it higher (about 0.82 at 64 samples,
        // 0.61 at 4096), so it does not upset prepare's check that an attack rises from first to
        // last sample.
        for (int32_t i = 0; i < blockLength; ++i)
            overall[i] = setting.overallStreams ? 0.5f + 0.5f * float(i % 97) / 97.0f : 0.8f;
        buffers.at(Adsr::Gate).fill(1.0f);
        EventList graph;
        graph.graphStart();
        if (setting.overallStreams) graph.streamStart(0, Adsr::OverallLevel);
        if (setting.gateStreams) graph.streamStart(0, Adsr::Gate);
        if (setting.timeStreams) graph.streamStart(0, Adsr::Attack);
        start(graph);
        // 10 s ramps, less the blocks that prepare runs.
        blocksInState = 480000 / blockLength - 3;
    }

    void prepare() override {
        // Reset puts the envelope to rest; the high gate then starts the attack at once.
        EventList reset;
        reset.value(0, Adsr::Reset, 1.0f);
        if (setting.stage == Release) {
            buffers.at(Adsr::Gate).fill(1.0f);
            reset.streamStop(0, Adsr::Gate);
            block(reset);
            block();
            buffers.at(Adsr::Gate).fill(0.0f);
            EventList fall;
            fall.streamStop(0, Adsr::Gate);
            block(fall);
        } else {
            block(reset);
        }
        // The attack of 1 ms, 48 samples, goes by before a decay.
        for (int32_t done = blockLength; setting.stage == Decay && done < 64; done += blockLength)
            block();
        block();
        // The hold's one block length of wind-down, then the module asks for sleep.
        for (int32_t b = 0; setting.asleep && b < 3 && !module.host.asleep; ++b)
            block();
        const float z = last(Adsr::Output);
        expectStage(setting.stage, first(Adsr::Output), z,
                    z == 0.7f * pin(Adsr::OverallLevel)[blockLength - 1]);
        expectState(module.host.asleep == setting.asleep, setting.asleep ? "asleep" : "awake");
    }
    void run() override { block(); }

private:
    Setting setting;
};

// Hushgate passing or silencing a streaming input at 48 kHz.
class HushgateCase : public ModuleCase {
public:
    enum Mode { Pass, Silence };

    HushgateCase(int32_t blockLength, Mode mode)
        : ModuleCase("Hushgate", u"KVD Hushgate", rate48k, blockLength,
                     {Hushgate::PinInput1, Hushgate::PinOutput}),
          mode(mode) {
        fillInput(pin(Hushgate::PinInput1), blockLength);
        start(graph());
    }

    void prepare() override {
        EventList on, off;
        on.value(0, Hushgate::PinVoiceActive, 1.0f);
        off.value(0, Hushgate::PinVoiceActive, 0.0f);
        block(on);
        if (mode == Silence) block(off);
        // The 288 samples of the fade at 48 kHz go by.
        for (int32_t b = 0; mode == Silence && b <= 288 / blockLength; ++b)
            block();
        block();
        const float* in = pin(Hushgate::PinInput1);
        const float* out = pin(Hushgate::PinOutput);
        const int32_t k = blockLength - 1;
        if (mode == Pass)
            expectState(out[k] == in[k], "the input passes");
        else
            expectState(out[0] == 0.0f && out[k] == 0.0f, "silence");
        expectState(!module.host.asleep, "awake");
    }
    void run() override { block(); }

    static void fillInput(float* in, int32_t length) {
        for (int32_t i = 0; i < length; ++i)
            in[i] = 0.25f + float(i % 89) / 89.0f;
    }
    static EventList graph() {
        EventList events;
        events.graphStart()
            .streamStart(0, Hushgate::PinInput1)
            .value(0, Hushgate::PinVoiceActive, 1.0f);
        return events;
    }

private:
    Mode mode;
};

// Hushgate's fade at a sample rate: 44.1 kHz (264 samples), 48 kHz (288) or 4 MHz (24000, its
// table beyond the first-level cache). Voices of one input and output buffer, sharing the
// table, fade one after the other, a block at a time each, so that a new fade is prepared only
// after the blocks of many: the fades at audio rates last a few blocks.
class HushgateFadeCase : public Case {
public:
    HushgateFadeCase(int32_t blockLength, float rate)
        : blockLength(blockLength), in(blockLength), out(blockLength) {
        HushgateCase::fillInput(in.data(), blockLength);
        // The fade's first samples go in prepare, the whole blocks of the rest are timed.
        const int64_t blocksOfFade = (int64_t(rate * 0.006f) - fadeStart) / blockLength;
        const int32_t voiceCount = int32_t(std::clamp<int64_t>(4096 / blocksOfFade, 1, 256));
        for (int32_t v = 0; v < voiceCount; ++v) {
            voices.push_back(std::make_unique<AudioModule>(library("Hushgate"), u"KVD Hushgate",
                                                           rate, blockLength));
            gmpi::IMpPlugin* plugin = voices.back()->plugin;
            plugin->open();
            plugin->assignBuffer(Hushgate::PinInput1, in.data());
            plugin->assignBuffer(Hushgate::PinOutput, out.data());
            voices.back()->process(blockLength, HushgateCase::graph());
            plugins.push_back(plugin);
        }
        blocksInState = blocksOfFade * voiceCount;
    }

    void prepare() override {
        EventList on, off;
        on.value(0, Hushgate::PinVoiceActive, 1.0f);
        off.value(0, Hushgate::PinVoiceActive, 0.0f);
        for (auto& voice : voices) {
            voice->process(blockLength, on);
            // Within 4 samples the gain falls below 1 at every rate measured.
            voice->process(fadeStart, off);
            const int32_t k = fadeStart - 1;
            expectState(out[k] < in[k] && out[k] > 0.0f, "the voice fades");
            expectState(!voice->host.asleep, "awake");
        }
        next = 0;
    }
    void run() override {
        call(blockLength);
        endRun();
    }
    // The calls of one run go to one voice; the next run takes the next, its object as a host
    // holds it, so that no more of the driver's is timed than of a limit's.
    void call(int32_t count) { plugins[next]->process(count, nullptr); }
    void call(int32_t count, const EventList& events) { voices[next]->process(count, events); }
    void endRun() {
        if (++next == voices.size()) next = 0;
    }

private:
    static constexpr int32_t fadeStart = 4;
    int32_t blockLength;
    Buffer in, out;
    std::vector<std::unique_ptr<AudioModule>> voices;
    std::vector<gmpi::IMpPlugin*> plugins; // the voices' objects
    size_t next = 0;
};

// Gatespan at 48 kHz: a train of triggers, one every 64 samples (every block of 32), with gates
// of 39 samples; one gate of 30 s held open; the gate closed, nothing streaming; or the gate
// closed under a streaming trigger that stays low, its scan without a rise.
class GatespanCase : public ModuleCase {
public:
    enum State { Train, HeldOpen, Closed, Quiet };

    GatespanCase(int32_t blockLength, State state)
        : ModuleCase("Gatespan", u"XLQ_Gatespan", rate48k, blockLength,
                     {Gatespan::Trigger, Gatespan::Time1, Gatespan::Time2, Gatespan::Time3,
                      Gatespan::Output}),
          state(state) {
        // 10^(4v - 3) s: v = -0.14 gives 0.275 ms, three of them 39 samples.
        for (int32_t id : {Gatespan::Time1, Gatespan::Time2, Gatespan::Time3})
            buffers.at(id).fill(state == Train ? -0.14f : 1.0f);
        setTrain(state == Train);
        EventList graph;
        graph.graphStart();
        if (state == Train || state == Quiet) graph.streamStart(0, Gatespan::Trigger);
        start(graph);
        if (state == HeldOpen) blocksInState = 3 * 480000 / blockLength - 3;
    }

    void prepare() override {
        if (state == HeldOpen) {
            // One rise starts the gate: the static trigger high for a block, then low, each
            // new value told by its event as a host does.
            block();
            buffers.at(Gatespan::Trigger).fill(1.0f);
            block(EventList().streamStop(0, Gatespan::Trigger));
            setTrain(false);
            block(EventList().streamStop(0, Gatespan::Trigger));
        }
        block();
        const float* out = pin(Gatespan::Output);
        if (state == Train)
            expectState(out[1] == 1.0f && (blockLength < 64 || out[50] == 0.0f) &&
                            sameAsScanAndFill(),
                        "gates open and close, as baseline/rise-scan-and-fill writes them");
        else if (state == HeldOpen)
            expectState(out[0] == 1.0f && out[blockLength - 1] == 1.0f, "the gate is open");
        else
            expectState(out[0] == 0.0f && out[blockLength - 1] == 0.0f, "the gate is closed");
    }
    void run() override { block(); }

private:
    // The last block's output against the baseline's second block from a closed gate: the
    // trigger's pattern starts again in each block.
    bool sameAsScanAndFill() {
        Buffer gates(blockLength);
        int32_t closeAt = 0;
        int previousHigh = 0;
        for (int k = 0; k < 2; ++k)
            riseScanAndFill(pin(Gatespan::Trigger), gates.data(), blockLength, closeAt,
                            previousHigh);
        return std::equal(
            gates.data(), gates.data() + blockLength, pin(Gatespan::Output),
            [](float a, float b) { return gmpi::bitsOfSample(a) == gmpi::bitsOfSample(b); });
    }
    void setTrain(bool on) {
        float* trigger = pin(Gatespan::Trigger);
        for (int32_t i = 0; i < blockLength; ++i)
            trigger[i] = on && i % 64 < 8 ? 1.0f : 0.0f;
    }
    State state;
};

// Bivox's clock at 48 kHz with a static rate and swing: a step every 480 samples or so.
class BivoxCase : public ModuleCase {
public:
    explicit BivoxCase(int32_t blockLength)
        : ModuleCase(
              "Bivox", u"XLQ_Bivox", rate48k, blockLength,
              {Bivox::Trigger, Bivox::Rate, Bivox::Swing, Bivox::OffsetOut, Bivox::LevelOut}) {
        buffers.at(Bivox::Rate).fill(1.0f);
        buffers.at(Bivox::Swing).fill(0.3f);
        EventList graph;
        graph.graphStart().value(0, Bivox::LastStep, int32_t(7));
        // The steps get different offsets, which is what lets prepare recognise a step by a
        // changed output.
        for (int32_t k = 0; k < Bivox::stepCount; ++k)
            graph.value(0, Bivox::Step1Offset + k, int32_t(k + 1))
                .value(0, Bivox::Step1Mode + k, int32_t(k + 1));
        start(graph);
    }
    void prepare() override {
        // Over 4096 samples or more, about eight steps: the offset takes another value.
        const int32_t blocks = 4096 / blockLength + 1;
        // This block also serves as the first of the loop, which skips its own call when b is 0.
        // At length 64 the loop covers 65 blocks or 4160 samples, at 4096 two blocks or 8192.
        block();
        const float before = first(Bivox::OffsetOut);
        bool moved = false;
        for (int32_t b = 0; b < blocks; ++b) {
            if (b > 0) block();
            const float* offsets = pin(Bivox::OffsetOut);
            for (int32_t i = 0; i < blockLength; ++i)
                moved |= offsets[i] != before;
        }
        expectState(moved, "steps run");
    }
    void run() override { block(); }
};

// The framework's event dispatch on an ADSR holding its sustain level under a streaming overall
// level: events of one kind, spread over the block or all at one time; or the module asleep,
// called all the same.
class DispatchCase : public AdsrCase {
public:
    enum Kind { None, ValuesSpread, ValuesAtOneTime, StreamStops, Empty, Asleep };

    // The overall level streams except for Asleep, where inputs that hold still let the module go
    // to sleep.
    DispatchCase(int32_t blockLength, Kind kind)
        : AdsrCase(blockLength, {Sustain, kind != Asleep}), kind(kind) {
        // Spread events fall at 0, 4 and so on up to 60, so the block must be longer than 60
        // samples; grouped ones all fall at 32. Reset gets 0.0 and Trigger's buffer is all zeros,
        // so the events ask for no new envelope. None, Empty and Asleep leave the list empty.
        for (int32_t k = 0; k < 16; ++k) {
            const int32_t time = kind == ValuesAtOneTime ? 32 : 4 * k;
            if (kind == StreamStops)
                events.streamStop(time, Adsr::Trigger);
            else if (kind == ValuesSpread || kind == ValuesAtOneTime)
                events.value(time, Adsr::Reset, 0.0f);
        }
    }
    void prepare() override {
        if (kind != Asleep) return AdsrCase::prepare();
        EventList reset;
        reset.value(0, Adsr::Reset, 1.0f);
        block(reset);
        // With the reset block this makes 256 samples, time enough for the attack and decay of 48
        // each. The flag is cleared before every call, so the last one must itself ask for sleep.
        for (int32_t b = 0; b < 3; ++b)
            block();
        expectState(module.host.asleep, "asleep");
    }
    void run() override { module.process(kind == Empty ? 0 : blockLength, events); }

private:
    Kind kind;
    EventList events;
};

// What one process call without events costs in one state of a module, beyond an empty
// callback. Split makes two calls of callLength samples, Whole one call of twice that and an
// empty callback: the same samples' work in the same state, so that the difference of the two
// is one call's fixed cost (the dispatch, the sub-process, what the routine does once a range).
// A module asleep does no work: Once is its one call, against EmptyCallback alone. The form is
// the type's, so that a run is its calls and nothing of the driver's is counted as the module's.
enum CallForm { Split, Whole, Once };

template <typename C, CallForm form> class CallCase : public Case {
public:
    template <typename... Args>
    CallCase(int32_t callLength, Args... args)
        : inner(form == Once ? callLength : 2 * callLength, args...), callLength(callLength) {
        blocksInState = inner.blocksInState;
    }
    void prepare() override { inner.prepare(); }
    void run() override {
        if constexpr (form == Whole) {
            inner.call(2 * callLength);
            emptyCallback(nullptr);
        } else {
            inner.call(callLength);
            if constexpr (form == Split) inner.call(callLength);
        }
        inner.endRun();
    }

private:
    C inner;
    int32_t callLength;
};

class EmptyCallbackCase : public Case {
public:
    explicit EmptyCallbackCase(int32_t /*blockLength*/) {}
    void prepare() override {}
    void run() override { emptyCallback(nullptr); }
};

// What one value event costs in one state of a module: a block with eventCount of them, each at
// a time of its own, against the same block without them (the events' list empty).
template <typename C> class EventCase : public Case {
public:
    static constexpr int32_t eventCount = 16;

    // The events go to pin, every one bringing the value v.
    template <typename Value, typename... Args>
    EventCase(int32_t blockLength, bool withEvents, int32_t pinId, Value v, Args... args)
        : inner(blockLength, args...), blockLength(blockLength) {
        for (int32_t k = 0; withEvents && k < eventCount; ++k)
            events.value(k * blockLength / eventCount, pinId, v);
        blocksInState = inner.blocksInState;
    }
    void prepare() override { inner.prepare(); }
    void run() override {
        inner.call(blockLength, events);
        inner.endRun();
    }

private:
    C inner;
    int32_t blockLength;
    EventList events;
};

// Tallystep stepping up through a list, wrapping at its end.
class TallystepCase : public Case {
public:
    explicit TallystepCase(std::u16string list)
        : list(std::move(list)), host(rate48k, 64),
          gui(library("Tallystep")
                  .create<gmpi::IMpUserInterface>(u"Kolvandra Tallystep", gmpi::SubTypeGui, host)) {
    }
    ~TallystepCase() override { gui->release(); }

    void prepare() override {
        deliver(tallystep::ItemList, list.data(), int32_t(list.size() * sizeof(char16_t)));
        const int32_t zero = 0, on = 1;
        deliver(tallystep::Value, &zero, 4);
        deliver(tallystep::Wrap, &on, 4);
        deliver(tallystep::StepUp, &zero, 4);
    }
    // Announces StepUp without setting it again, so its value stays the 0 that prepare delivered
    // and the figure holds no cost of passing a value.
    void run() override { gui->announcePin(tallystep::StepUp, 0); }

private:
    void deliver(int32_t pinId, const void* bytes, int32_t size) {
        gui->setPinValue(pinId, 0, size, bytes);
        gui->announcePin(pinId, 0);
    }
    std::u16string list;
    BenchHost host;
    gmpi::IMpUserInterface* gui;
};

// For 3 entries this gives "0,1,2", with no comma at the end. Digits are ASCII, so each char
// widens directly to char16_t.
std::u16string listOf(int32_t entries) {
    std::u16string list;
    for (int32_t i = 0; i < entries; ++i) {
        if (i) list += u',';
        for (char c : std::to_string(i))
            list += char16_t(c);
    }
    return list;
}

template <typename T> struct Type { using type = T; };

// Captures the arguments by value, as the returned function runs after the table is built; only
// the block length is left open. Called with 64, the maker for HushgateCase::Fade makes
// HushgateCase(64, Fade).
template <typename C, typename... Args> auto maker(Args... args) {
    return [=](int32_t blockLength) -> std::unique_ptr<Case> {
        return std::make_unique<C>(blockLength, args...);
    };
}

// Per call and per event, every module in each of its states (Tallystep has no audio process):
// a call at most 60 instructions beyond an empty callback, a value event at most 150.
void addCallCases(std::vector<CaseInfo>& all) {
    using A = AdsrCase;
    using G = GatespanCase;
    using H = HushgateCase;
    const std::vector<int32_t> small{64};
    all.push_back({"framework/call/empty-callback", small, 1, "call", "", "", 0, 0, 0,
                   maker<EmptyCallbackCase>()});
    auto addCall = [&](const std::string& name, auto make) {
        all.push_back({"framework/call/" + name, small, 1, "call",
                       "framework/call/" + name + "/whole", "", 0, 0, 60,
                       [make](int32_t n) { return make(n, true); }});
        all.push_back({"framework/call/" + name + "/whole", small, 1, "call", "", "", 0, 0, 0,
                       [make](int32_t n) { return make(n, false); }});
    };
    auto callOf = [](auto tag, auto... args) {
        using T = typename decltype(tag)::type;
        return [=](int32_t n, bool split) -> std::unique_ptr<Case> {
            if (split) return std::make_unique<CallCase<T, Split>>(n, args...);
            return std::make_unique<CallCase<T, Whole>>(n, args...);
        };
    };
    const auto adsr = [&](auto... setting) { return callOf(Type<A>{}, A::Setting{setting...}); };
    addCall("fourstage-attack", adsr(Attack));
    addCall("fourstage-decay", adsr(Decay));
    addCall("fourstage-release", adsr(Release));
    addCall("fourstage-sustain-overall-streaming", adsr(Sustain, true));
    addCall("fourstage-sustain-gate-streaming", adsr(Sustain, false, true));
    addCall("fourstage-attack-overall-streaming", adsr(Attack, true));
    addCall("fourstage-attack-gate-streaming", adsr(Attack, false, true));
    addCall("fourstage-attack-time-streaming", adsr(Attack, false, false, true));
    all.push_back(
        {"framework/call/fourstage-asleep", small, 1, "call", "framework/call/empty-callback", "",
         0, 0, 60, [](int32_t n) -> std::unique_ptr<Case> {
             return std::make_unique<CallCase<DispatchCase, Once>>(n, DispatchCase::Asleep);
         }});
    addCall("bivox-clock", callOf(Type<BivoxCase>{}));
    addCall("gatespan-closed", callOf(Type<G>{}, G::Closed));
    addCall("gatespan-held-open", callOf(Type<G>{}, G::HeldOpen));
    addCall("gatespan-train", callOf(Type<G>{}, G::Train));
    addCall("hushgate-pass-through", callOf(Type<H>{}, H::Pass));
    addCall("hushgate-silence", callOf(Type<H>{}, H::Silence));
    addCall("hushgate-fade-out", callOf(Type<HushgateFadeCase>{}, rate48k));

    // Fourstage holding its sustain: framework/pin-value. Gatespan has no value pins.
    auto addEvents = [&](const std::string& name, auto make) {
        all.push_back({"framework/event/" + name, small, EventCase<A>::eventCount, "event",
                       "framework/event/" + name + "/none", "", 0, 0, 150,
                       [make](int32_t n) { return make(n, true); }});
        all.push_back({"framework/event/" + name + "/none", small, 1, "block", "", "", 0, 0, 0,
                       [make](int32_t n) { return make(n, false); }});
    };
    auto eventsOf = [](auto tag, int32_t pinId, auto v, auto... args) {
        using C = EventCase<typename decltype(tag)::type>;
        return [=](int32_t n, bool withEvents) -> std::unique_ptr<Case> {
            return std::make_unique<C>(n, withEvents, pinId, v, args...);
        };
    };
    addEvents("fourstage-attack-reset-0",
              eventsOf(Type<A>{}, Adsr::Reset, 0.0f, A::Setting{Attack}));
    addEvents("bivox-clock-hold-none", eventsOf(Type<BivoxCase>{}, Bivox::HoldStep, int32_t(0)));
    addEvents("hushgate-pass-through-active",
              eventsOf(Type<H>{}, Hushgate::PinVoiceActive, 1.0f, H::Pass));
    addEvents("hushgate-silence-inactive",
              eventsOf(Type<H>{}, Hushgate::PinVoiceActive, 0.0f, H::Silence));
    addEvents("hushgate-fade-out-inactive",
              eventsOf(Type<HushgateFadeCase>{}, Hushgate::PinVoiceActive, 0.0f, rate48k));
}

std::vector<CaseInfo> makeCases() {
    using A = AdsrCase;
    using D = DispatchCase;
    using H = HushgateCase;
    const std::vector<int32_t>& all4 = sampleBlockLengths();
    const std::vector<int32_t> small{64}, fades{32, 64, 256};
    // A static ramp against the fill: at most 1.5 times its time at 4096 samples a block, 3
    // times at 64 and 256, where the call's fixed cost weighs more.
    const std::map<int32_t, double> rampTargets{{64, 3.0}, {256, 3.0}};
    std::vector<CaseInfo> all = {
        {"baseline/fill", all4, 0, "sample", "", "", 0, 0, 0, maker<Baseline>(Baseline::Fill)},
        {"baseline/two-fills", all4, 0, "sample", "", "", 0, 0, 0,
         maker<Baseline>(Baseline::TwoFills)},
        {"baseline/copy", all4, 0, "sample", "", "", 0, 0, 0, maker<Baseline>(Baseline::Copy)},
        {"baseline/table-multiply", all4, 0, "sample", "", "", 0, 0, 0,
         maker<Baseline>(Baseline::TableMultiply)},
        {"baseline/ramp", all4, 0, "sample", "", "", 0, 0, 0, maker<Baseline>(Baseline::Ramp)},
        {"baseline/ramp-serial", all4, 0, "sample", "", "baseline/ramp", 0, 0, 0,
         maker<Baseline>(Baseline::RampSerial)},
        {"baseline/ramp-times-input", all4, 0, "sample", "", "", 0, 0, 0,
         maker<Baseline>(Baseline::RampTimesInput)},

        {"baseline/rise-scan-and-fill", all4, 0, "sample", "", "", 0, 0, 0,
         maker<Baseline>(Baseline::RiseScanAndFill)},
        {"baseline/call", {64}, 1, "call", "", "", 0, 0, 0, maker<Baseline>(Baseline::Call)},
        // The loops called through the module interface at its least, against the loops alone:
        // what bounds a module's short blocks before its framework and its own routine.
        {"baseline/fill-called", all4, 0, "sample", "", "baseline/fill", 0, 0, 0,
         maker<Baseline>(Baseline::FillCalled)},
        {"baseline/copy-called", all4, 0, "sample", "", "baseline/copy", 0, 0, 0,
         maker<Baseline>(Baseline::CopyCalled)},
        {"baseline/table-multiply-called", all4, 0, "sample", "", "baseline/table-multiply", 0, 0,
         0, maker<Baseline>(Baseline::TableMultiplyCalled)},
        // The same as the one sub-process of the least module on the framework: what bounds a
        // module's short blocks before its own routine.
        {"baseline/fill-framework", all4, 0, "sample", "", "baseline/fill", 0, 0, 0,
         maker<Baseline>(Baseline::FillFramework)},
        {"baseline/copy-framework", all4, 0, "sample", "", "baseline/copy", 0, 0, 0,
         maker<Baseline>(Baseline::CopyFramework)},
        {"baseline/table-multiply-framework", all4, 0, "sample", "", "baseline/table-multiply", 0,
         0, 0, maker<Baseline>(Baseline::TableMultiplyFramework)},

        {"fourstage/attack", all4, 0, "sample", "", "baseline/fill", 1.5, 0, 0,
         maker<A>(A::Setting{Attack}), rampTargets},
        {"fourstage/decay", all4, 0, "sample", "", "baseline/fill", 1.5, 0, 0,
         maker<A>(A::Setting{Decay}), rampTargets},
        {"fourstage/release", all4, 0, "sample", "", "baseline/fill", 1.5, 0, 0,
         maker<A>(A::Setting{Release}), rampTargets},
        {"fourstage/attack-overall-streaming", all4, 0, "sample", "", "baseline/ramp-times-input",
         1.2, 0, 0, maker<A>(A::Setting{Attack, true})},
        // The hold under a static gate, a fill of each block: kept awake by a streaming attack
        // time, which the hold does not read (asleep, it would cost nothing).
        {"fourstage/sustain-static-gate", all4, 0, "sample", "", "baseline/fill", 1.5, 0, 0,
         maker<A>(A::Setting{Sustain, false, false, true}), rampTargets},
        // The same hold as a host runs it: every input static, the module asleep after its
        // block of wind-down and called all the same (a host may as well leave it uncalled).
        {"fourstage/sustain-asleep", all4, 0, "sample", "", "", 0, 0, 0,
         maker<A>(A::Setting{Sustain, false, false, false, true})},
        {"fourstage/sustain-gate-streaming", all4, 0, "sample", "", "baseline/fill", 2.0, 0, 0,
         maker<A>(A::Setting{Sustain, false, true})},
        {"fourstage/attack-gate-streaming", all4, 0, "sample", "", "baseline/ramp", 0, 0, 0,
         maker<A>(A::Setting{Attack, false, true})},
        {"fourstage/attack-time-streaming", all4, 0, "sample", "", "baseline/ramp", 0, 0, 0,
         maker<A>(A::Setting{Attack, false, false, true})},

        {"hushgate/pass-through", all4, 0, "sample", "", "baseline/copy", 1.1, 0, 0,
         maker<H>(H::Pass)},
        {"hushgate/fade-out", all4, 0, "sample", "", "baseline/table-multiply", 1.2, 0, 0,
         maker<HushgateFadeCase>(4.0e6f)},
        {"hushgate/fade-out-48k", fades, 0, "sample", "", "baseline/table-multiply", 1.2, 0, 0,
         maker<HushgateFadeCase>(rate48k)},
        {"hushgate/fade-out-44.1k", fades, 0, "sample", "", "baseline/table-multiply", 1.2, 0, 0,
         maker<HushgateFadeCase>(44100.0f)},
        {"hushgate/silence", all4, 0, "sample", "", "baseline/fill", 1.1, 0, 0,
         maker<H>(H::Silence)},
        // The same against the least module on the framework: what is left above it is
        // Hushgate's own.
        {"hushgate/pass-through-against-framework", all4, 0, "sample", "",
         "baseline/copy-framework", 0, 0, 0, maker<H>(H::Pass)},
        {"hushgate/fade-out-against-framework", all4, 0, "sample", "",
         "baseline/table-multiply-framework", 0, 0, 0, maker<HushgateFadeCase>(4.0e6f)},
        {"hushgate/fade-out-48k-against-framework", fades, 0, "sample", "",
         "baseline/table-multiply-framework", 0, 0, 0, maker<HushgateFadeCase>(rate48k)},
        {"hushgate/fade-out-44.1k-against-framework", fades, 0, "sample", "",
         "baseline/table-multiply-framework", 0, 0, 0, maker<HushgateFadeCase>(44100.0f)},
        {"hushgate/silence-against-framework", all4, 0, "sample", "", "baseline/fill-framework", 0,
         0, 0, maker<H>(H::Silence)},
        {"gatespan/gate-train", all4, 0, "sample", "", "baseline/fill", 2.0, 0, 0,
         maker<GatespanCase>(GatespanCase::Train)},
        {"gatespan/gate-train-against-scan-and-fill", all4, 0, "sample", "",
         "baseline/rise-scan-and-fill", 0, 0, 0, maker<GatespanCase>(GatespanCase::Train)},
        {"gatespan/gate-held-open", all4, 0, "sample", "", "baseline/fill", 1.2, 0, 0,
         maker<GatespanCase>(GatespanCase::HeldOpen)},
        {"gatespan/trigger-streaming-closed", all4, 0, "sample", "", "baseline/fill", 0, 0, 0,
         maker<GatespanCase>(GatespanCase::Quiet)},
        {"bivox/clock", all4, 0, "sample", "", "baseline/fill", 2.0, 0, 0, maker<BivoxCase>()},
        // The same against the stores of its two outputs alone.
        {"bivox/clock-against-two-fills", all4, 0, "sample", "", "baseline/two-fills", 0, 0, 0,
         maker<BivoxCase>()},

        {"framework/process-without-events", small, 1, "call", "baseline/call", "", 0, 0, 80,
         maker<D>(D::Empty)},
        {"framework/block-without-events", small, 1, "block", "", "", 0, 0, 0, maker<D>(D::None)},
        {"framework/pin-value", small, 16, "event", "framework/block-without-events", "", 0, 0, 150,
         maker<D>(D::ValuesSpread)},
        {"framework/group-of-16-at-one-time", small, 16, "event", "framework/block-without-events",
         "", 0, 0, 0, maker<D>(D::ValuesAtOneTime)},
        {"framework/stream-stop", small, 16, "event", "framework/block-without-events", "", 0, 0, 0,
         maker<D>(D::StreamStops)},
        {"framework/asleep-called", small, 1, "call", "baseline/call", "", 0, 0, 0,
         maker<D>(D::Asleep)},

        {"tallystep/range-full-32-bit", small, 1, "step", "", "", 0, 0, 0,
         [](int32_t) -> std::unique_ptr<Case> {
             return std::make_unique<TallystepCase>(u"range -2147483648,2147483647");
         }},
    };
    for (int32_t entries : {10, 1000, 100000})
        all.push_back({"tallystep/list-" + std::to_string(entries), small, 1, "step", "", "", 0, 0,
                       0, [entries](int32_t) -> std::unique_ptr<Case> {
                           return std::make_unique<TallystepCase>(listOf(entries));
                       }});
    addCallCases(all);
    addPeerCases(all);
    addPolyCases(all);
    return all;
}

} // namespace

const std::vector<int32_t>& sampleBlockLengths() {
    static const std::vector<int32_t> lengths{32, 64, 256, 4096};
    return lengths;
}

const std::vector<CaseInfo>& cases() {
    // Built at the first call and kept until exit, so runners may hold references to its rows.
    static const std::vector<CaseInfo> all = makeCases();
    return all;
}

} // namespace mpbench
