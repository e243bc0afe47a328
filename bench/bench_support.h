// What the benchmarks share: a host that notes sleep requests, module objects created through
// a library's factory as a host creates them, buffers aligned to 4096 bytes, and event lists
// built before the timed loop.
#pragma once

#include "library/plugin_library.h"
#include "run/host_object.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mpbench {

// A host without records, so that its calls cost what a real host's do, which knows whether
// the module it serves asked for sleep.
class BenchHost : public mphost::HostObject {
public:
    BenchHost(float sampleRate, int32_t blockLength);
    bool asleep = false;
    int32_t MP_STDCALL requestSleep() override;
    // One table of a name and rate for every module of the run, as a host shares it among
    // its voices.
    int32_t MP_STDCALL obtainSharedBuffer(const char16_t* name, void** address, float sampleRate,
                                          int32_t size, int32_t* needsFill) override;
};

// Samples aligned to 4096 bytes, so that where the buffer lands in the cache does not decide a
// figure.
class Buffer {
public:
    explicit Buffer(int32_t length, float value = 0.0f);
    float* data() { return samples; }
    const float* data() const { return samples; }
    float& operator[](int32_t i) { return samples[i]; }
    float operator[](int32_t i) const { return samples[i]; }
    void fill(float value);

private:
    std::vector<float> storage;
    float* samples = nullptr;
};

// One host event list, linked in the order the events were added (ascending time).
class EventList {
public:
    EventList& value(int32_t time, int32_t pinId, float v);
    EventList& value(int32_t time, int32_t pinId, int32_t v);
    EventList& streamStart(int32_t time, int32_t pinId);
    EventList& streamStop(int32_t time, int32_t pinId);
    EventList& graphStart(int32_t time = 0);
    // Null for no events.
    const gmpi::HostEvent* first() const { return events.empty() ? nullptr : events.data(); }
    size_t size() const { return events.size(); }

private:
    EventList& add(int32_t time, int32_t type, int32_t pinId, const void* bytes, int32_t size);
    std::vector<gmpi::HostEvent> events;
};

// A library loaded from the build folder's plugins/ with its factory, which lives from load to
// unload and needs no release.
class Library {
public:
    explicit Library(const std::string& name);
    // A new object of the module, holding the factory's reference; throws when there is none.
    template <typename Interface>
    Interface* create(const char16_t* moduleId, int32_t subType, mphost::HostObject& host) {
        return static_cast<Interface*>(createObject(moduleId, subType, host));
    }

private:
    void* createObject(const char16_t* moduleId, int32_t subType, mphost::HostObject& host);
    mphost::PluginLibrary library;
    gmpi::IMpFactory* factory = nullptr;
};

// The library of that name, loaded once for the run.
Library& library(const std::string& name);

// An audio module object with its own host, released at the end.
struct AudioModule {
    AudioModule(Library& library, const char16_t* moduleId, float sampleRate, int32_t blockLength);
    ~AudioModule();
    AudioModule(const AudioModule&) = delete;
    AudioModule& operator=(const AudioModule&) = delete;

    // One process call; the host's sleep flag is cleared first.
    void process(int32_t count, const EventList& events);
    void process(int32_t count) { plugin->process(count, nullptr); }

    BenchHost host;
    gmpi::IMpPlugin* plugin = nullptr;
};

// Stops the run with a message: a case found its module in another state than it measures.
[[noreturn]] void stateMissed(const std::string& what);
inline void expectState(bool holds, const std::string& what) {
    if (!holds) stateMissed(what);
}

// The stage of an envelope a case measures.
enum Stage { Attack, Decay, Sustain, Release };

// That an envelope's block, from its first sample a to its last z, is in the stage it measures:
// the attack rising below 1, the decay and the release falling above 0, the sustain holding
// its level (levelHolds, which only the case can tell).
void expectStage(Stage stage, float a, float z, bool levelHolds);

// Flush-to-zero and denormals-are-zero, as hosts set them on their audio threads.
void setFlushToZero();

} // namespace mpbench
