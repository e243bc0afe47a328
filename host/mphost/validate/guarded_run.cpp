/*
 * Drives one audio module block by block and turns what it writes and which host calls it makes
 * into faults, grouped by the rule broken. The constructor lays guard patterns around the buffers
 * and opens the module. For each block, run copies the inputs in, guards the outputs past the
 * block's end, calls process, then examines the recorded calls and the memory. During process,
 * WatchfulHost reports a sleep request back, and the outputs are copied at that moment for
 * comparison afterwards. Sleep and streaming state carry over between blocks, so blocks must be
 * run in order.
 */
#include "validate/guarded_run.h"

#include "validate/catalogue.h"
#include "watch/realtime_watch.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace mphost::validate {
namespace {

// A signalling NaN: no arithmetic result has these bits, so a module that writes one has
// copied it from a guard zone. The pattern stays an integer from fill to comparison: on i686 a
// float that passes the x87 stack (one returned by value, or copied as a float without
// optimisation) comes out quiet, with other bits.
constexpr uint32_t guardBits = 0x7FA5A5A5;

void fillGuard(float* from, float* to) {
    for (float* sample = from; sample < to; ++sample)
        std::memcpy(sample, &guardBits, sizeof guardBits);
}

// The bits of a sample where it is stored.
uint32_t bitsOf(const float& sample) {
    uint32_t bits;
    std::memcpy(&bits, &sample, sizeof bits);
    return bits;
}

} // namespace

// Direction is not looked at: a float control input passes too, which is why checkCalls also asks
// isInput.
bool isFloatControl(const PinDescription& pin) {
    return pin.datatype == "float" && !isAudio(pin);
}

// Runs inside process, so the outputs are noted exactly as they stand when the module asks, before
// the base class handles the request.
int32_t WatchfulHost::requestSleep() {
    module.noteSleepRequest();
    return HostObject::requestSleep();
}

// The host receives this object before the other members exist, and WatchfulHost only keeps the
// reference. The description is kept by reference as well, so plugin must outlive this object.
GuardedModule::GuardedModule(Subject& subject, const PluginDescription& plugin,
                             HostSettings settings)
    : host(settings, *this), description(plugin), blockLength(settings.blockLength) {
    object = subject.create<gmpi::IMpPlugin>(plugin.id, gmpi::SubTypeAudio, host);
    require(object, "\"" + plugin.id + "\" is not created");
    for (const PinDescription& pin : plugin.audioPins) {
        if (!isAudio(pin)) continue;
        Buffer& buffer = buffers[pin.id];
        // With a block length of 100 the storage holds 228 floats: guard at 0 to 63, samples at 64
        // to 163, guard at 164 to 227. It is not resized later, so the address given to the module
        // stays good.
        buffer.storage.resize(guard * 2 + size_t(blockLength));
        fillGuard(buffer.storage.data(), buffer.storage.data() + buffer.storage.size());
        std::fill_n(buffer.samples(), blockLength, 0.0f);
        object->assignBuffer(pin.id, buffer.samples());
        if (isInput(pin)) {
            audioInputs.push_back(pin.id);
        } else {
            audioOutputs.push_back(pin.id);
            atSleepRequest[pin.id].resize(size_t(blockLength));
            tails[pin.id].resize(size_t(blockLength));
            // Only audio outputs get an entry, and checkCalls relies on that to tell them from
            // other pins.
            streaming[pin.id] = false;
            quiet[pin.id] = 0;
        }
    }
    // Room for 4,096 calls is taken now and survives the clear in run, so recording up to that
    // many does not grow the list during process.
    host.calls.reserve(4096);
    object->open();
}

GuardedModule::~GuardedModule() {
    // The body runs before the members are destroyed, so the module is released while its host and
    // buffers still exist.
    if (object) object->release();
}

const float* GuardedModule::output(int32_t pinId) const {
    return buffers.at(pinId).storage.data() + guard;
}

