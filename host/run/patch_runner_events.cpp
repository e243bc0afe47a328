// The events of a patch run: what the host and the instances' outputs send an instance, in the
// order they come, and what the instances tell the host back.
#include "run/patch_runner_state.h"

#include <algorithm>
#include <cstring>

namespace mphost {
namespace {

// The bytes a control pin's value travels as.
int32_t encode(PinKind kind, double value, uint8_t* bytes) {
    switch (kind) {
    case PinKind::Int: {
        // Clamped while still a double, since casting a double outside the int32_t range is
        // undefined: 3e9 travels as 2147483647, and -2.7 as -2.
        const int32_t v = int32_t(std::max(-2147483648.0, std::min(2147483647.0, value)));
        std::memcpy(bytes, &v, 4);
        return 4;
    }
    case PinKind::Bool:
        bytes[0] = value > 0 ? 1 : 0;
        return 1;
    default: {
        const float v = float(value);
        std::memcpy(bytes, &v, 4);
        return 4;
    }
    }
}

} // namespace

double decode(PinKind kind, const void* data, int32_t size) {
    // A Bool may come as one byte, as encode writes it, or as four, as guiBytes does; in either
    // form any nonzero value is true.
    if (kind == PinKind::Bool) {
        int32_t v = 0;
        std::memcpy(&v, data, size_t(std::min(size, 4)));
        return size == 4 ? (v != 0) : (*static_cast<const uint8_t*>(data) != 0);
    }
    // Other kinds need exactly four bytes; any other size reads as 0 without touching the data.
    if (size != 4) return 0;
    if (kind == PinKind::Int) {
        int32_t v;
        std::memcpy(&v, data, 4);
        return v;
    }
    float v;
    std::memcpy(&v, data, 4);
    return v;
}

int32_t PatchRunner::checkedPosition(int32_t instance, int32_t position) {
    // With 64-sample blocks, positions 0 to 63 pass; -3 becomes 0 and 64 becomes 63, each adding
    // one to the sender's badPositions.
    if (position >= 0 && position < blockLength) return position;
    ++instances[size_t(instance)]->badPositions;
    return std::max(0, std::min(position, blockLength - 1));
}

void PatchRunner::enqueue(int32_t instance, int32_t time, int32_t type, int32_t pinId,
                          const void* data, int32_t size) {
    Instance& to = *instances[size_t(instance)];
    gmpi::HostEvent e{};
    e.time = time;
    e.type = type;
    e.pinId = pinId;
    e.size = std::min(size, 8);
    if (data) std::memcpy(e.inlinePayload, data, size_t(e.size));
    // Only the last event is compared, which is enough to notice any step back: times 0, 32, 16
    // set the flag at 16. Equal times leave it alone.
    if (!to.events.empty() && to.events.back().time > time) to.unordered = true;
    to.events.push_back(e);
    // Marks count samples from the start of the run: time 5 in block 3 of 64 samples is 197.
    if (to.eventMarks.size() < eventMarkCapacity)
        to.eventMarks.push_back(blockIndex * blockLength + time);
    if (type == gmpi::PinValue)
        if (const int32_t p = to.pinIndex(pinId); p >= 0 && to.traces[size_t(p)])
            to.traces[size_t(p)]->change(time,
                                         float(decode(to.traces[size_t(p)]->kind, data, size)));
}

void PatchRunner::sendValue(const Target& target, int32_t time, double value) {
    uint8_t bytes[4];
    // Four bytes hold the largest value encode writes, and enqueue copies them into the event
    // before this buffer goes.
    const int32_t size = encode(target.kind, value, bytes);
    enqueue(target.instance, time, gmpi::PinValue, target.pinId, bytes, size);
}

void PatchRunner::pinValueSent(int32_t instance, int32_t position, int32_t pinId, int32_t size,
                               const void* data) {
    Instance& from = *instances[size_t(instance)];
    const int32_t p = from.pinIndex(pinId);
    if (p < 0 || !data) return;
    // Checked once, before the fan-out, so a bad position counts once however many inputs the pin
    // feeds. An undeclared pin has already returned and counts nothing.
    const int32_t time = checkedPosition(instance, position);
    // The bytes go on as sent, not converted to the receiving pin's kind.
    for (const Target& t : from.targets[size_t(p)])
        enqueue(t.instance, time, gmpi::PinValue, t.pinId, data, size);
    if (from.traces[size_t(p)])
        from.traces[size_t(p)]->change(time,
                                       float(decode(from.traces[size_t(p)]->kind, data, size)));
}

void PatchRunner::streamingSent(int32_t instance, int32_t position, int32_t pinId,
                                int32_t isStreaming) {
    Instance& from = *instances[size_t(instance)];
    const int32_t p = from.pinIndex(pinId);
    if (p < 0) return;
    const int32_t time = checkedPosition(instance, position);
    // Stream events carry no payload, and enqueue traces only PinValue, so probes do not see them.
    for (const Target& t : from.targets[size_t(p)])
        enqueue(t.instance, time, isStreaming ? gmpi::StreamStart : gmpi::StreamStop, t.pinId,
                nullptr, 0);
}

} // namespace mphost
