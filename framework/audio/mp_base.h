// The base of every audio module: reference counting, buffer assignment, and process, which
// cuts each block at its event times, hands the events to the pins and runs the module's
// current sample routine (its sub-process) over the ranges between them. From the streaming
// state of the pins it decides when the module may wind down and ask the host for sleep.
#pragma once

#include "audio_host.h"

#include <cstdint>
#include <map>
#include <type_traits>

namespace gmpi {

class MpBase;
class MpPinBase;

// [audio thread] A routine of a module taking a HostEvent, run by a pin on its events.
using EventHandler = void (MpBase::*)(const HostEvent* event);

// Whether an event brings pins new values or streaming states, so that onPinsUpdated runs for
// its position.
inline bool bringsValues(const HostEvent* e) {
    return e->type == PinValue || e->type == StreamStart || e->type == StreamStop;
}

// A per-sample routine of a module and the object it runs on, held and compared as a value.
// It produces or consumes samples startPos to startPos + frameCount - 1 of every audio buffer.
struct SubProcess {
    using Routine = void (MpBase::*)(int32_t startPos, int32_t frameCount);
    MpBase* object = nullptr;
    Routine routine = nullptr;

    void operator()(int32_t startPos, int32_t frameCount) const {
        (object->*routine)(startPos, frameCount);
    }
    bool operator==(const SubProcess& other) const {
        return object == other.object && routine == other.routine;
    }
    bool operator!=(const SubProcess& other) const { return !(*this == other); }
};

class MpBase : public IMpPlugin {
public:
    enum SleepMode : int32_t { SleepAutomatic = -1, SleepNever = 0, SleepAllowed = 1 };

    // [main thread] Keeps the host object's IMpAudioHost; throws when the host object has none,
    // so that the factory reports Failed instead of handing out a module that cannot call it.
    explicit MpBase(IMpUnknown* hostObject);
    MpBase(const MpBase&) = delete;
    MpBase& operator=(const MpBase&) = delete;

    // [main thread] Ok for IMpUnknown and IMpPlugin; Unsupported, with null stored, for any
    // other identifier.
    int32_t MP_STDCALL queryInterface(const MpGuid& iid, void** returnInterface) override;
    // [main thread] A plain count: the host calls one object one call at a time.
    int32_t MP_STDCALL addRef() override;
    // [main thread] The last release destroys the module and gives back its host reference.
    int32_t MP_STDCALL release() override;

    // [main thread] Modules override it to read the host's settings and choose their
    // sub-process; Ok.
    int32_t MP_STDCALL open() override { return Ok; }
    // [main thread] Failed for an id no pin is registered under, or when the pin throws.
    int32_t MP_STDCALL assignBuffer(int32_t pinId, float* buffer) override;
    // [audio thread] Cuts the block at its event times, hands each time's events to the pins
    // and runs the active sub-process between them.
    void MP_STDCALL process(int32_t count, const HostEvent* events) override;
    // [never called] Ok, whatever the arguments.
    int32_t MP_STDCALL receiveMessage(int32_t, int32_t, int32_t) override { return Ok; }

    // [main thread] Run by the last release.
    virtual ~MpBase();
    // [never called] Holds its place in the table.
    virtual void receivePinBytes(int32_t /*pinId*/, const void* /*bytes*/, int32_t /*size*/) {}
    // [audio thread] After the pin events of one block position: the pins hold their new
    // values and streaming states, and isUpdated tells which changed at this position.
    virtual void onPinsUpdated() {}
    // [audio thread] The graph starts: every output pin tells the host its state.
    virtual void onGraphStarted();

