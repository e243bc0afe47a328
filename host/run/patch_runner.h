// Runs a patch the way the synthesizer does, block by block: sources write their buffers, each
// module's events of the block come from the announcements of the outputs feeding it and from
// the host, in time order in one list; a module that asked for sleep is not called until an
// event addresses it, and an inactive voice whose voice-activity modules sleep is not called at
// all. A voice none of whose modules would be called, whose signals hold still until a later
// block, is left out of the block loop whole until then, at no cost a block. Probes copy what
// their pins carry, a block at a time. Nothing is allocated once the run
// has started, and what the run holds does not grow with its duration.
#pragma once

#include "library/plugin_library.h"
#include "patch/patch.h"
#include "run/host_object.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mphost {

// Process calls timed by the processor's cycle counter.
struct CallTime {
    int64_t calls = 0;
    uint64_t ticks = 0;
    // Their time in ns: the ticks less the counter's own cost within each call, at the
    // counter's rate against steady_clock.
    double nanoseconds() const;
};

struct InstanceStats {
    int64_t samplesProcessed = 0; // samples of the blocks in which process was called
    int64_t blocksAsleep = 0;     // blocks in which it was not called
    CallTime process;
};

// One action of a GUI session and the value the module sent back, if any.
struct SessionRow {
    std::string action;
    std::string sent; // "Value = 3", empty when nothing was sent
};

class PatchRunner {
public:
    // The most a run holds: a block per pin, source and probe, room for the events of a
    // block, and each instance's first few thousand event times.
    static constexpr uint64_t budget = uint64_t(256) << 20;

    // Loads the libraries from pluginFolder and creates every instance; throws
    // std::runtime_error saying what failed, or where the patch asks for more than the
    // budget.
    PatchRunner(const Patch& patch, const std::string& pluginFolder);
    ~PatchRunner();
    PatchRunner(const PatchRunner&) = delete;
    PatchRunner& operator=(const PatchRunner&) = delete;

    // Runs up to blocks more blocks of the patch's duration; false once it is all done.
    bool run(int64_t blocks);
    int64_t samplesDone() const { return done; }
    int64_t blocksDone() const { return blockIndex; }

    // The samples of the last block run: their count, and what each probe read.
    int32_t lastBlockLength() const { return lastCount; }
    const float* probeBlock(size_t index) const { return probes[index].samples.data(); }
    const InstanceStats& stats(size_t instance) const;
    // Whether process calls are timed (they are unless turned off), e.g. to measure the run
    // without the counter.
    void timeCalls(bool on) { timing = on; }
    // Whether a voice whose modules all sleep and whose signals hold still is left out of the
    // block loop whole (it is unless turned off before the first block), e.g. to compare a run
    // against one that looks at every instance every block: both give the same bits.
    void sleepVoicesWhole(bool on) { wholeVoices = on; }
    // Whether the instance was left asleep in the last block run.
    bool asleep(size_t instance) const;
    // Sample times of the events delivered to the instance, the first few thousand.
    const std::vector<int64_t>& eventTimes(size_t instance) const;
    // What a careful host objects to in the modules' calls, e.g. a position outside the block.
    std::vector<std::string> problems() const;

    // Runs the patch's GUI session: values stored, pins announced, what the module sent.
    std::vector<SessionRow> runSession();

    class InstanceHost;

private:
    struct Target {
        int32_t instance;
        int32_t pinId;
        PinKind kind;
    };
    struct ControlTrace;
    struct Instance;
    struct SourceState;
    // A buffer a probe reads: a pin's or a source's, of a voice or of none (-1).
    struct ProbeRead {
        const float* samples;
        int32_t voice;
        bool stillZero; // while its voice sleeps whole: zero and written by nothing
    };
    struct ProbeState {
        std::vector<ProbeRead> reads;   // in the patch's order
        std::vector<const float*> pins; // summed: the reads, less those still at zero
        std::vector<float> samples;     // of the last block
    };
    struct VoiceState {
        // Of its modules, and of its keepers counted as often as they are listed, those not
        // asleep: kept as each one's sleep changes, so that asking costs no look at each.
        int32_t instancesAwake = 0;
        int32_t keepersAwake = 0;
        // Whether its Voice/Active signal is on anywhere in a block ending by activeUntil,
        // found again from the stretch at activeStretch on only for a block beyond it.
        bool active = false;
        int64_t activeUntil = -1;
        size_t activeStretch = 0;
        int32_t activity = -1; // the source of its Voice/Active signal
        // Its modules and sources connect only among themselves: nothing outside it writes
        // its buffers or sends its modules events, so it may sleep whole.
        bool closed = false;
        bool dormant = false;         // left out of the block loop
        int64_t wakeBlock = 0;        // while dormant: the block in which a source of its announces
        std::vector<int32_t> keepers; // the modules it sleeps by: fed its Voice/Active signal
        std::vector<int32_t> instances; // with an audio side
        std::vector<int32_t> sources;
    };

    friend class InstanceHost;
    void pinValueSent(int32_t instance, int32_t position, int32_t pinId, int32_t size,
                      const void* data);
    void streamingSent(int32_t instance, int32_t position, int32_t pinId, int32_t isStreaming);
    void guiValueSent(int32_t instance, int32_t pinId, int32_t size, const void* data);

    size_t eventRoom(size_t feeding, size_t pins) const;
    void checkBudget() const;
    void setUp();
    void enqueue(int32_t instance, int32_t time, int32_t type, int32_t pinId, const void* data,
                 int32_t size);
    void sendValue(const Target& target, int32_t time, double value);
    void runSource(SourceState& source, int32_t count);
    void runInstance(int32_t index, int32_t count);
    bool voiceSleeps(int32_t voice, int32_t count);
    void setSleeping(Instance& instance, bool sleeping);
    void settleVoices(int32_t count);
    int64_t voiceWakeBlock(int32_t voice, int32_t count);
    void putToSleep(int32_t voice, int64_t wakeBlock);
    void wake(VoiceState& voice);
    void listAwake();
    int32_t checkedPosition(int32_t instance, int32_t position);

    const Patch& patch;
    HostObject shared; // block length, sample rate and shared buffers for every instance
    std::vector<std::unique_ptr<PluginLibrary>> libraries;
    std::vector<std::unique_ptr<Instance>> instances;
    std::vector<std::unique_ptr<SourceState>> sources;
    std::vector<ProbeState> probes;
    std::vector<ControlTrace*> traced; // the probed control pins of every instance
    std::vector<VoiceState> voices;
    std::vector<Node> walk;       // the block loop: patch.order less what sleeps whole
    std::vector<int32_t> wakeful; // the closed voices awake, looked at for sleep every block
    int64_t nextWake = std::numeric_limits<int64_t>::max(); // the voices dormant: the first to wake
    std::vector<SessionRow>* sessionRows = nullptr;
    int64_t done = 0;
    int64_t blockIndex = 0;
    int64_t blockCount = 0;
    int32_t blockLength = 0;
    int32_t lastCount = 0;
    bool timing = true;
    bool wholeVoices = true;
};

} // namespace mphost
