#include "run/patch_runner.h"

#include "run/signal_math.h"

#include "mp_samples.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <x86intrin.h>

namespace mphost {
namespace {

constexpr size_t eventMarkCapacity = 4096;

// The processor's cycle counter, read around each process call: a few ns where a reading of
// steady_clock costs 25 to 40 (and four times that under Wine), more than a sleeping or
// passing module's whole call. Its rate against steady_clock and the ticks an empty pair of
// readings takes are measured once. The counter may step by tens of ticks at a time: over many
// calls its steps fall anywhere within them, so the mean of an empty pair, not the least,
// is what each call's figure holds beyond the call.
struct CycleCounter {
    double ticksPerNanosecond = 1;
    double emptyPair = 0;

    // A reading once everything before it has run, so that a call's work falls between two.
    static uint64_t now() {
        _mm_lfence();
        return __rdtsc();
    }
    static const CycleCounter& calibrated() {
        static const CycleCounter counter;
        return counter;
    }

private:
    CycleCounter() {
        using Clock = std::chrono::steady_clock;
        const auto began = Clock::now();
        const uint64_t start = now();
        auto at = began;
        while (at - began < std::chrono::milliseconds(2))
            at = Clock::now();
        ticksPerNanosecond =
            double(now() - start) / std::chrono::duration<double, std::nano>(at - began).count();
        // Pairs interrupted (over a microsecond) left out.
        const uint64_t interrupted = uint64_t(1000 * ticksPerNanosecond);
        uint64_t ticks = 0;
        int pairs = 0;
        for (int k = 0; k < 10000; ++k) {
            const uint64_t first = now();
            const uint64_t pair = now() - first;
            if (pair >= interrupted) continue;
            ticks += pair;
            ++pairs;
        }
        emptyPair = pairs ? double(ticks) / pairs : 0.0;
    }
};

std::u16string utf16Id(const std::string& id) {
    return std::u16string(id.begin(), id.end()); // module ids are ASCII
}

// The bytes a control pin's value travels as.
int32_t encode(PinKind kind, double value, uint8_t* bytes) {
    switch (kind) {
    case PinKind::Int: {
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

// A block's events in time order, those of one time in the order they came: a merge sort
// through room of the same size, which allocates nothing within the room reserved.
void sortByTime(std::vector<gmpi::HostEvent>& events, std::vector<gmpi::HostEvent>& room) {
    const size_t n = events.size();
    room.resize(n);
    const auto earlier = [](const gmpi::HostEvent& a, const gmpi::HostEvent& b) {
        return a.time < b.time;
    };
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t low = 0; low < n; low += 2 * width) {
            const size_t middle = std::min(low + width, n), high = std::min(low + 2 * width, n);
            std::merge(events.begin() + ptrdiff_t(low), events.begin() + ptrdiff_t(middle),
                       events.begin() + ptrdiff_t(middle), events.begin() + ptrdiff_t(high),
                       room.begin() + ptrdiff_t(low), earlier);
        }
        events.swap(room);
    }
}

double decode(PinKind kind, const void* data, int32_t size) {
    if (kind == PinKind::Bool) {
        int32_t v = 0;
        std::memcpy(&v, data, size_t(std::min(size, 4)));
        return size == 4 ? (v != 0) : (*static_cast<const uint8_t*>(data) != 0);
    }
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

// out[k] += in[k] for k < count, four at a time: each sample the same sum as one at a time.
void addSamples(const float* in, float* out, int32_t count) {
    int32_t k = 0;
    for (; k + 4 <= count; k += 4)
        _mm_storeu_ps(out + k, _mm_add_ps(_mm_loadu_ps(out + k), _mm_loadu_ps(in + k)));
    for (; k < count; ++k)
        out[k] += in[k];
}

} // namespace

double CallTime::nanoseconds() const {
    const CycleCounter& counter = CycleCounter::calibrated();
    const double work = double(ticks) - double(calls) * counter.emptyPair;
    return std::max(0.0, work / counter.ticksPerNanosecond);
}

// A control pin's value over the block, for probes: the value it held before, the changes
// at their positions, and the block's samples once it has run.
struct PatchRunner::ControlTrace {
    PinKind kind = PinKind::Float;
    float value = 0;
    std::vector<std::pair<int32_t, float>> changes; // in time order
    std::vector<float> samples;

    void change(int32_t time, float v) {
        if (changes.size() == changes.capacity()) return;
        changes.emplace_back(time, v);
        for (size_t k = changes.size() - 1; k > 0 && changes[k - 1].first > time; --k)
            std::swap(changes[k - 1], changes[k]);
    }
    void render(int32_t count) {
        size_t next = 0;
        for (int32_t k = 0; k < count; ++k) {
            while (next < changes.size() && changes[next].first <= k)
                value = changes[next++].second;
            samples[size_t(k)] = value;
        }
        for (; next < changes.size(); ++next)
            value = changes[next].second;
        changes.clear();
    }
};

class PatchRunner::InstanceHost : public gmpi::IMpAudioHost, public gmpi::IMpGuiHost {
public:
    InstanceHost(PatchRunner& runner, int32_t instance) : runner(runner), instance(instance) {}

    gmpi::IMpUnknown* unknown() { return static_cast<gmpi::IMpAudioHost*>(this); }
    bool takeSleepRequest() { return std::exchange(sleepRequested, false); }

    int32_t MP_STDCALL queryInterface(const gmpi::MpGuid& iid, void** result) override {
        *result = nullptr;
        if (iid == gmpi::MP_IID_UNKNOWN || iid == gmpi::MP_IID_AUDIO_HOST)
            *result = static_cast<gmpi::IMpAudioHost*>(this);
        else if (iid == gmpi::MP_IID_GUI_HOST)
            *result = static_cast<gmpi::IMpGuiHost*>(this);
        else
            return gmpi::Unsupported;
        addRef();
        return gmpi::Ok;
    }
    int32_t MP_STDCALL addRef() override { return ++references; }
    int32_t MP_STDCALL release() override { return --references; }

    int32_t MP_STDCALL sendPinValue(int32_t position, int32_t pinId, int32_t size,
                                    const void* data) override {
        runner.pinValueSent(instance, position, pinId, size, data);
        return gmpi::Ok;
    }
    int32_t MP_STDCALL sendPinStreaming(int32_t position, int32_t pinId,
                                        int32_t isStreaming) override {
        runner.streamingSent(instance, position, pinId, isStreaming);
        return gmpi::Ok;
    }
    int32_t MP_STDCALL requestSleep() override {
        sleepRequested = true;
        return gmpi::Ok;
    }
    int32_t MP_STDCALL reserved4() override { return gmpi::Unsupported; }
    int32_t MP_STDCALL queryBlockLength(int32_t* length) override {
        return runner.shared.queryBlockLength(length);
    }
    int32_t MP_STDCALL querySampleRate(float* rate) override {
        return runner.shared.querySampleRate(rate);
    }
    int32_t MP_STDCALL reserved7() override { return gmpi::Unsupported; }
    int32_t MP_STDCALL reserved8() override { return gmpi::Unsupported; }
    int32_t MP_STDCALL reserved9() override { return gmpi::Unsupported; }
    int32_t MP_STDCALL reserved10() override { return gmpi::Unsupported; }
    int32_t MP_STDCALL reserved11() override { return gmpi::Unsupported; }
    int32_t MP_STDCALL reserved12() override { return gmpi::Unsupported; }
    int32_t MP_STDCALL reserved13() override { return gmpi::Unsupported; }
    int32_t MP_STDCALL obtainSharedBuffer(const char16_t* name, void** address, float rate,
                                          int32_t size, int32_t* needsFill) override {
        return runner.shared.obtainSharedBuffer(name, address, rate, size, needsFill);
    }
    int32_t MP_STDCALL transmitPinValue(int32_t pinId, int32_t size, const void* data,
                                        int32_t) override {
        runner.guiValueSent(instance, pinId, size, data);
        return gmpi::Ok;
    }

    int32_t references = 0;

private:
    PatchRunner& runner;
    int32_t instance;
    bool sleepRequested = false;
};

struct PatchRunner::Instance {
    Instance(PatchRunner& runner, int32_t index) : host(runner, index) {}
    ~Instance() {
        if (plugin) plugin->release();
        if (gui) gui->release();
    }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    InstanceHost host;
    gmpi::IMpPlugin* plugin = nullptr;
    gmpi::IMpUserInterface* gui = nullptr;
    std::vector<int32_t> pinIndexOfId; // -1 for ids the description does not declare
    std::vector<float*> buffers;       // by pin index: an audio pin's buffer
    // Outputs, and inputs fed by no connection; a buffer keeps its address when the list grows.
    std::vector<std::vector<float>> ownBuffers;
    std::vector<std::vector<Target>> targets;          // by pin index: the inputs an output feeds
    std::vector<std::unique_ptr<ControlTrace>> traces; // by pin index: a probed control pin
    std::vector<gmpi::HostEvent> events;               // this block's, as they came
    std::vector<gmpi::HostEvent> sorting;              // room beside them for sorting them
    bool unordered = false;                            // one came before an earlier one
    bool sleeping = false;
    InstanceStats stats;
    bool asleep = false; // in the last block run
    std::vector<int64_t> eventMarks;
    int64_t badPositions = 0;

    int32_t pinIndex(int32_t pinId) const {
        return pinId >= 0 && size_t(pinId) < pinIndexOfId.size() ? pinIndexOfId[size_t(pinId)] : -1;
    }
};

struct PatchRunner::SourceState {
    const Source* source = nullptr;
    std::vector<float> buffer;
    std::vector<Target> targets;
    size_t stretch = 0;
    double phase = 0;
    uint32_t noise = 1;
    const float* pitch = nullptr;
    const float* level = nullptr;
};

PatchRunner::PatchRunner(const Patch& patch, const std::string& pluginFolder)
    : patch(patch), blockLength(patch.blockLength) {
    shared.settings.sampleRate = patch.sampleRate;
    shared.settings.blockLength = patch.blockLength;
    shared.settings.recordCalls = false;
    if (patch.duration < 1 || blockLength < 1)
        throw std::runtime_error("a patch runs for at least one sample, in blocks of one or more");
    blockCount = patch.duration / blockLength + (patch.duration % blockLength != 0);
    checkBudget();

    std::vector<std::string> paths;
    std::vector<gmpi::IMpFactory*> factories;
    for (size_t i = 0; i < patch.instances.size(); ++i) {
        const ModuleInstance& m = patch.instances[i];
        const std::string path = pluginFolder + "/" + pluginFileName(m.library);
        auto known = std::find(paths.begin(), paths.end(), path);
        if (known == paths.end()) {
            libraries.push_back(std::make_unique<PluginLibrary>(path));
            gmpi::IMpUnknown* unknown = nullptr;
            void* factory = nullptr;
            if (libraries.back()->getFactory(&unknown) != gmpi::Ok || !unknown ||
                unknown->queryInterface(gmpi::MP_IID_FACTORY, &factory) != gmpi::Ok)
                throw std::runtime_error(path + ": gives no factory");
            paths.push_back(path);
            factories.push_back(static_cast<gmpi::IMpFactory*>(factory));
            known = paths.end() - 1;
        }
        gmpi::IMpFactory* factory = factories[size_t(known - paths.begin())];
        instances.push_back(std::make_unique<Instance>(*this, int32_t(i)));
        Instance& instance = *instances.back();
        void* object = nullptr;
        const int32_t subType = m.pins.gui ? gmpi::SubTypeGui : gmpi::SubTypeAudio;
        const int32_t result = factory->createInstance(utf16Id(m.moduleId).c_str(), subType,
                                                       instance.host.unknown(), &object);
        if (result != gmpi::Ok || !object)
            throw std::runtime_error(m.name + ": " + path + " cannot create \"" + m.moduleId +
                                     "\" (result " + std::to_string(result) + ")");
        if (m.pins.gui)
            instance.gui = static_cast<gmpi::IMpUserInterface*>(object);
        else
            instance.plugin = static_cast<gmpi::IMpPlugin*>(object);
    }
    setUp();
}

PatchRunner::~PatchRunner() {
    instances.clear(); // before the libraries holding their code unload
}

// Room for every event a block can bring: each feeding output may announce at every sample,
// and the first block adds the graph start and every input's starting value.
size_t PatchRunner::eventRoom(size_t feeding, size_t pins) const {
    return (feeding + 1) * (size_t(blockLength) + 1) + pins + 1;
}

void PatchRunner::checkBudget() const {
    uint64_t buffers = patch.sources.size() + patch.probes.size(), probed = 0, events = 0;
    std::vector<size_t> feeding(patch.instances.size(), 0);
    for (const Connection& c : patch.connections)
        ++feeding[size_t(c.to.instance)];
    for (size_t i = 0; i < patch.instances.size(); ++i) {
        buffers += patch.instances[i].pins.pins.size();
        events += eventRoom(feeding[i], patch.instances[i].pins.pins.size());
    }
    for (const Probe& p : patch.probes)
        probed += p.pins.size();
    // A probed control pin keeps its samples and up to four changes per sample; the events
    // have room for sorting beside them.
    const uint64_t bytes = uint64_t(blockLength) * (4 * buffers + 36 * probed) +
                           2 * events * sizeof(gmpi::HostEvent) +
                           patch.instances.size() * eventMarkCapacity * sizeof(int64_t);
    if (bytes > budget)
        throw std::runtime_error("/blockLength: blocks of " + std::to_string(blockLength) +
                                 " samples for " + std::to_string(buffers) +
                                 " pins, sources and probes, with the events and event "
                                 "marks of " +
                                 std::to_string(patch.instances.size()) + " instances, take " +
                                 std::to_string(bytes >> 20) + " MiB, more than the " +
                                 std::to_string(budget >> 20) + " MiB a render may hold");
}

void PatchRunner::setUp() {
    const size_t blockSize = size_t(blockLength);
    for (size_t i = 0; i < patch.instances.size(); ++i) {
        const ModuleInstance& m = patch.instances[i];
        Instance& instance = *instances[i];
        const size_t pinCount = m.pins.pins.size();
        int32_t maxId = -1;
        for (const PinInfo& pin : m.pins.pins)
            maxId = std::max(maxId, pin.id);
        instance.pinIndexOfId.assign(size_t(maxId + 1), -1);
        for (size_t p = 0; p < pinCount; ++p)
            instance.pinIndexOfId[size_t(m.pins.pins[p].id)] = int32_t(p);
        instance.buffers.assign(pinCount, nullptr);
        instance.targets.resize(pinCount);
        instance.traces.resize(pinCount);
        for (size_t p = 0; p < pinCount; ++p)
            if (m.pins.pins[p].kind == PinKind::Audio && m.pins.pins[p].output) {
                instance.ownBuffers.emplace_back(blockSize, 0.0f);
                instance.buffers[p] = instance.ownBuffers.back().data();
            }
        instance.eventMarks.reserve(eventMarkCapacity);
    }
    for (const Source& s : patch.sources) {
        sources.push_back(std::make_unique<SourceState>());
        SourceState& state = *sources.back();
        state.source = &s;
        state.buffer.assign(blockSize, 0.0f);
        state.phase = s.phase;
        state.noise = s.seed ? s.seed : 0x9E3779B9u;
        if (s.pitch.instance >= 0)
            state.pitch = instances[size_t(s.pitch.instance)]->buffers[size_t(s.pitch.pin)];
        if (s.level.instance >= 0)
            state.level = instances[size_t(s.level.instance)]->buffers[size_t(s.level.pin)];
    }

    // Connections: an input reads the buffer of what feeds it.
    std::vector<size_t> feeding(patch.instances.size(), 0);
    for (const Connection& c : patch.connections) {
        Instance& to = *instances[size_t(c.to.instance)];
        const PinInfo& pin = patch.pin(c.to);
        const Target target{c.to.instance, pin.id, pin.kind};
        if (c.from.instance < 0) {
            sources[size_t(c.source)]->targets.push_back(target);
            if (pin.kind == PinKind::Audio)
                to.buffers[size_t(c.to.pin)] = sources[size_t(c.source)]->buffer.data();
        } else {
            Instance& from = *instances[size_t(c.from.instance)];
            from.targets[size_t(c.from.pin)].push_back(target);
            if (pin.kind == PinKind::Audio)
                to.buffers[size_t(c.to.pin)] = from.buffers[size_t(c.from.pin)];
        }
        ++feeding[size_t(c.to.instance)];
    }

    for (size_t i = 0; i < patch.instances.size(); ++i) {
        const size_t room = eventRoom(feeding[i], patch.instances[i].pins.pins.size());
        instances[i]->events.reserve(room);
        instances[i]->sorting.reserve(room);
    }

    // Starting values: inputs fed by no connection hold their value or default from the start.
    for (size_t i = 0; i < patch.instances.size(); ++i) {
        const ModuleInstance& m = patch.instances[i];
        Instance& instance = *instances[i];
        if (instance.gui) continue;
        enqueue(int32_t(i), 0, gmpi::GraphStart, -1, nullptr, 0);
        for (size_t p = 0; p < m.pins.pins.size(); ++p) {
            const PinInfo& pin = m.pins.pins[p];
            if (pin.output || instance.buffers[p]) continue;
            const bool fed = std::any_of(
                patch.connections.begin(), patch.connections.end(), [&](const Connection& c) {
                    return c.to.instance == int32_t(i) && c.to.pin == int32_t(p);
                });
            if (fed) continue;
            double value = std::strtod(pin.defaultValue.c_str(), nullptr);
            if (pin.defaultValue == "true") value = 1;
            for (const auto& [index, v] : m.values)
                if (index == int32_t(p))
                    value = pin.kind == PinKind::Int    ? v.integer
                            : pin.kind == PinKind::Bool ? double(v.flag)
                                                        : v.number;
            if (pin.kind == PinKind::Audio) {
                instance.ownBuffers.emplace_back(blockSize, float(value));
                instance.buffers[p] = instance.ownBuffers.back().data();
                enqueue(int32_t(i), 0, gmpi::StreamStop, pin.id, nullptr, 0);
            } else {
                sendValue({int32_t(i), pin.id, pin.kind}, 0, value);
            }
        }
    }

    for (const Probe& p : patch.probes) {
        ProbeState state;
        for (const PinRef& ref : p.pins) {
            Instance& instance = *instances[size_t(ref.instance)];
            const PinInfo& pin = patch.pin(ref);
            if (pin.kind != PinKind::Audio) {
                auto& trace = instance.traces[size_t(ref.pin)];
                if (!trace) {
                    trace = std::make_unique<ControlTrace>();
                    trace->kind = pin.kind;
                    trace->changes.reserve(4 * (blockSize + 1));
                    trace->samples.assign(blockSize, 0.0f);
                    traced.push_back(trace.get());
                }
                state.pins.push_back(trace->samples.data());
            } else {
                state.pins.push_back(instance.buffers[size_t(ref.pin)]);
            }
        }
        for (int32_t source : p.sources)
            state.pins.push_back(sources[size_t(source)]->buffer.data());
        state.samples.assign(blockSize, 0.0f);
        probes.push_back(std::move(state));
    }

    voiceKeepers.resize(size_t(patch.voiceCount));
    for (const Connection& c : patch.connections)
        if (c.from.instance < 0 && patch.pin(c.to).hostConnect == "Voice/Active" &&
            patch.instances[size_t(c.to.instance)].voice >= 0)
            voiceKeepers[size_t(patch.instances[size_t(c.to.instance)].voice)].push_back(
                c.to.instance);

    for (size_t i = 0; i < instances.size(); ++i) {
        Instance& instance = *instances[i];
        if (!instance.plugin) continue;
        instance.plugin->open();
        for (size_t p = 0; p < instance.buffers.size(); ++p)
            if (instance.buffers[p])
                instance.plugin->assignBuffer(patch.instances[i].pins.pins[p].id,
                                              instance.buffers[p]);
    }
}

const InstanceStats& PatchRunner::stats(size_t instance) const {
    return instances.at(instance)->stats;
}

bool PatchRunner::asleep(size_t instance) const {
    return instances.at(instance)->asleep;
}

const std::vector<int64_t>& PatchRunner::eventTimes(size_t instance) const {
    return instances.at(instance)->eventMarks;
}

std::vector<std::string> PatchRunner::problems() const {
    std::vector<std::string> result;
    for (size_t i = 0; i < instances.size(); ++i)
        if (instances[i]->badPositions)
            result.push_back(patch.instances[i].name + ": " +
                             std::to_string(instances[i]->badPositions) +
                             " reports at a position outside the block");
    return result;
}

int32_t PatchRunner::checkedPosition(int32_t instance, int32_t position) {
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
    if (!to.events.empty() && to.events.back().time > time) to.unordered = true;
    to.events.push_back(e);
    if (to.eventMarks.size() < eventMarkCapacity)
        to.eventMarks.push_back(blockIndex * blockLength + time);
    if (type == gmpi::PinValue)
        if (const int32_t p = to.pinIndex(pinId); p >= 0 && to.traces[size_t(p)])
            to.traces[size_t(p)]->change(time,
                                         float(decode(to.traces[size_t(p)]->kind, data, size)));
}

void PatchRunner::sendValue(const Target& target, int32_t time, double value) {
    uint8_t bytes[4];
    const int32_t size = encode(target.kind, value, bytes);
    enqueue(target.instance, time, gmpi::PinValue, target.pinId, bytes, size);
}

void PatchRunner::pinValueSent(int32_t instance, int32_t position, int32_t pinId, int32_t size,
                               const void* data) {
    Instance& from = *instances[size_t(instance)];
    const int32_t p = from.pinIndex(pinId);
    if (p < 0 || !data) return;
    const int32_t time = checkedPosition(instance, position);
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
    for (const Target& t : from.targets[size_t(p)])
        enqueue(t.instance, time, isStreaming ? gmpi::StreamStart : gmpi::StreamStop, t.pinId,
                nullptr, 0);
}

void PatchRunner::guiValueSent(int32_t instance, int32_t pinId, int32_t size, const void* data) {
    if (!sessionRows || sessionRows->empty()) return;
    const Instance& from = *instances[size_t(instance)];
    const int32_t p = from.pinIndex(pinId);
    const PinInfo* pin = p >= 0 ? &patch.instances[size_t(instance)].pins.pins[size_t(p)] : nullptr;
    std::string value = "?";
    if (pin && data && pin->kind != PinKind::Text)
        value = std::to_string(int64_t(decode(pin->kind, data, size)));
    std::string& sent = sessionRows->back().sent;
    sent += (sent.empty() ? "" : ", ") + (pin ? pin->name : std::to_string(pinId)) + " = " + value;
}

void PatchRunner::runSource(SourceState& state, int32_t count) {
    const Source& s = *state.source;
    const int64_t first = blockIndex * blockLength;
    float* out = state.buffer.data();
    auto announce = [&](int32_t time, bool streaming, double value) {
        for (const Target& t : state.targets) {
            if (t.kind == PinKind::Audio)
                enqueue(t.instance, time, streaming ? gmpi::StreamStart : gmpi::StreamStop, t.pinId,
                        nullptr, 0);
            else
                sendValue(t, time, value);
        }
    };
    const double step = double(s.frequency) / double(patch.sampleRate);
    switch (s.kind) {
    case Source::Piecewise:
        for (int32_t k = 0; k < count;) {
            while (state.stretch + 1 < s.stretches.size() &&
                   s.stretches[state.stretch + 1].start <= first + k)
                ++state.stretch;
            const Stretch& st = s.stretches[state.stretch];
            if (st.start == first + k) announce(k, st.from != st.to, st.from);
            const int32_t end = int32_t(std::min(first + count, st.end) - first);
            if (st.from == st.to) {
                // Most of a patch's signals hold still: gates, voice activity, steps.
                gmpi::fillSamples(out + k, end - k, float(st.from));
                k = end;
            }
            for (; k < end; ++k)
                out[k] = float(st.from + (st.to - st.from) * double(first + k - st.start) /
                                             double(st.end - st.start));
        }
        break;
    case Source::Sine:
    case Source::Saw:
    case Source::Square:
        if (first == 0) announce(0, true, 0);
        for (int32_t k = 0; k < count; ++k) {
            const double p = state.phase;
            const double wave = s.kind == Source::Sine  ? sinTurns(p)
                                : s.kind == Source::Saw ? 2.0 * p - 1.0
                                : p < 0.5               ? 1.0
                                                        : -1.0;
            const double gain = state.level ? 1.0 + double(state.level[k]) : 1.0;
            out[k] = float(s.amplitude * gain * wave);
            const double pitch = state.pitch ? powerOfTwo(10.0 * double(state.pitch[k])) : 1.0;
            state.phase += step * pitch;
            state.phase -= std::floor(state.phase);
        }
        break;
    case Source::Noise:
        if (first == 0) announce(0, true, 0);
        for (int32_t k = 0; k < count; ++k) {
            // xorshift32: the same sequence for a seed everywhere.
            uint32_t x = state.noise;
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            state.noise = x;
            out[k] = float(s.amplitude * (double(x >> 8) * (2.0 / 16777216.0) - 1.0));
        }
        break;
    case Source::Wav: {
        const int64_t length = int64_t(s.samples.size());
        if (first == 0) announce(0, length > 0, 0);
        for (int32_t k = 0; k < count; ++k) {
            if (first + k == length && length > 0) announce(k, false, 0);
            out[k] = first + k < length ? s.samples[size_t(first + k)] : 0.0f;
        }
        break;
    }
    }
}

bool PatchRunner::voiceSleeps(int32_t voice, int32_t count) const {
    const auto& keepers = voiceKeepers[size_t(voice)];
    if (keepers.empty()) return false;
    for (int32_t k : keepers)
        if (!instances[size_t(k)]->sleeping) return false;
    // Active anywhere in this block: the voice runs.
    const Source& activity = patch.sources[size_t(patch.voiceActivity[size_t(voice)])];
    const int64_t first = blockIndex * blockLength;
    for (const Stretch& st : activity.stretches)
        if (st.start < first + count && st.end > first && (st.from > 0 || st.to > 0)) return false;
    return true;
}

void PatchRunner::runInstance(int32_t index, int32_t count) {
    Instance& instance = *instances[size_t(index)];
    const int32_t voice = patch.instances[size_t(index)].voice;
    const bool passedOver =
        instance.events.empty() && (instance.sleeping || (voice >= 0 && voiceSleeps(voice, count)));
    instance.asleep = passedOver;
    if (passedOver) {
        ++instance.stats.blocksAsleep;
        return;
    }
    if (instance.unordered) sortByTime(instance.events, instance.sorting);
    instance.unordered = false;
    for (size_t k = 0; k + 1 < instance.events.size(); ++k)
        instance.events[k].next = &instance.events[k + 1];
    const uint64_t start = timing ? CycleCounter::now() : 0;
    instance.plugin->process(count, instance.events.empty() ? nullptr : instance.events.data());
    if (timing) {
        instance.stats.process.ticks += CycleCounter::now() - start;
        ++instance.stats.process.calls;
    }
    instance.stats.samplesProcessed += count;
    instance.events.clear();
    instance.sleeping = instance.host.takeSleepRequest();
}

bool PatchRunner::run(int64_t blocks) {
    for (int64_t b = 0; b < blocks && blockIndex < blockCount; ++b) {
        const int32_t count = int32_t(std::min<int64_t>(blockLength, patch.duration - done));
        for (const Node& node : patch.order) {
            if (node.isSource)
                runSource(*sources[size_t(node.index)], count);
            else if (instances[size_t(node.index)]->plugin)
                runInstance(node.index, count);
        }
        for (ControlTrace* trace : traced)
            trace->render(count);
        for (ProbeState& probe : probes) {
            float* out = probe.samples.data();
            gmpi::fillSamples(out, count, 0.0f);
            for (const float* buffer : probe.pins)
                addSamples(buffer, out, count);
        }
        done += count;
        lastCount = count;
        ++blockIndex;
    }
    return blockIndex < blockCount;
}

namespace {

// A GUI pin's value as the bytes setPinValue takes.
std::vector<uint8_t> guiBytes(const PinInfo& pin, const PinValue& value) {
    std::vector<uint8_t> bytes;
    if (pin.kind == PinKind::Text) {
        for (char16_t unit : value.text) {
            bytes.push_back(uint8_t(unit & 0xFF));
            bytes.push_back(uint8_t(unit >> 8));
        }
        return bytes;
    }
    const int32_t v = pin.kind == PinKind::Bool ? int32_t(value.flag) : value.integer;
    bytes.resize(4);
    std::memcpy(bytes.data(), &v, 4);
    return bytes;
}

PinValue defaultOf(const PinInfo& pin) {
    PinValue v;
    v.flag = pin.defaultValue == "true";
    v.integer = int32_t(std::strtol(pin.defaultValue.c_str(), nullptr, 10));
    v.text = std::u16string(pin.defaultValue.begin(), pin.defaultValue.end());
    return v;
}

} // namespace

std::vector<SessionRow> PatchRunner::runSession() {
    std::vector<SessionRow> rows;
    sessionRows = &rows;
    auto deliver = [&](Instance& instance, const PinInfo& pin, const PinValue& value) {
        const std::vector<uint8_t> bytes = guiBytes(pin, value);
        instance.gui->setPinValue(pin.id, 0, int32_t(bytes.size()), bytes.data());
    };
    // Every pin starts with its value in the patch, or else its default.
    for (size_t i = 0; i < instances.size(); ++i) {
        if (!instances[i]->gui) continue;
        const ModuleInstance& m = patch.instances[i];
        for (size_t p = 0; p < m.pins.pins.size(); ++p) {
            const PinInfo& pin = m.pins.pins[p];
            const auto given = std::find_if(m.values.begin(), m.values.end(),
                                            [&](const auto& v) { return v.first == int32_t(p); });
            if (given != m.values.end())
                deliver(*instances[i], pin, given->second);
            else if (!pin.defaultValue.empty())
                deliver(*instances[i], pin, defaultOf(pin));
        }
    }
    for (const GuiAction& action : patch.session) {
        rows.push_back({action.description, ""});
        Instance& instance = *instances[size_t(action.instance)];
        const ModuleInstance& m = patch.instances[size_t(action.instance)];
        for (const auto& [index, value] : action.values)
            deliver(instance, m.pins.pins[size_t(index)], value);
        if (action.announce >= 0)
            instance.gui->announcePin(m.pins.pins[size_t(action.announce)].id, 0);
    }
    sessionRows = nullptr;
    return rows;
}

} // namespace mphost
