/*
 * Answers the calls a module makes to its host and logs pin values, streaming changes, sleep
 * requests and GUI transmissions in one list, in order of arrival. The logged calls go through
 * record to keep, while the queries answer from settings without an entry. Shared buffers belong
 * to the host object and last as long as it does. A depth counter marks the calls that may
 * allocate here, and insideHostCall reports it.
 */
#include "run/host_object.h"

#include <cstring>

namespace mphost {
namespace {

// A counter, so that leaving a nested scope does not end the outer one; per thread, so that one
// thread's host call does not hide another's allocations.
thread_local int hostCallDepth = 0;

struct HostCallScope {
    HostCallScope() { ++hostCallDepth; }
    ~HostCallScope() { --hostCallDepth; }
};

} // namespace

bool insideHostCall() {
    return hostCallDepth > 0;
}

// Fields a kind does not use are recorded as 0 or empty, so comparing all of them suits every
// kind.
bool HostCall::operator==(const HostCall& other) const {
    return kind == other.kind && blockPosition == other.blockPosition && pinId == other.pinId &&
           isStreaming == other.isStreaming && voice == other.voice && bytes == other.bytes;
}

int32_t HostObject::queryInterface(const gmpi::MpGuid& iid, void** returnInterface) {
    *returnInterface = nullptr;
    if (iid == gmpi::MP_IID_UNKNOWN)
        *returnInterface = unknown();
    else if (iid == gmpi::MP_IID_AUDIO_HOST && settings.offerAudioHost)
        *returnInterface = static_cast<gmpi::IMpAudioHost*>(this);
    else if (iid == gmpi::MP_IID_GUI_HOST && settings.offerGuiHost)
        *returnInterface = static_cast<gmpi::IMpGuiHost*>(this);
    else
        return gmpi::Unsupported;
    // Reached only when an interface was handed out; an unsupported id leaves a null pointer and
    // the count unchanged.
    addRef();
    return gmpi::Ok;
}

int32_t HostObject::keep(HostCall::Kind kind, int32_t blockPosition, int32_t pinId,
                         int32_t isStreaming, int32_t voice, const void* data, int32_t size) {
    const HostCallScope scope;
    try { // no exception may reach the module
        HostCall call{kind, blockPosition, pinId, isStreaming, voice, {}};
        // Null data or a size of 0 or less is still logged, with no bytes.
        if (data && size > 0) {
            const auto* bytes = static_cast<const uint8_t*>(data);
            call.bytes.assign(bytes, bytes + size);
        }
        calls.push_back(std::move(call));
        return gmpi::Ok;
    } catch (...) {
        return gmpi::Failed;
    }
}

int32_t HostObject::sendPinValue(int32_t blockPosition, int32_t pinId, int32_t size,
                                 const void* data) {
    return record(HostCall::SendPinValue, blockPosition, pinId, 0, 0, data, size);
}

int32_t HostObject::sendPinStreaming(int32_t blockPosition, int32_t pinId, int32_t isStreaming) {
    return record(HostCall::SendPinStreaming, blockPosition, pinId, isStreaming, 0, nullptr, 0);
}

int32_t HostObject::requestSleep() {
    return record(HostCall::RequestSleep, 0, 0, 0, 0, nullptr, 0);
}

int32_t HostObject::queryBlockLength(int32_t* blockLength) {
    *blockLength = settings.blockLength;
    return gmpi::Ok;
}

int32_t HostObject::querySampleRate(float* sampleRate) {
    ++sampleRateQueries;
    *sampleRate = settings.sampleRate;
    return gmpi::Ok;
}

int32_t HostObject::obtainSharedBuffer(const char16_t* name, void** address, float sampleRate,
                                       int32_t size, int32_t* needsFill) {
    const HostCallScope scope;
    *address = nullptr;
    *needsFill = 0;
    if (!settings.offerSharedBuffers) return gmpi::Unsupported;
    if (!name || size < 0) return gmpi::Failed;
    try {
        uint32_t rateBits;
        std::memcpy(&rateBits, &sampleRate, sizeof rateBits);
        auto key = std::make_pair(std::u16string(name), rateBits);
        auto found = sharedBuffers.find(key);
        // Only the caller that creates a block is told to fill it. If the first asks for 100
        // bytes, a later request for 60 gets the same address, and one for 200 fails with a null
        // address. Blocks are not resized and map entries do not move, so addresses handed out
        // stay valid.
        if (found == sharedBuffers.end()) {
            // Zero-filled; at least one byte so that every caller gets a real address.
            found =
                sharedBuffers.emplace(std::move(key), std::vector<uint8_t>(size ? size : 1)).first;
            *needsFill = 1;
        } else if (found->second.size() < size_t(size)) {
            // Earlier callers hold the block, so it cannot grow.
            return gmpi::Failed;
        }
        *address = found->second.data();
        return gmpi::Ok;
    } catch (...) {
        *needsFill = 0;
        return gmpi::Failed;
    }
}

int32_t HostObject::transmitPinValue(int32_t pinId, int32_t size, const void* data, int32_t voice) {
    return record(HostCall::TransmitPinValue, 0, pinId, 0, voice, data, size);
}

} // namespace mphost
