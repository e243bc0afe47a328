/*
 * Stands between the cases and the plugin libraries: it loads a library, asks its factory for
 * module objects, gives each a host to call back, and hands it buffers and linked event lists.
 * Hosts share one table store and libraries stay loaded in a static map, so state outlives any
 * single case. A missing factory or object throws, while a module found in the wrong stage ends
 * the process.
 */
#include "bench_support.h"

#include <xmmintrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

namespace mpbench {

namespace {

mphost::HostSettings settingsOf(float sampleRate, int32_t blockLength) {
    mphost::HostSettings settings;
    settings.sampleRate = sampleRate;
    settings.blockLength = blockLength;
    settings.recordCalls = false;
    return settings;
}

} // namespace

BenchHost::BenchHost(float sampleRate, int32_t blockLength)
    : HostObject(settingsOf(sampleRate, blockLength)) {}

int32_t BenchHost::requestSleep() {
    asleep = true;
    return gmpi::Ok;
}

int32_t BenchHost::obtainSharedBuffer(const char16_t* name, void** address, float sampleRate,
                                      int32_t size, int32_t* needsFill) {
    // Must be a plain HostObject: a BenchHost here would call this override again without end.
    static mphost::HostObject tables(settingsOf(48000.0f, 64));
    return tables.obtainSharedBuffer(name, address, sampleRate, size, needsFill);
}

// The 1024 extra floats are 4096 bytes, enough for any rounding up. A block at 0x1010 starts its
// samples at 0x2000, skipping 1020 floats and leaving length + 4.
Buffer::Buffer(int32_t length, float value) : storage(size_t(length) + 1024) {
    const auto address = reinterpret_cast<uintptr_t>(storage.data());
    samples = reinterpret_cast<float*>((address + 4095) & ~uintptr_t(4095));
    std::fill(samples, samples + length, value);
}

void Buffer::fill(float value) {
    std::fill(samples, storage.data() + storage.size(), value);
}

EventList& EventList::add(int32_t time, int32_t type, int32_t pinId, const void* bytes,
                          int32_t size) {
    gmpi::HostEvent e{};
    e.time = time;
    e.type = type;
    e.pinId = pinId;
    e.size = size;
    // Skipped at size 0, where bytes is null. The size is not checked against inlinePayload; the
    // callers pass 0 or 4.
    if (size > 0) std::memcpy(e.inlinePayload, bytes, size_t(size));
    events.push_back(e);
    // Every link is set again, because push_back may move the events and leave earlier next
    // pointers at the old storage.
    for (size_t i = 0; i < events.size(); ++i)
        events[i].next = i + 1 < events.size() ? &events[i + 1] : nullptr;
    return *this;
}

EventList& EventList::value(int32_t time, int32_t pinId, float v) {
    return add(time, gmpi::PinValue, pinId, &v, 4);
}

EventList& EventList::value(int32_t time, int32_t pinId, int32_t v) {
    return add(time, gmpi::PinValue, pinId, &v, 4);
}

EventList& EventList::streamStart(int32_t time, int32_t pinId) {
    return add(time, gmpi::StreamStart, pinId, nullptr, 0);
}

EventList& EventList::streamStop(int32_t time, int32_t pinId) {
    return add(time, gmpi::StreamStop, pinId, nullptr, 0);
}

EventList& EventList::graphStart(int32_t time) {
    return add(time, gmpi::GraphStart, -1, nullptr, 0);
}

Library::Library(const std::string& name) : library("plugins/" + mphost::pluginFileName(name)) {
    gmpi::IMpUnknown* unknown = nullptr;
    if (library.getFactory(&unknown) != gmpi::Ok || !unknown ||
        unknown->queryInterface(gmpi::MP_IID_FACTORY, reinterpret_cast<void**>(&factory)) !=
            gmpi::Ok)
        throw std::runtime_error(name + ": no factory");
}

void* Library::createObject(const char16_t* moduleId, int32_t subType, mphost::HostObject& host) {
    void* object = nullptr;
    if (factory->createInstance(moduleId, subType, host.unknown(), &object) != gmpi::Ok || !object)
        throw std::runtime_error("no module object");
    return object;
}

Library& library(const std::string& name) {
    static std::map<std::string, std::unique_ptr<Library>> loaded;
    // If loading throws, the slot stays null and the next call tries again.
    auto& slot = loaded[name];
    if (!slot) slot = std::make_unique<Library>(name);
    return *slot;
}

AudioModule::AudioModule(Library& library, const char16_t* moduleId, float sampleRate,
                         int32_t blockLength)
    : host(sampleRate, blockLength),
      plugin(library.create<gmpi::IMpPlugin>(moduleId, gmpi::SubTypeAudio, host)) {}

// The plugin goes first; the host it was created with is a member, destroyed after this body.
AudioModule::~AudioModule() {
    plugin->release();
}

void AudioModule::process(int32_t count, const EventList& events) {
    // Cleared so that the flag afterwards tells of this call alone.
    host.asleep = false;
    plugin->process(count, events.first());
}

void stateMissed(const std::string& what) {
    std::fprintf(stderr, "benchmark: the module is not in the state measured: %s\n", what.c_str());
    std::exit(2);
}

// The comparisons are strict, so a flat block or a NaN fails every stage but Sustain, which
// ignores a and z.
void expectStage(Stage stage, float a, float z, bool levelHolds) {
    switch (stage) {
    case Attack:
        expectState(z > a && z < 1.0f, "the attack rises");
        break;
    case Decay:
        expectState(z < a && z > 0.0f, "the decay falls");
        break;
    case Release:
        expectState(z < a && z > 0.0f, "the release falls");
        break;
    case Sustain:
        expectState(levelHolds, "the level holds");
        break;
    }
}

void setFlushToZero() {
    // Or-ing keeps the rounding mode and exception masks; the register belongs to the calling
    // thread only.
    _mm_setcsr(_mm_getcsr() | 0x8040); // FTZ and DAZ
}

} // namespace mpbench