void GuardedModule::fault(Fault kind, const std::string& what) {
    std::vector<std::string>& list = seen[kind];
    // Four messages per kind are kept, so a module at fault in every block does not pile up text.
    // Blocks count from 0.
    if (list.size() < 4) list.push_back("block " + std::to_string(blocksRun) + ": " + what);
}

void GuardedModule::noteSleepRequest() {
    // Later requests in the same block are only counted, so the copy shows the outputs at the
    // first. The copies were sized in the constructor, so nothing is allocated here, in the middle
    // of process.
    if (++sleepRequests > 1) return;
    callsAtSleepRequest = host.calls.size();
    for (int32_t id : audioOutputs)
        std::copy_n(buffers[id].samples(), blockLength, atSleepRequest[id].data());
}

void GuardedModule::run(const Block& block, bool watch) {
    const int32_t count = block.count;
    // The block must hold samples for every audio input, at most blockLength of them; a missing
    // pin makes at() throw.
    for (int32_t id : audioInputs)
        std::copy(block.inputs.at(id).begin(), block.inputs.at(id).end(), buffers[id].samples());
    // Past the block's end the output buffers are guard too; what they held comes back after.
    for (int32_t id : audioOutputs) {
        float* samples = buffers[id].samples();
        // With a block length of 64 and a count of 40, samples 40 to 63 move to tails 0 to 23 and
        // return after the checks.
        std::copy(samples + count, samples + blockLength, tails[id].begin());
        fillGuard(samples + count, samples + blockLength);
    }

    called = !sleeping || !block.events.empty();
    floatsSent.clear();
    if (called) {
        sleepRequests = 0;
        for (auto& [id, from] : quiet)
            from = 0;
        const size_t firstCall = host.calls.size();
        if (watch) {
            // The inner scope ends the watch as soon as process returns, before the strings below
            // are built.
            resetForbiddenCalls();
            {
                const RealtimeWatch watching;
                object->process(count, block.list());
            }
            const std::string offence = firstForbiddenCall();
            if (!offence.empty() && forbiddenCall.empty())
                forbiddenCall = "block " + std::to_string(blocksRun) + ": " + offence;
        } else {
            object->process(count, block.list());
        }
        // Decided by this call alone: a module woken by an event stays awake unless it asks for
        // sleep again.
        sleeping = sleepRequests > 0;
        checkCalls(block, firstCall);
    }
    checkBuffers(block);
    // Must follow checkBuffers, which would take the restored samples for writes beyond the block.
    for (int32_t id : audioOutputs)
        std::copy_n(tails[id].begin(), blockLength - count, buffers[id].samples() + count);
    host.calls.clear();
    ++blocksRun;
}

void GuardedModule::checkCalls(const Block& block, size_t firstCall) {
    for (size_t i = firstCall; i < host.calls.size(); ++i) {
        const HostCall& c = host.calls[i];
        if (c.kind != HostCall::SendPinValue && c.kind != HostCall::SendPinStreaming) continue;
        const std::string what =
            c.kind == HostCall::SendPinValue ? "sendPinValue" : "sendPinStreaming";
        if (c.blockPosition < 0 || c.blockPosition >= block.count)
            fault(Position, what + " for pin " + std::to_string(c.pinId) + " at position " +
                                std::to_string(c.blockPosition) + ", outside the block of " +
                                std::to_string(block.count));
        // The noted number of calls is also the index of the first later one: after 3 calls, a
        // send at index 2 is fine and one at 3 is a fault.
        if (sleepRequests > 0 && i >= callsAtSleepRequest)
            fault(SleepBeforeEnd,
                  what + " for pin " + std::to_string(c.pinId) + " after requestSleep");
        if (c.kind == HostCall::SendPinStreaming && streaming.count(c.pinId)) {
            streaming[c.pinId] = c.isStreaming != 0;
            // A position outside the block has been reported above; clamping still leaves a usable
            // index, where count means that no sample of this block is quiet.
            if (!c.isStreaming) quiet[c.pinId] = std::clamp(c.blockPosition, 0, block.count);
        }
        if (c.kind == HostCall::SendPinValue && c.bytes.size() == 4)
            for (const PinDescription& pin : description.audioPins)
                if (pin.id == c.pinId && !isInput(pin) && isFloatControl(pin)) {
                    float value;
                    std::memcpy(&value, c.bytes.data(), 4);
                    floatsSent.push_back(value);
                }
    }
    if (sleepRequests > 1)
        fault(SleepBeforeEnd,
              "requestSleep " + std::to_string(sleepRequests) + " times in one block");
}

