// A module driven the way a host drives it, with every buffer guarded: the blocks of
// block_source.h, and each call checked for writes outside the module's outputs, host calls
// outside the block, sleep asked for before the end of a block and, when watched, forbidden
// calls on the processing path.
#pragma once

#include "validate/block_source.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mphost::validate {

class GuardedModule;

// The host object of one guarded module: it notes what a careful host objects to.
class WatchfulHost : public HostObject {
public:
    explicit WatchfulHost(HostSettings settings, GuardedModule& module)
        : HostObject(settings), module(module) {}
    int32_t MP_STDCALL requestSleep() override;

private:
    GuardedModule& module;
};

class GuardedModule {
public:
    // Creates the module's audio object and hands it a guarded buffer for every audio pin.
    GuardedModule(Subject& subject, const PluginDescription& plugin, HostSettings settings);
    ~GuardedModule();
    GuardedModule(const GuardedModule&) = delete;
    GuardedModule& operator=(const GuardedModule&) = delete;

    gmpi::IMpPlugin& plugin() { return *object; }
    // Calls process with the block, unless the module sleeps and no event addresses it (as a
    // host does), and checks what the call did. With watch, forbidden calls are recorded.
    void run(const Block& block, bool watch);

    // An output buffer as the host sees it after the last block.
    const float* output(int32_t pinId) const;
    const std::vector<int32_t>& outputIds() const { return audioOutputs; }
    bool isSleeping() const { return sleeping; }
    bool calledLastBlock() const { return called; }
    // Whether an output was announced as streaming, and from where in the last block it was
    // announced as not streaming (0 when that was earlier).
    bool isStreaming(int32_t pinId) const { return streaming.at(pinId); }
    int32_t quietFrom(int32_t pinId) const { return quiet.at(pinId); }
    // Values the last block sent for float control outputs.
    const std::vector<float>& floatValuesSent() const { return floatsSent; }

    // The faults seen, by the rule they break, each with the block it was seen in.
    enum Fault { Position, SleepBeforeEnd, OutsideWrite };
    const std::vector<std::string>& faults(Fault kind) { return seen[kind]; }
    std::string forbiddenCall; // the first one, with its stack

private:
    friend class WatchfulHost;
    struct Buffer {
        std::vector<float> storage; // guard, blockLength samples, guard
        float* samples() { return storage.data() + guard; }
    };
    static constexpr size_t guard = 64;
    void fault(Fault kind, const std::string& what);
    void noteSleepRequest();
    void checkBuffers(const Block& block);
    void checkCalls(const Block& block, size_t firstCall);

    WatchfulHost host;
    const PluginDescription& description;
    gmpi::IMpPlugin* object = nullptr;
    int32_t blockLength;
    std::map<int32_t, Buffer> buffers;
    std::vector<int32_t> audioInputs, audioOutputs;
    std::map<int32_t, std::vector<float>> atSleepRequest; // outputs when sleep was asked for
    std::map<int32_t, std::vector<float>> tails;          // outputs past the block's end
    std::map<Fault, std::vector<std::string>> seen;
    std::map<int32_t, bool> streaming;
    std::map<int32_t, int32_t> quiet;
    std::vector<float> floatsSent;
    int64_t blocksRun = 0;
    int32_t sleepRequests = 0;
    size_t callsAtSleepRequest = 0;
    bool sleeping = false, called = false;
};

// Where two modules' audio outputs first differ in their bits over a block of count samples,
// as "output 7 at sample 12 is 0.5 and 0.25"; empty when they agree.
std::string firstDifference(const GuardedModule& a, const GuardedModule& b, int32_t count);
// Float control pins sent by a module: those the description declares as float outputs.
bool isFloatControl(const PinDescription& pin);

} // namespace mphost::validate
