// The pins of an audio module: audio pins carry a buffer of samples and a streaming state,
// control pins one typed value. Pins are members of their module and registered under their
// ids in its constructor; the module's process hands them the host's events.
#pragma once

#include "mp_base.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace gmpi {

class MpPinBase {
public:
    virtual ~MpPinBase() = default;
    // [main thread] From assignBuffer: the host's buffer for the pin's samples.
    virtual void attachBuffer(float* buffer) = 0;
    // [audio thread] The three passes over the events of one block position: every pin
    // sees beforeEvent for all of them before any onEvent, then the module's onPinsUpdated
    // runs, then afterEvent.
    virtual void beforeEvent(const HostEvent* /*event*/) {}
    virtual void onEvent(const HostEvent* event) {
        if (handler) (module->*handler)(event);
    }
    virtual void afterEvent(const HostEvent* /*event*/) {}
    // [never called] The pin's PinDatatype code.
    virtual int32_t dataType() const = 0;
    // [main thread] [audio thread] DirectionIn or DirectionOut.
    virtual int32_t pinDirection() const = 0;
    // [main thread] The handler an input registered without one takes.
    virtual EventHandler defaultHandler() const = 0;
    // [audio thread] At graph start, for output pins: tells the host the pin's state.
    virtual void publish() = 0;

    // [audio thread] The three passes over an event that has its block position to itself, in
    // one call (most events do): through the pin's table here; the pin classes have their own,
    // out of line, whose calls are direct as they know the pin's final class (an inlined copy
    // would not: there the pin might still be under construction).
    void passesAlone(const HostEvent* event) { runPasses(*this, event); }
    // [main thread] [audio thread] The id the pin is registered under; -1 before.
    int32_t getId() const { return id; }

protected:
    // Set by registerPin.
    int32_t id = -1;
    MpBase* module = nullptr;
    EventHandler handler = nullptr;

    // [audio thread] The position a pin reports at: the given one, or the events' when it is
    // negative.
    int32_t reportPosition(int32_t position) const {
        return position < 0 ? module->blockPosition() : position;
    }

    template <typename Pin> static void runPasses(Pin& pin, const HostEvent* event) {
        pin.beforeEvent(event);
        pin.onEvent(event);
        if (bringsValues(event)) pin.module->onPinsUpdated();
        pin.afterEvent(event);
    }

    friend class MpBase;
};

template <int32_t Direction> class MpAudioPin final : public MpPinBase {
public:
    void attachBuffer(float* samples) override { buffer = samples; }

    // [audio thread] Input pins: a streaming event marks the pin updated and tells the module
    // of a changed streaming state.
    void beforeEvent(const HostEvent* event) override {
        if (Direction != DirectionIn || (event->type != StreamStart && event->type != StreamStop))
            return;
        updated = true;
        const bool nowStreaming = event->type == StreamStart;
        if (nowStreaming != streaming) {
            streaming = nowStreaming;
            module->noteInputStreaming(nowStreaming);
        }
    }
    // [audio thread] Clears the mark after onPinsUpdated.
    void afterEvent(const HostEvent* event) override {
        if (event->type == StreamStart || event->type == StreamStop) updated = false;
    }
    int32_t dataType() const override { return DatatypeAudio; }
    int32_t pinDirection() const override { return Direction; }
    [[gnu::noinline]] void passesAlone(const HostEvent* event) { runPasses(*this, event); }
    EventHandler defaultHandler() const override { return nullptr; }
    // [audio thread] An output announces that it streams; an input has nothing to tell.
    void publish() override {
        if (Direction == DirectionOut) setStreaming(true);
    }
    // [never called] Holds its place in the table.
    virtual void storeRaw(int32_t /*size*/, const void* /*bytes*/) {}

    // [audio thread] The sample at a block position; a negative position means the events'
    // position.
    float getValue(int32_t position = -1) const { return buffer[reportPosition(position)]; }
    // [audio thread] Whether the pin streams, as the last streaming event or announcement said.
    bool isStreaming() const { return streaming; }
    // [audio thread] True only while the events of a position that carried a streaming event
    // for the pin are handled (in onPinsUpdated).
    bool isUpdated() const { return updated; }
    // [audio thread] Output pins: tells the host, every time, whether the output streams from
    // position on; nothing on an input.
    void setStreaming(bool isStreaming, int32_t position = -1) {
        if (Direction != DirectionOut) return;
        const bool changed = isStreaming != streaming;
        streaming = isStreaming;
        module->getHost()->sendPinStreaming(reportPosition(position), id, isStreaming ? 1 : 0);
        module->noteOutputStreaming(isStreaming, changed);
    }
    // [audio thread] Sub-processes read and write the block's samples directly.
    float* getBuffer() const { return buffer; }

private:
    float* buffer = nullptr;
    bool streaming = false;
    bool updated = false;
};