    // For module classes and their pins.
    // [main thread] From the module's constructor: enters a pin under its id (an id already
    // taken keeps its first pin); an input pin without a handler takes its default one.
    template <typename Pin>
    void registerPin(int32_t pinId, Pin& pin, EventHandler handler = nullptr) {
        static_assert(std::is_base_of_v<MpPinBase, Pin>, "registerPin takes a pin");
        enterPin(pinId, pin, handler, &passesOf<Pin>);
    }
    // [main thread] [audio thread] The routine to run from now on (while winding down, once
    // the module wakes).
    void selectSubProcess(SubProcess subProcess) {
        chosen = subProcess;
        if (!windingDown) active = chosen;
    }
    // [main thread] [audio thread] The same for a routine of the module class, as in
    // selectSubProcess(&Slew::hold).
    template <typename Module> void selectSubProcess(void (Module::*routine)(int32_t, int32_t)) {
        selectSubProcess(subProcessOf(routine));
    }
    // [main thread] [audio thread] The sub-process value of one of this module's routines.
    template <typename Module> SubProcess subProcessOf(void (Module::*routine)(int32_t, int32_t)) {
        return SubProcess{this, static_cast<SubProcess::Routine>(routine)};
    }
    // [audio thread] The routine the module chose last, also while the framework winds the
    // module down.
    SubProcess currentSubProcess() const { return chosen; }
    // [audio thread] The block position of the events being handled.
    int32_t blockPosition() const { return eventPosition; }
    // [main thread] [audio thread] True lets the module sleep whatever its pins do, and starts
    // the wind-down; false keeps it awake.
    void allowSleep(bool allowed);
    // [audio thread] One more block length of samples before the module asks for sleep.
    void restartSleepCountdown();
    // [audio thread] Called by audio pins when their streaming state changes (inputs) or is
    // announced (outputs; changed says whether it differs from before).
    void noteInputStreaming(bool isStreaming);
    // [audio thread] Called by an output pin's setStreaming; modules call setStreaming. Inline:
    // modules announce their outputs on many events.
    void noteOutputStreaming(bool isStreaming, bool changed) {
        if (changed) streamingPinCount += isStreaming ? 1 : -1;
        applyAwakeRule();
        if (windingDown) restartSleepCountdown();
    }
    // [main thread] [audio thread] The host's IMpAudioHost, never null.
    IMpAudioHost* getHost() const { return host; }

    // [audio thread] Built-in sub-processes. This one does nothing.
    void idleProcess(int32_t /*startPos*/, int32_t /*frameCount*/) {}
    // [audio thread] Runs the chosen routine for what remains of the sleep countdown, then
    // produces nothing and asks the host for sleep at the end of a block.
    void windDownProcess(int32_t startPos, int32_t frameCount);

private:
    // A pin's passesAlone, as its class registered it.
    using PinPasses = void (*)(MpPinBase& pin, const HostEvent* event);
    template <typename Pin> static void passesOf(MpPinBase& pin, const HostEvent* event) {
        static_cast<Pin&>(pin).passesAlone(event);
    }
    void enterPin(int32_t pinId, MpPinBase& pin, EventHandler handler, PinPasses passes);

    bool maySleep() const {
        return (sleepMode == SleepAutomatic && streamingPinCount == 0) || sleepMode == SleepAllowed;
    }
    // The wind-down's run of the chosen routine through the countdown.
    void windDown(int32_t startPos, int32_t frameCount);
    // A range of a module out of countdown: at the block's end it asks the host for sleep.
    void askForSleep(int32_t rangeEnd);
    // Awake while a pin streams, unless sleep is allowed whatever the pins do.
    void applyAwakeRule() { setWindingDown(streamingPinCount == 0 || sleepMode == SleepAllowed); }
    // The wind-down in place of the chosen routine, or the chosen routine again.
    void setWindingDown(bool on) {
        if (on == windingDown) return;
        windingDown = on;
        active = on ? subProcessOf(&MpBase::windDownProcess) : chosen;
    }
    // process for a block with events.
    void processEvents(int32_t count, const HostEvent* events);
    // The pin an event is for; null for other events and unknown ids.
    MpPinBase* pinOf(const HostEvent* event) const;
    // The passes of the pin a pin event is for.
    PinPasses passesFor(const HostEvent* event) const;
    // The pin registered under an id; null for none.
    MpPinBase* registeredPin(int32_t pinId) const;
    // Hands one group of events at one time to the pins, in three passes; dispatchTogether
    // for a group of more than one event.
    const HostEvent* dispatchGroup(const HostEvent* first, int32_t position);
    const HostEvent* dispatchTogether(const HostEvent* first);
    // The second pass's work for one event: the pin's onEvent, or the graph's start.
    void deliver(MpPinBase* pin, const HostEvent* event);

    int32_t referenceCount = 0;
    IMpAudioHost* host = nullptr;
    std::map<int32_t, MpPinBase*> pins; // by id; the module owns the pins
    // The pins of the small ids again, and their passes, so that an event finds its pin
    // without a search.
    static constexpr int32_t directIds = 32;
    MpPinBase* pinsById[directIds]{};
    PinPasses passesById[directIds]{};
    SubProcess chosen;
    // The routine each range runs: chosen, or the wind-down in its place. Kept apart so that a
    // range costs one call through it.
    SubProcess active = subProcessOf(&MpBase::windDownProcess);
    bool windingDown = true;   // active is the wind-down
    int32_t eventPosition = 0; // not reset between blocks
    int32_t sleepCountdown = 0;
    int32_t streamingPinCount = 0;
    SleepMode sleepMode = SleepAutomatic;
};

} // namespace gmpi
