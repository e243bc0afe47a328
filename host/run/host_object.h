// The host object handed to module constructors: the audio and GUI services a Kolvandra host
// offers, with a record of every call a module makes, for tests and renders.
#pragma once

#include "audio_host.h"
#include "gui_interface.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace mphost {

// Whether this thread is inside a call a module made to the host, so that an allocation
// counter can leave out what the host itself allocates while recording the call.
bool insideHostCall();

struct HostSettings {
    float sampleRate = 44100.0f;
    int32_t blockLength = 64;
    // Switches for failure tests: a host without the audio or GUI service, or without
    // shared memory.
    bool offerAudioHost = true;
    bool offerGuiHost = true;
    bool offerSharedBuffers = true;
    // Off for runs in which the host itself may not allocate or call the system, such as a
    // module's processing path under a system-call guard.
    bool recordCalls = true;
};

// One call a module made to the host.
struct HostCall {
    enum Kind { SendPinValue, SendPinStreaming, RequestSleep, TransmitPinValue };
    Kind kind;
    int32_t blockPosition = 0;  // SendPinValue, SendPinStreaming
    int32_t pinId = 0;          // all but RequestSleep
    int32_t isStreaming = 0;    // SendPinStreaming
    int32_t voice = 0;          // TransmitPinValue
    std::vector<uint8_t> bytes; // SendPinValue, TransmitPinValue: a copy of the value

    bool operator==(const HostCall& other) const;
};

// The audio service's reserved slots, which no module calls, answered as unsupported: every
// audio host of this host takes them from here.
class AudioHostSlots : public gmpi::IMpAudioHost {
public:
    int32_t MP_STDCALL reserved4() final { return gmpi::Unsupported; }
    int32_t MP_STDCALL reserved7() final { return gmpi::Unsupported; }
    int32_t MP_STDCALL reserved8() final { return gmpi::Unsupported; }
    int32_t MP_STDCALL reserved9() final { return gmpi::Unsupported; }
    int32_t MP_STDCALL reserved10() final { return gmpi::Unsupported; }
    int32_t MP_STDCALL reserved11() final { return gmpi::Unsupported; }
    int32_t MP_STDCALL reserved12() final { return gmpi::Unsupported; }
    int32_t MP_STDCALL reserved13() final { return gmpi::Unsupported; }
};

class HostObject : public AudioHostSlots, public gmpi::IMpGuiHost {
public:
    explicit HostObject(HostSettings settings = {}) : settings(settings) {}
    HostObject(const HostObject&) = delete;
    HostObject& operator=(const HostObject&) = delete;

    // What a module's constructor receives.
    gmpi::IMpUnknown* unknown() { return static_cast<gmpi::IMpAudioHost*>(this); }

    // The references handed out and not yet given back. The host object belongs to its
    // owner; counting only checks that modules balance theirs.
    int32_t outstandingReferences() const { return references; }

    HostSettings settings;
    std::vector<HostCall> calls;
    // How often modules asked for the sample rate, for tests of when a module recomputes.
    int64_t sampleRateQueries = 0;

    // IMpUnknown, shared by both services.
    int32_t MP_STDCALL queryInterface(const gmpi::MpGuid& iid, void** returnInterface) override;
    int32_t MP_STDCALL addRef() override { return ++references; }
    int32_t MP_STDCALL release() override { return --references; }

    // IMpAudioHost
    int32_t MP_STDCALL sendPinValue(int32_t blockPosition, int32_t pinId, int32_t size,
                                    const void* data) override;
    int32_t MP_STDCALL sendPinStreaming(int32_t blockPosition, int32_t pinId,
                                        int32_t isStreaming) override;
    int32_t MP_STDCALL requestSleep() override;
    int32_t MP_STDCALL queryBlockLength(int32_t* blockLength) override;
    int32_t MP_STDCALL querySampleRate(float* sampleRate) override;
    int32_t MP_STDCALL obtainSharedBuffer(const char16_t* name, void** address, float sampleRate,
                                          int32_t size, int32_t* needsFill) override;

    // IMpGuiHost
    int32_t MP_STDCALL transmitPinValue(int32_t pinId, int32_t size, const void* data,
                                        int32_t voice) override;

    // How many distinct shared buffers the host holds.
    size_t sharedBufferCount() const { return sharedBuffers.size(); }

private:
    // Inline, so that a host without records answers its module's calls at once.
    int32_t record(HostCall::Kind kind, int32_t blockPosition, int32_t pinId, int32_t isStreaming,
                   int32_t voice, const void* data, int32_t size) {
        if (!settings.recordCalls) return gmpi::Ok;
        return keep(kind, blockPosition, pinId, isStreaming, voice, data, size);
    }
    int32_t keep(HostCall::Kind kind, int32_t blockPosition, int32_t pinId, int32_t isStreaming,
                 int32_t voice, const void* data, int32_t size);

    int32_t references = 0;
    // Keyed by name and the sample rate's bits, so that any rate, NaN included, finds its own.
    std::map<std::pair<std::u16string, uint32_t>, std::vector<uint8_t>> sharedBuffers;
};

} // namespace mphost
