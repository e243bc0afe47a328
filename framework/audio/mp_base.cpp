#include "mp_base.h"

#include "mp_pin.h"

#include <algorithm>
#include <stdexcept>

namespace gmpi {

MpBase::MpBase(IMpUnknown* hostObject) : chosen(subProcessOf(&MpBase::idleProcess)) {
    if (hostObject) hostObject->queryInterface(MP_IID_AUDIO_HOST, reinterpret_cast<void**>(&host));
    if (!host) throw std::runtime_error("host Interfaces not supported");
}

MpBase::~MpBase() {
    host->release();
    pins.clear();
}

int32_t MpBase::queryInterface(const MpGuid& iid, void** returnInterface) {
    if (iid == MP_IID_UNKNOWN || iid == MP_IID_PLUGIN) {
        *returnInterface = static_cast<IMpPlugin*>(this);
        addRef();
        return Ok;
    }
    *returnInterface = nullptr;
    return Unsupported;
}

int32_t MpBase::addRef() {
    return ++referenceCount;
}

int32_t MpBase::release() {
    if (--referenceCount != 0) return referenceCount;
    delete this;
    return 0;
}

int32_t MpBase::assignBuffer(int32_t pinId, float* buffer) {
    MpPinBase* pin = registeredPin(pinId);
    if (!pin) return Failed;
    try {
        pin->attachBuffer(buffer);
        return Ok;
    } catch (...) {
        return Failed;
    }
}

MpPinBase* MpBase::registeredPin(int32_t pinId) const {
    const auto found = pins.find(pinId);
    return found == pins.end() ? nullptr : found->second;
}

inline MpPinBase* MpBase::pinOf(const HostEvent* event) const {
    if (event->type < PinValue || event->type > PinMessage) return nullptr;
    if (uint32_t(event->pinId) < uint32_t(directIds)) return pinsById[event->pinId];
    return registeredPin(event->pinId);
}

inline MpBase::PinPasses MpBase::passesFor(const HostEvent* event) const {
    if (uint32_t(event->pinId) < uint32_t(directIds)) return passesById[event->pinId];
    // Beyond the small ids the passes go through the pin's table.
    return &passesOf<MpPinBase>;
}

inline void MpBase::deliver(MpPinBase* pin, const HostEvent* event) {
    if (pin)
        pin->onEvent(event);
    else if (event->type == GraphStart)
        onGraphStarted();
}

inline const HostEvent* MpBase::dispatchGroup(const HostEvent* first, int32_t position) {
    eventPosition = position;
    if (first->next && first->next->time == first->time) return dispatchTogether(first);
    // Most events have their time to themselves: the three passes in one, the pin's.
    if (MpPinBase* pin = pinOf(first))
        passesFor(first)(*pin, first);
    else if (first->type == GraphStart)
        onGraphStarted();
    else if (bringsValues(first))
        onPinsUpdated();
    return first->next;
}

void MpBase::process(int32_t count, const HostEvent* events) {
    // A block without samples has no position at which an event could happen. Without events
    // the call is these tests and the routine's.
    if (count <= 0)
        active(0, 0);
    else if (events)
        processEvents(count, events);
    else
        active(0, count);
}

void MpBase::processEvents(int32_t count, const HostEvent* events) {
    int32_t position = 0;
    for (const HostEvent* event = events; event;) {
        // Compared before anything is subtracted: a time near INT32_MIN after a later event is
        // far behind, not far ahead.
        int32_t time = event->time;
        if (time > position) {
            // Never beyond the block: an event past its end only ends it.
            const int32_t end = std::min(time, count);
            active(position, end - position);
            if (end == count) return;
            position = end;
        } else {
            // An event earlier than the one before runs no samples and is handled at once. A
            // negative time is handled at position 0, so that getValue of the event's position
            // never reads before the buffer.
            time = std::max(time, 0);
        }
        event = dispatchGroup(event, time);
    }
    active(position, count - position);
}

const HostEvent* MpBase::dispatchTogether(const HostEvent* first) {
    // The first pass looks the pins up once; the later passes take them from here, and look
    // up again only the events of a group longer than this.
    constexpr int32_t remembered = 16;
    MpPinBase* pinsOfGroup[remembered];
    bool valuesArrived = false;
    const HostEvent* end = first;
    int32_t n = 0;
    for (; end && end->time == first->time; end = end->next, ++n) {
        MpPinBase* pin = pinOf(end);
        if (n < remembered) pinsOfGroup[n] = pin;
        if (pin) pin->beforeEvent(end);
        valuesArrived |= bringsValues(end);
    }
    auto pinAt = [&](const HostEvent* e, int32_t k) {
        return k < remembered ? pinsOfGroup[k] : pinOf(e);
    };
    n = 0;
    for (const HostEvent* e = first; e != end; e = e->next, ++n)
        deliver(pinAt(e, n), e);
    if (valuesArrived) onPinsUpdated();
    n = 0;
    for (const HostEvent* e = first; e != end; e = e->next, ++n)
        if (MpPinBase* pin = pinAt(e, n)) pin->afterEvent(e);
    return end;
}

void MpBase::onGraphStarted() {
    for (const auto& [id, pin] : pins)
        if (pin->pinDirection() == DirectionOut) pin->publish();
}

void MpBase::enterPin(int32_t pinId, MpPinBase& pin, EventHandler handler, PinPasses passes) {
    pin.id = pinId;
    pin.module = this;
    pin.handler = handler;
    if (!handler && pin.pinDirection() == DirectionIn) pin.handler = pin.defaultHandler();
    if (pins.emplace(pinId, &pin).second && uint32_t(pinId) < uint32_t(directIds)) {
        pinsById[pinId] = &pin;
        passesById[pinId] = passes;
    }
}

void MpBase::allowSleep(bool allowed) {
    if (allowed) {
        sleepMode = SleepAllowed;
        setWindingDown(true);
    } else {
        sleepMode = SleepNever;
    }
}

void MpBase::restartSleepCountdown() {
    host->queryBlockLength(&sleepCountdown);
}

void MpBase::noteInputStreaming(bool isStreaming) {
    streamingPinCount += isStreaming ? 1 : -1;
    applyAwakeRule();
    // The last stream to stop may be an input's: the outputs then still hold what the inputs
    // made of them in earlier samples, so the routine runs one more block length, as after an
    // output's announcement, before the module asks for sleep.
    if (!isStreaming && windingDown) restartSleepCountdown();
}

void MpBase::windDownProcess(int32_t startPos, int32_t frameCount) {
    // Asleep, the module is called for nothing but this; it stays clear of the loop's frame.
    if (sleepCountdown == 0 && maySleep()) return askForSleep(startPos + frameCount);
    windDown(startPos, frameCount);
}

void MpBase::windDown(int32_t startPos, int32_t frameCount) {
    int32_t remaining = frameCount;
    for (;;) {
        if (!maySleep()) {
            setWindingDown(false);
            if (remaining > 0) chosen(startPos, remaining);
            return;
        }
        if (sleepCountdown == 0) return askForSleep(startPos + remaining);
        if (remaining == 0) return;
        const int32_t run = std::min(sleepCountdown, remaining);
        sleepCountdown -= run;
        chosen(startPos, run);
        startPos += run;
        remaining -= run;
    }
}

void MpBase::askForSleep(int32_t rangeEnd) {
    // The samples of this range are not produced.
    IMpAudioHost* const audioHost = host;
    int32_t blockLength = 0;
    audioHost->queryBlockLength(&blockLength);
    if (rangeEnd == blockLength) audioHost->requestSleep();
}

} // namespace gmpi
