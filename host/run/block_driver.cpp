/*
 * Plays a schedule of events and input signals into one module, block by block, and keeps what
 * comes out. Events wait in one vector sorted by block and time; for each block runBlock fills the
 * inputs, links the due events into a list, calls the module unless it sleeps with no event, then
 * checks and records the results. The length of processed is the block clock, giving the index of
 * the next block. Block boundaries are also kept as indices into the host's call log, so that log
 * must not be cleared or shortened while a driver uses it.
 */
#include "run/block_driver.h"

#include <algorithm>

namespace mphost {

// The block length is copied here, and the buffers are sized by it, so a later change to the
// host's settings does not reach this driver.
BlockDriver::BlockDriver(HostObject& host, gmpi::IMpPlugin& plugin,
                         std::vector<int32_t> audioInputs, std::vector<int32_t> audioOutputs)
    : host(host), plugin(plugin), blockLength(host.settings.blockLength) {
    for (int32_t id : audioInputs) {
        Input& input = inputs[id];
        input.buffer.assign(size_t(blockLength), 0.0f);
        // Silence from sample 0 gives every later sample a signal that holds; fillInputs steps
        // back from upper_bound and relies on this entry.
        input.changes[0] = [](int64_t) { return 0.0f; };
    }
    for (int32_t id : audioOutputs) {
        outputs[id].assign(size_t(blockLength), 0.0f);
        // Creates an empty record, so output can be asked for this pin before a block has run.
        recorded[id];
    }
}

void BlockDriver::schedule(int64_t sample, int32_t type, int32_t pinId,
                           std::vector<uint8_t> payload) {
    ScheduledEvent event;
    // With blocks of 64, sample 130 falls in block 2 at time 2.
    event.block = sample / blockLength;
    event.time = int32_t(sample % blockLength);
    event.type = type;
    event.pinId = pinId;
    event.payload = std::move(payload);
    addEvent(std::move(event));
}

void BlockDriver::streamStart(int64_t sample, int32_t pinId, Signal signal) {
    // An id that is not an audio input throws here, before an event is scheduled. A second change
    // at the same sample replaces the first signal.
    inputs.at(pinId).changes[sample] = std::move(signal);
    schedule(sample, gmpi::StreamStart, pinId, {});
}

void BlockDriver::streamStop(int64_t sample, int32_t pinId, float constant) {
    inputs.at(pinId).changes[sample] = [constant](int64_t) { return constant; };
    schedule(sample, gmpi::StreamStop, pinId, {});
}

void BlockDriver::addEvent(ScheduledEvent event) {
    // upper_bound places the new event after those with the same block and time, so simultaneous
    // events reach the module in the order they were added.
    auto later = std::upper_bound(
        events.begin(), events.end(), event, [](const ScheduledEvent& a, const ScheduledEvent& b) {
            return a.block != b.block ? a.block < b.block : a.time < b.time;
        });
    events.insert(later, std::move(event));
}

void BlockDriver::start() {
    started = true;
    plugin.open();
    // The module receives raw pointers into these vectors, so they must not be resized from here
    // on.
    for (auto& [id, input] : inputs)
        plugin.assignBuffer(id, input.buffer.data());
    for (auto& [id, buffer] : outputs)
        plugin.assignBuffer(id, buffer.data());
    startGraph();
}

void BlockDriver::startGraph() {
    ScheduledEvent graphStart;
    graphStart.block = blocksRun();
    graphStart.type = gmpi::GraphStart;
    graphStart.pinId = -1;
    // lower_bound puts the event ahead of everything in its block; addEvent would put it behind
    // events already waiting at time 0.
    const auto first =
        std::lower_bound(events.begin(), events.end(), graphStart.block,
                         [](const ScheduledEvent& e, int64_t b) { return e.block < b; });
    events.insert(first, graphStart);
}

void BlockDriver::run(int64_t blockCount) {
    if (!started) start();
    for (int64_t i = 0; i < blockCount; ++i)
        runBlock();
}

void BlockDriver::reopen() {
    if (!started) return start(); // the first open is the one run makes
    // What was scheduled for the old graph's future goes with it.
    const int64_t next = blocksRun();
    // The events are sorted, so all from the first match to the end belong to the next block or
    // later.
    events.erase(std::find_if(events.begin(), events.end(),
                              [next](const ScheduledEvent& e) { return e.block >= next; }),
                 events.end());
    // After 3 blocks of 64, changes from sample 192 on go and the last earlier signal keeps
    // holding. The minimum of 1 saves the entry at sample 0 when no block has run.
    for (auto& [id, input] : inputs)
        input.changes.erase(input.changes.lower_bound(std::max<int64_t>(next * blockLength, 1)),
                            input.changes.end());
    plugin.open();
    startGraph();
}

void BlockDriver::fillInputs(int64_t firstSample) {
    for (auto& [id, input] : inputs) {
        for (int32_t k = 0; k < blockLength; ++k) {
            const int64_t sample = firstSample + k;
            // With changes at 0 and 100, sample 99 takes the first and sample 100 the second.
            const auto holding = std::prev(input.changes.upper_bound(sample));
            input.buffer[size_t(k)] = holding->second(sample);
        }
    }
}

void BlockDriver::runBlock() {
    const int64_t block = blocksRun();
    fillInputs(block * blockLength);

    // This block's events, as the linked list the module reads.
    const auto first =
        std::lower_bound(events.begin(), events.end(), block,
                         [](const ScheduledEvent& e, int64_t b) { return e.block < b; });
    auto last = first;
    while (last != events.end() && last->block == block)
        ++last;
    // Sized once, because the next pointers refer to elements of this vector. It ends with the
    // block, so the list is valid only during the process call.
    std::vector<gmpi::HostEvent> list(size_t(last - first));
    for (size_t i = 0; i < list.size(); ++i) {
        const ScheduledEvent& scheduled = *(first + std::ptrdiff_t(i));
        gmpi::HostEvent& e = list[i];
        e.time = scheduled.time;
        e.type = scheduled.type;
        e.pinId = scheduled.pinId;
        e.size = int32_t(scheduled.payload.size());
        if (scheduled.place == PayloadPlace::Fitting && scheduled.payload.size() <= 8) {
            std::copy(scheduled.payload.begin(), scheduled.payload.end(), e.inlinePayload);
        } else {
            // Bytes in the inline field that the module must not take for the payload.
            std::fill(std::begin(e.inlinePayload), std::end(e.inlinePayload), uint8_t(0xA5));
            e.data = const_cast<uint8_t*>(scheduled.payload.data());
        }
        e.next = i + 1 < list.size() ? &list[i + 1] : nullptr;
    }

    firstCallOfBlock.push_back(host.calls.size());
    // A sleeping module is called again when an event addresses it.
    const bool call = !sleeping || !list.empty();
    // Added before the call, so blocksRun already counts this block while the module runs; check
    // subtracts 1 for that reason.
    processed.push_back(call);
    if (call) {
        // Room for this block's records ahead, growing geometrically.
        if (host.calls.capacity() - host.calls.size() < 4096)
            host.calls.reserve(2 * host.calls.size() + 4096);
        const size_t before = host.calls.size();
        callProcess(blockLength, list.empty() ? nullptr : list.data());
        // Decided afresh after each call: a woken module stays awake unless it asks for sleep
        // again. With recordCalls off no request is logged, so the module is never taken to be
        // asleep.
        sleeping = std::any_of(host.calls.begin() + std::ptrdiff_t(before), host.calls.end(),
                               [](const HostCall& c) { return c.kind == HostCall::RequestSleep; });
    }
    check(firstCallOfBlock.back());
    // The buffers keep what they hold: a sleeping or winding-down module leaves them as they
    // were, as a host's buffers do.
    for (auto& [id, buffer] : outputs)
        recorded[id].insert(recorded[id].end(), buffer.begin(), buffer.end());
}

void BlockDriver::callProcess(int32_t count, const gmpi::HostEvent* events) {
    plugin.process(count, events);
}

void BlockDriver::check(size_t firstCall) {
    // Positions run from 0 to blockLength - 1: in a block of 64, 63 passes and 64 is objected to.
    for (size_t i = firstCall; i < host.calls.size(); ++i) {
        const HostCall& c = host.calls[i];
        const bool positioned =
            c.kind == HostCall::SendPinValue || c.kind == HostCall::SendPinStreaming;
        if (positioned && (c.blockPosition < 0 || c.blockPosition >= blockLength))
            objections.push_back("block " + std::to_string(blocksRun() - 1) + ": pin " +
                                 std::to_string(c.pinId) + " reported at position " +
                                 std::to_string(c.blockPosition));
    }
}

// Calls made between blocks, as during reopen, count towards the block before them; those made by
// the first open belong to none. A block not yet run throws.
std::vector<HostCall> BlockDriver::callsOfBlock(int64_t block) const {
    const size_t begin = firstCallOfBlock.at(size_t(block));
    const size_t end = size_t(block) + 1 < firstCallOfBlock.size()
                           ? firstCallOfBlock[size_t(block) + 1]
                           : host.calls.size();
    return std::vector<HostCall>(host.calls.begin() + std::ptrdiff_t(begin),
                                 host.calls.begin() + std::ptrdiff_t(end));
}

} // namespace mphost
