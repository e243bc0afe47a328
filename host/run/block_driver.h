// Drives one audio module object block by block the way a host does: buffers for its audio
// pins, each block's event list built from a schedule, static input values written into the
// input buffers, sleep honoured, and what the module sent recorded per block.
#pragma once

#include "run/host_object.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace mphost {

// Where an event's payload travels: inline when it fits in 8 bytes, else through data; or
// through data on request, with other bytes left in the inline field.
enum class PayloadPlace { Fitting, Data };

struct ScheduledEvent {
    int64_t block = 0;
    int32_t time = 0; // within the block; may lie at or beyond its end, for tests
    int32_t type = gmpi::PinValue;
    int32_t pinId = 0;
    std::vector<uint8_t> payload;
    PayloadPlace place = PayloadPlace::Fitting;
};

// What feeds a streaming audio input: a sample value for each absolute sample index.
using Signal = std::function<float(int64_t sample)>;

class BlockDriver {
public:
    BlockDriver(HostObject& host, gmpi::IMpPlugin& plugin, std::vector<int32_t> audioInputs,
                std::vector<int32_t> audioOutputs);
    virtual ~BlockDriver() = default;
    BlockDriver(const BlockDriver&) = delete;
    BlockDriver& operator=(const BlockDriver&) = delete;

    // The schedule, at absolute sample indices from the start of the first block.
    template <typename T> void pinValue(int64_t sample, int32_t pinId, T value) {
        std::vector<uint8_t> bytes(sizeof(T));
        std::memcpy(bytes.data(), &value, sizeof(T));
        schedule(sample, gmpi::PinValue, pinId, std::move(bytes));
    }
    // The input streams from sample on; its buffer follows the signal.
    void streamStart(int64_t sample, int32_t pinId, Signal signal);
    // The input holds a constant from sample on, written into its buffer from there.
    void streamStop(int64_t sample, int32_t pinId, float constant);
    // Any event, placed by block and time as it stands.
    void addEvent(ScheduledEvent event);

    // Runs blockCount more blocks. Before the first: open, a buffer for every audio pin, and
    // a GraphStart event first in the first block.
    void run(int64_t blockCount);
    // The graph restarts before the next block: what was scheduled from then on is dropped,
    // the module opened again, and a GraphStart event comes first in that block.
    void reopen();

    int64_t blocksRun() const { return int64_t(processed.size()); }
    // Whether process was called for a block; a sleeping module's blocks are passed over.
    bool wasProcessed(int64_t block) const { return processed.at(size_t(block)); }
    bool isSleeping() const { return sleeping; }
    // Every sample an output buffer held at the end of each block run so far.
    const std::vector<float>& output(int32_t pinId) const { return recorded.at(pinId); }
    // The calls the module made to the host during one block.
    std::vector<HostCall> callsOfBlock(int64_t block) const;
    // What a careful host would object to: a position outside the block.
    const std::vector<std::string>& problems() const { return objections; }

protected:
    // The one place the module's process is called, so that tests can watch it.
    virtual void callProcess(int32_t count, const gmpi::HostEvent* events);

private:
    struct Input {
        std::map<int64_t, Signal> changes; // by the sample from which each signal holds
        std::vector<float> buffer;
    };

    void schedule(int64_t sample, int32_t type, int32_t pinId, std::vector<uint8_t> payload);
    void start();
    // A GraphStart event first in the next block.
    void startGraph();
    void runBlock();
    void fillInputs(int64_t firstSample);
    void check(size_t firstCall);

    HostObject& host;
    gmpi::IMpPlugin& plugin;
    int32_t blockLength;
    std::map<int32_t, Input> inputs;
    std::map<int32_t, std::vector<float>> outputs;
    std::map<int32_t, std::vector<float>> recorded;
    std::vector<ScheduledEvent> events; // ordered by block and time, stable
    bool started = false;
    bool sleeping = false;
    std::vector<bool> processed;
    std::vector<size_t> firstCallOfBlock;
    std::vector<std::string> objections;
};

} // namespace mphost