void GuardedModule::checkBuffers(const Block& block) {
    const int32_t count = block.count;
    // The first sample of [from, to) of a buffer, counted from its start, that lost the guard.
    const auto firstWritten = [](Buffer& buffer, int64_t from,
                                 int64_t to) -> std::optional<int64_t> {
        for (int64_t k = from; k < to; ++k)
            if (bitsOf(buffer.samples()[k]) != guardBits) return k;
        return std::nullopt;
    };
    for (auto& [id, buffer] : buffers) {
        const bool input =
            std::find(audioInputs.begin(), audioInputs.end(), id) != audioInputs.end();
        const std::string pin = (input ? "input " : "output ") + std::to_string(id);
        // The front guard has negative indices, so guard is made signed before it is negated. For
        // a block length of 100 the ranges are -64 to -1 and 100 to 163. These zones are filled
        // only once, so damage shows again in later blocks.
        for (const auto& [from, to] : {std::pair<int64_t, int64_t>{-int64_t(guard), 0},
                                       {blockLength, blockLength + int64_t(guard)}})
            if (const auto at = firstWritten(buffer, from, to))
                fault(OutsideWrite, "wrote sample " + std::to_string(*at) + " of " + pin +
                                        ", outside its buffer of " + std::to_string(blockLength));
        if (input) {
            const std::vector<float>& sent = block.inputs.at(id);
            // Bits are compared because a NaN in the input would differ from itself as a float.
            // One fault per pin is enough.
            for (int32_t k = 0; k < count; ++k)
                if (bitsOf(buffer.samples()[k]) != bitsOf(sent[size_t(k)])) {
                    fault(OutsideWrite, "wrote into " + pin + " at sample " + std::to_string(k));
                    break;
                }
            continue;
        }
        if (const auto at = firstWritten(buffer, count, blockLength))
            fault(OutsideWrite, "wrote sample " + std::to_string(*at) + " of " + pin +
                                    ", beyond the block's " + std::to_string(count) + " samples");
        // The test of called is needed because a skipped block leaves sleepRequests at its earlier
        // value, and the copy then belongs to an older block.
        if (called && sleepRequests > 0)
            for (int32_t k = 0; k < count; ++k)
                if (bitsOf(buffer.samples()[k]) != bitsOf(atSleepRequest[id][size_t(k)])) {
                    fault(SleepBeforeEnd, "wrote sample " + std::to_string(k) + " of " + pin +
                                              " after requestSleep, which ends a block");
                    break;
                }
    }
}

// Comparing bits makes 0.0 and -0.0 differ and equal NaNs agree. The printed values have six
// decimals, so a tiny difference can show as two equal numbers. Module b needs every output that a
// has, or at() throws.
std::string firstDifference(const GuardedModule& a, const GuardedModule& b, int32_t count) {
    for (int32_t id : a.outputIds())
        for (int32_t k = 0; k < count; ++k)
            if (bitsOf(a.output(id)[k]) != bitsOf(b.output(id)[k]))
                return "output " + std::to_string(id) + " at sample " + std::to_string(k) + " is " +
                       std::to_string(a.output(id)[k]) + " and " + std::to_string(b.output(id)[k]);
    return {};
}

} // namespace mphost::validate