using MpAudioInPin = MpAudioPin<DirectionIn>;
using MpAudioOutPin = MpAudioPin<DirectionOut>;

template <typename T, int32_t Datatype> class MpControlPinBase : public MpPinBase {
public:
    static_assert(sizeof(T) == 4 || std::is_same_v<T, bool>, "a 32-bit or bool value");

    // [main thread] A control pin has no buffer.
    void attachBuffer(float* /*buffer*/) override {}
    // [audio thread] A PinValue stores the payload and marks the pin updated.
    void beforeEvent(const HostEvent* event) override {
        if (event->type != PinValue) return;
        // An inline payload holds 8 bytes, whatever the size says.
        const int32_t available = event->data ? event->size : std::min(event->size, 8);
        storeRaw(available, event->payload());
        updated = true;
    }
    // [audio thread] Clears the mark after onPinsUpdated.
    void afterEvent(const HostEvent* event) override {
        if (event->type == PinValue) updated = false;
    }
    int32_t dataType() const override { return Datatype; }
    EventHandler defaultHandler() const override { return nullptr; }

    // [audio thread] Sets the value from raw bytes without reading or writing beyond either: a
    // bool takes a 4-byte payload as an integer and any other by its first byte; an int or
    // float takes the first 4 bytes, missing ones zero. No bytes give 0 (false).
    virtual void storeRaw(int32_t size, const void* bytes) {
        if constexpr (std::is_same_v<T, bool>) {
            int32_t asInteger = 0;
            if (size == 4)
                std::memcpy(&asInteger, bytes, 4);
            else if (size > 0)
                asInteger = *static_cast<const uint8_t*>(bytes);
            value = asInteger != 0;
        } else {
            if (size >= 4) {
                std::memcpy(&value, bytes, 4);
                return;
            }
            value = T{}; // all bits zero
            if (size > 0) std::memcpy(&value, bytes, size_t(size));
        }
    }
    // [audio thread] The value's bytes as they are sent.
    virtual int32_t rawSize() const { return int32_t(sizeof(T)); }
    virtual const void* rawValue() const { return &value; }

    // [audio thread] The value the last PinValue brought (0 before the first).
    T getValue() const { return value; }
    // [audio thread] The same value, where the pin stands for it.
    operator T() const { return value; }
    // [audio thread] True only while the events of a position that carried a PinValue for the
    // pin are handled (in onPinsUpdated).
    bool isUpdated() const { return updated; }

protected:
    T value{}; // the host sends every input's value before it matters
    bool updated = false;
};

template <typename T, int32_t Direction, int32_t Datatype>
class MpControlPin final : public MpControlPinBase<T, Datatype> {
public:
    int32_t pinDirection() const override { return Direction; }
    [[gnu::noinline]] void passesAlone(const HostEvent* event) { this->runPasses(*this, event); }
    // [audio thread] Sends the value at the events' position.
    void publish() override { send(-1); }

    // [audio thread] Stores a new value and sends it to the host at position (the events' when
    // negative); an equal value sends nothing.
    void setValue(T newValue, int32_t position = -1) {
        if (newValue == this->value) return;
        this->value = newValue;
        send(position);
    }
    // [audio thread] setValue at the events' position.
    MpControlPin& operator=(T newValue) {
        setValue(newValue);
        return *this;
    }

private:
    void send(int32_t position) {
        this->module->getHost()->sendPinValue(this->reportPosition(position), this->id,
                                              this->rawSize(), this->rawValue());
    }
};

// The control pins of audio modules: float, bool and int inputs, and int outputs.
using MpFloatInPin = MpControlPin<float, DirectionIn, DatatypeFloat>;
using MpBoolInPin = MpControlPin<bool, DirectionIn, DatatypeBool>;
using MpIntInPin = MpControlPin<int32_t, DirectionIn, DatatypeInt>;
using MpIntOutPin = MpControlPin<int32_t, DirectionOut, DatatypeInt>;

} // namespace gmpi
