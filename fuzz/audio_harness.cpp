#include "audio_harness.h"

#include "run/host_object.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace mpfuzz {
namespace {

using namespace gmpi;

constexpr float quietNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr float largest = std::numeric_limits<float>::max();
constexpr float smallest = std::numeric_limits<float>::min();
constexpr float subnormal = std::numeric_limits<float>::denorm_min();

float fromBits(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

uint32_t bitsOf(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Equal bits, or both NaN: a NaN's payload may change on its way through.
bool same(float a, float b) {
    return bitsOf(a) == bitsOf(b) || (std::isnan(a) && std::isnan(b));
}

const float hostileFloats[] = {quietNaN,  -quietNaN,   fromBits(0x7F800001),
                               infinity,  -infinity,   largest,
                               -largest,  smallest,    -smallest,
                               subnormal, -subnormal,  fromBits(0x000FFFFF),
                               0.0f,      -0.0f,       1.0f,
                               -1.0f,     0.5f,        1e30f,
                               -1e30f,    16777217.0f, 2147483648.0f};
const int32_t hostileInts[] = {INT32_MIN, INT32_MIN + 1, -1,       0, 1, 2, 5, 7, 8, 9, 121, 122,
                               1 << 30,   INT32_MAX - 5, INT32_MAX};
const float anyRates[] = {0.0f,     -0.0f,     -1.0f,     -44100.0f, quietNaN,
                          infinity, -infinity, subnormal, 1.0f,      8000.0f,
                          44100.0f, 48000.0f,  96000.0f,  768000.0f, largest};
const float positiveRates[] = {subnormal, 1e-30f,   1.0f,      8000.0f,   44100.0f,
                               48000.0f,  96000.0f, 192000.0f, 768000.0f, largest};
const int32_t blockLengths[] = {0,  1,  2,  3,  4,  5,  7,  8,   15,  16,
                                17, 31, 32, 33, 63, 64, 65, 100, 127, 128};
const int32_t oddTimes[] = {INT32_MIN, INT32_MIN + 1, -100, -1, INT32_MAX - 1, INT32_MAX};

// A sample value: tame ones are finite and in the range; others anything.
float valueFor(Choices& c, const Range& range, bool tame) {
    if (!tame) return c.flip() ? c.pick(hostileFloats) : c.anyFloat();
    if (range.bounded)
        return c.oneIn(4) ? (c.flip() ? range.lo : range.hi) : c.within(range.lo, range.hi);
    const float finite[] = {0.0f, 1.0f, -1.0f, 0.5f, largest, -largest, smallest, 1e-30f};
    return c.oneIn(3) ? c.pick(finite) : c.within(-2.0f, 2.0f);
}

// What a streaming input carries: a constant, pulses between two values, or noise, all drawn
// sample by sample from a cheap generator so that a long block costs few choices.
struct Signal {
    enum Kind : uint8_t { Steady, Pulses, Noise } kind = Steady;
    float low = 0.0f, high = 0.0f;
    uint32_t period = 1, duty = 1;
    Range range;
    bool tame = true;
    uint32_t state = 1;
    uint64_t sample = 0;

    static Signal draw(Choices& c, const Range& range, bool tame) {
        Signal s;
        s.kind = Kind(c.below(3));
        s.low = valueFor(c, range, tame);
        s.high = valueFor(c, range, tame);
        s.period = 1 + c.below(c.flip() ? 8 : 2000);
        s.duty = 1 + c.below(s.period);
        s.range = range;
        s.tame = tame;
        s.state = c.bits(4) | 1;
        return s;
    }

    float operator()() {
        const uint64_t k = sample++;
        if (kind == Steady) return low;
        if (kind == Pulses) return k % period < duty ? high : low;
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        if (!tame)
            return (state & 7) == 0 ? hostileFloats[(state >> 3) % std::size(hostileFloats)]
                                    : fromBits(state);
        const double unit = double(state >> 8) / double(1 << 24);
        // In double, so that noise between the largest floats of both signs stays finite.
        const double lo = range.bounded ? range.lo : low, hi = range.bounded ? range.hi : high;
        return float(lo + (hi - lo) * unit);
    }
};

// The host object, checking each call as it comes. It allocates nothing in the calls a module
// makes while processing.
class CheckingHost : public mphost::HostObject {
public:
    CheckingHost(mphost::HostSettings settings, const AudioModuleShape& shape)
        : HostObject(settings), shape(shape), announcedNow(shape.audioOutputs.size()) {}

    struct Announcement {
        bool made = false;
        bool streaming = false;
        int32_t position = 0;
    };

    void beginProcess(int32_t samples) {
        processing = true;
        count = samples;
        sleepRequested = false;
        std::fill(announcedNow.begin(), announcedNow.end(), Announcement{});
    }
    void endProcess() { processing = false; }

    int32_t MP_STDCALL sendPinValue(int32_t position, int32_t pinId, int32_t size,
                                    const void* data) override {
        checkPosition("sendPinValue", position);
        if (std::find(shape.controlOutputs.begin(), shape.controlOutputs.end(), pinId) ==
            shape.controlOutputs.end())
            fail("sendPinValue for pin " + std::to_string(pinId) + ", not a control output");
        if (size != 4 || !data)
            fail("sendPinValue of " + std::to_string(size) + " bytes for an int output");
        else
            std::memcpy(lastValue, data, 4); // reads every byte the module claims to send
        return Ok;
    }
    int32_t MP_STDCALL sendPinStreaming(int32_t position, int32_t pinId,
                                        int32_t isStreaming) override {
        checkPosition("sendPinStreaming", position);
        const auto found = std::find(shape.audioOutputs.begin(), shape.audioOutputs.end(), pinId);
        if (found == shape.audioOutputs.end()) {
            fail("sendPinStreaming for pin " + std::to_string(pinId) + ", not an audio output");
            return Ok;
        }
        if (isStreaming != 0 && isStreaming != 1)
            fail("sendPinStreaming with state " + std::to_string(isStreaming));
        announcedNow[size_t(found - shape.audioOutputs.begin())] = {true, isStreaming != 0,
                                                                    position};
        return Ok;
    }
    int32_t MP_STDCALL requestSleep() override {
        if (!processing) fail("requestSleep outside process");
        if (count != settings.blockLength)
            fail("requestSleep in a block of " + std::to_string(count) + " samples, not " +
                 std::to_string(settings.blockLength));
        if (sleepRequested) fail("requestSleep twice in one block");
        sleepRequested = true;
        return Ok;
    }
    int32_t MP_STDCALL obtainSharedBuffer(const char16_t* name, void** address, float sampleRate,
                                          int32_t size, int32_t* needsFill) override {
        if (processing) fail("obtainSharedBuffer while processing");
        if (size < 0) fail("obtainSharedBuffer of " + std::to_string(size) + " bytes");
        if (!settings.offerSharedBuffers || !isTableRate(sampleRate))
            return HostObject::obtainSharedBuffer(name, address, sampleRate, size, needsFill);
        return sharedTables().obtainSharedBuffer(name, address, sampleRate, size, needsFill);
    }

    // The tables of the rates of the tables above outlive a run, as a host's outlive one
    // module: each is filled once, not once per run. Those of other rates live for the run.
    static bool isTableRate(float rate) {
        const auto in = [rate](const auto& rates) {
            return std::find_if(std::begin(rates), std::end(rates), [rate](float r) {
                       return bitsOf(r) == bitsOf(rate);
                   }) != std::end(rates);
        };
        return in(anyRates) || in(positiveRates) || rate == 1e9f;
    }

    void fail(const std::string& what) {
        if (problem.empty()) problem = what;
    }

    const AudioModuleShape& shape;
    std::vector<Announcement> announcedNow; // this block's last call per output
    bool processing = false;
    bool sleepRequested = false;
    int32_t count = 0;
    std::string problem;

private:
    static HostObject& sharedTables() {
        static HostObject& store = *new HostObject; // for the process's life
        return store;
    }

    void checkPosition(const char* call, int32_t position) {
        if (!processing) fail(std::string(call) + " outside process");
        if (sleepRequested) fail(std::string(call) + " after requestSleep");
        if (position < 0 || position >= count)
            fail(std::string(call) + " at position " + std::to_string(position) +
                 " in a block of " + std::to_string(count));
    }

    uint8_t lastValue[4] = {};
};

// The module's audio buffers, each blockLength samples: either each its own allocation of
// exactly that size, so that the address sanitizer sees any access beyond it, or all in one
// block with guard zones between them, as a host's buffer pool has, at shifted alignments.
class Buffers {
public:
    Buffers(Choices& c, size_t count, int32_t blockLength) : length(size_t(blockLength)) {
        separate = c.flip();
        if (separate) {
            for (size_t i = 0; i < count; ++i) {
                owned.emplace_back(new float[length]);
                std::fill(owned.back().get(), owned.back().get() + length, 0.0f);
                place.push_back(owned.back().get());
            }
            return;
        }
        std::vector<size_t> starts;
        size_t end = guard;
        for (size_t i = 0; i < count; ++i) {
            const size_t start = end + c.below(4); // 0 to 3 samples off 16-byte alignment
            starts.push_back(start);
            end = start + length + guard;
        }
        pool.assign(end + 4, guardValue);
        for (size_t start : starts) {
            std::fill(pool.begin() + std::ptrdiff_t(start),
                      pool.begin() + std::ptrdiff_t(start + length), 0.0f);
            place.push_back(pool.data() + start);
        }
        // Everything outside the buffers is guard.
        size_t from = 0;
        for (size_t start : starts) {
            guards.emplace_back(from, start);
            from = start + length;
        }
        guards.emplace_back(from, pool.size());
    }

    float* operator[](size_t i) const { return place[i]; }

    // The first guard sample that changed, or -1.
    std::ptrdiff_t damagedGuard() const {
        for (const auto& [from, to] : guards)
            for (size_t k = from; k < to; ++k)
                if (bitsOf(pool[k]) != bitsOf(guardValue)) return std::ptrdiff_t(k);
        return -1;
    }

private:
    static constexpr size_t guard = 16;
    static inline const float guardValue = fromBits(0x7FC0DEAD);
    size_t length;
    bool separate = false;
    std::vector<std::unique_ptr<float[]>> owned;
    std::vector<float> pool;
    std::vector<std::pair<size_t, size_t>> guards;
    std::vector<float*> place;
};

// One planned event with its payload.
struct PlannedEvent {
    int32_t time = 0;
    int32_t type = PinValue;
    int32_t pinId = 0;
    int32_t size = 0;
    bool throughData = false;
    uint8_t bytes[64] = {};
    size_t stored = 0; // of bytes
    // For a stream event to an audio input on an honest run: what the input carries after it.
    bool changesInput = false;
    Signal signal;
};

void store(PlannedEvent& e, const void* value, size_t size) {
    std::memcpy(e.bytes, value, size);
    e.stored = size;
}

// A control value with exactly the pin's payload size, or on a hostile run any size.
void planValue(Choices& c, PlannedEvent& e, const ControlInput& pin, bool tame) {
    if (pin.datatype == DatatypeFloat) {
        const float v = valueFor(c, pin.range, tame);
        store(e, &v, 4);
    } else if (pin.datatype == DatatypeInt) {
        const int32_t v = tame ? c.between(pin.lo, pin.hi)
                               : (c.flip() ? c.pick(hostileInts) : int32_t(c.bits(4)));
        store(e, &v, 4);
    } else {
        const int32_t v = tame ? int32_t(c.flip()) : c.pick(hostileInts);
        store(e, &v, tame || c.flip() ? 1 : 4); // a bool's byte, or an int
    }
    e.size = int32_t(e.stored);
}

// Anything at all: any type, pin, time, size and payload place.
PlannedEvent hostileEvent(Choices& c, int32_t pinCount, int32_t count) {
    PlannedEvent e;
    const int32_t types[] = {PinValue, StreamStart, StreamStop, PinMessage, GraphStart, 0,
                             99,       105,         -1,         INT32_MIN,  INT32_MAX};
    e.type = c.oneIn(6) ? int32_t(c.bits(4)) : c.pick(types);
    e.pinId = c.oneIn(5) ? c.pick(hostileInts) : c.between(-1, pinCount);
    e.time = c.oneIn(4) ? c.pick(oddTimes) : c.between(0, std::max(count, 0) + 2);
    const int32_t sizes[] = {INT32_MIN, -8, -1, 0, 1, 2, 3, 4, 5, 8, 9, 16, 63, 64, INT32_MAX};
    e.size = c.flip() ? c.pick(sizes) : c.between(-2, 64);
    e.throughData = c.flip() && e.size <= int32_t(sizeof e.bytes);
    const size_t stored = e.throughData ? size_t(std::max(e.size, 0)) : 8;
    e.stored = std::min<size_t>(stored, sizeof e.bytes);
    for (size_t i = 0; i < e.stored; ++i)
        e.bytes[i] = uint8_t(c.bits(1));
    return e;
}

// The events handed over as the host's list, each payload through data in an allocation of
// exactly its size, so that reading past it is caught.
class EventList {
public:
    explicit EventList(const std::vector<PlannedEvent>& planned) : list(planned.size()) {
        for (size_t i = 0; i < planned.size(); ++i) {
            const PlannedEvent& p = planned[i];
            HostEvent& e = list[i];
            e.time = p.time;
            e.type = p.type;
            e.pinId = p.pinId;
            e.size = p.size;
            std::fill(std::begin(e.inlinePayload), std::end(e.inlinePayload), uint8_t(0xA5));
            if (p.throughData) {
                payloads.emplace_back(new uint8_t[p.stored]);
                std::copy_n(p.bytes, p.stored, payloads.back().get());
                e.data = payloads.back().get();
            } else {
                std::copy_n(p.bytes, std::min<size_t>(p.stored, 8), e.inlinePayload);
                e.data = nullptr;
            }
            e.next = i + 1 < list.size() ? &list[i + 1] : nullptr;
        }
    }
    const HostEvent* first() const { return list.empty() ? nullptr : list.data(); }

private:
    std::vector<HostEvent> list;
    std::vector<std::unique_ptr<uint8_t[]>> payloads;
};

// How many of the planned events process delivers: those before the first at or beyond the
// block's end; none in a block without samples.
size_t deliveredCount(const std::vector<PlannedEvent>& events, int32_t count) {
    if (count <= 0) return 0;
    size_t n = 0;
    while (n < events.size() && events[n].time < count)
        ++n;
    return n;
}

// The value a control pin takes from an honest payload: its 4 bytes, or a bool's one byte.
int32_t rawValueOf(const PlannedEvent& e) {
    int32_t v = 0;
    if (e.stored == 4)
        std::memcpy(&v, e.bytes, 4);
    else if (e.stored > 0)
        v = e.bytes[0];
    return v;
}

struct InputState {
    bool streaming = false;
    float constant = 0.0f;
    Signal signal;
};

class Run {
public:
    Run(const AudioModuleShape& shape, IMpFactory& factory, Choices& c, const RunOptions& options)
        : shape(shape), c(c), options(options), honest(options.alwaysTame || !c.oneIn(4)),
          tame(options.alwaysTame || (honest && c.flip())), host(settingsFor(c, tame), shape),
          buffers(c, shape.audioInputs.size() + shape.audioOutputs.size(),
                  host.settings.blockLength),
          inputs(shape.audioInputs.size()), announced(shape.audioOutputs.size()),
          constants(shape.audioOutputs.size(), 0.0f) {
        if (shape.promise && tame) promise = shape.promise();
        const int32_t result = factory.createInstance(shape.moduleId, SubTypeAudio, host.unknown(),
                                                      reinterpret_cast<void**>(&object));
        if (result != Ok || !object) problem = "createInstance gave " + std::to_string(result);
        if (object) object->queryInterface(MP_IID_PLUGIN, reinterpret_cast<void**>(&plugin));
        if (object) object->release(); // plugin holds the one reference left
    }

    std::string run() {
        if (!problem.empty()) return problem;
        if (!plugin) return "the module object offers no IMpPlugin";
        plugin->open();
        size_t k = 0;
        for (const AudioInput& in : shape.audioInputs)
            plugin->assignBuffer(in.id, buffers[k++]);
        for (int32_t out : shape.audioOutputs)
            plugin->assignBuffer(out, buffers[k++]);
        if (plugin->assignBuffer(pinCount(), buffers[0]) != Failed)
            return "assignBuffer for an unknown pin is not Failed";
        if (!host.problem.empty()) return "open: " + host.problem;

        bool restarted = true; // the graph starts with the first block
        int64_t samples = 0;
        for (int64_t block = 0; block < options.maxBlocks && samples <= options.maxSamples;
             ++block) {
            if (block > 0 && c.exhausted()) break;
            if (block > 0 && c.oneIn(16)) {
                plugin->open();
                if (!host.problem.empty()) return "open again: " + host.problem;
                restarted = true;
            }
            const std::string found = runBlock(restarted);
            if (!found.empty()) return "block " + std::to_string(block) + ": " + found;
            restarted = false;
            samples += std::max(host.settings.blockLength, 1);
        }

        const int32_t left = plugin->release();
        if (left != 0) return "release left " + std::to_string(left) + " references";
        if (host.outstandingReferences() != 0)
            return "the module kept " + std::to_string(host.outstandingReferences()) +
                   " references to the host";
        return {};
    }

private:
    static mphost::HostSettings settingsFor(Choices& c, bool tame) {
        mphost::HostSettings s;
        s.recordCalls = false;
        s.sampleRate = tame ? c.pick(positiveRates) : c.flip() ? c.pick(anyRates) : c.anyFloat();
        // Above some 10 MHz a fade table takes longer to fill than a whole run of blocks: of
        // such rates only 1 GHz, seldom, with a shared table, filled once, and the largest
        // float, which has a short fade. Bytes that have run out draw zeros, and so every
        // rare choice, but not this costly one.
        if (!c.exhausted() && c.oneIn(32))
            s.sampleRate = 1e9f;
        else if (std::fabs(s.sampleRate) > 1e7f && std::fabs(s.sampleRate) < largest)
            s.sampleRate = 44100.0f;
        // Long blocks seldom, so that an input stays quick.
        s.blockLength = c.oneIn(64) ? c.between(0, 16384) : c.pick(blockLengths);
        s.offerSharedBuffers = !c.oneIn(8) || s.sampleRate == 1e9f;
        return s;
    }

    int32_t pinCount() const {
        int32_t highest = -1;
        for (const AudioInput& p : shape.audioInputs)
            highest = std::max(highest, p.id);
        for (const ControlInput& p : shape.controlInputs)
            highest = std::max(highest, p.id);
        for (int32_t p : shape.audioOutputs)
            highest = std::max(highest, p);
        for (int32_t p : shape.controlOutputs)
            highest = std::max(highest, p);
        return highest + 1;
    }

    PlannedEvent streamEvent(size_t input, bool start, int32_t time) {
        PlannedEvent e;
        e.time = time;
        e.type = start ? StreamStart : StreamStop;
        e.pinId = shape.audioInputs[input].id;
        e.changesInput = true;
        const Range& range = shape.audioInputs[input].range;
        e.signal = start ? Signal::draw(c, range, tame) : Signal{};
        e.signal.low = start ? e.signal.low : valueFor(c, range, tame);
        return e;
    }

    PlannedEvent valueEvent(const ControlInput& pin, int32_t time) {
        PlannedEvent e;
        e.time = time;
        e.pinId = pin.id;
        planValue(c, e, pin, tame);
        e.throughData = c.flip();
        return e;
    }

    static PlannedEvent graphStart() {
        PlannedEvent e;
        e.type = GraphStart;
        e.pinId = -1;
        return e;
    }

    // A time inside the block mostly; at times negative, at its end or far beyond.
    int32_t honestTime(int32_t count) {
        if (c.oneIn(12)) return c.pick(oddTimes);
        if (c.oneIn(12)) return count + int32_t(c.below(3));
        return count > 0 ? int32_t(c.below(uint32_t(count))) : 0;
    }

    std::vector<PlannedEvent> planEvents(bool restarted, int32_t count) {
        std::vector<PlannedEvent> events;
        const int32_t n = int32_t(c.oneIn(8) ? c.below(32) : c.below(4));
        if (!honest) {
            if (restarted && c.flip()) events.push_back(graphStart());
            for (int32_t i = 0; i < n; ++i)
                events.push_back(hostileEvent(c, pinCount(), count));
            return events;
        }
        if (restarted) {
            // As a host starts or restarts a graph: every input's state first.
            events.push_back(graphStart());
            for (size_t i = 0; i < inputs.size(); ++i)
                events.push_back(streamEvent(i, c.flip(), 0));
            for (const ControlInput& pin : shape.controlInputs)
                events.push_back(valueEvent(pin, 0));
        }
        for (int32_t i = 0; i < n; ++i) {
            const int32_t time = honestTime(count);
            const uint32_t kind = c.below(8);
            if (kind < 3 && !inputs.empty()) {
                events.push_back(streamEvent(c.below(uint32_t(inputs.size())), c.flip(), time));
            } else if (kind < 6 && !shape.controlInputs.empty()) {
                events.push_back(valueEvent(
                    shape.controlInputs[c.below(uint32_t(shape.controlInputs.size()))], time));
            } else {
                // What a module must pass over: unknown types, unknown pins, messages.
                PlannedEvent e = hostileEvent(c, pinCount(), count);
                if (e.type == StreamStart || e.type == StreamStop || e.type == PinValue ||
                    e.type == GraphStart)
                    e.type = PinMessage;
                e.time = time;
                events.push_back(e);
            }
        }
        // In order of time, equal times as planned: an insertion sort, allocating nothing.
        const auto earlier = [](const PlannedEvent& a, const PlannedEvent& b) {
            return a.time < b.time;
        };
        for (auto e = events.begin(); e != events.end(); ++e)
            std::rotate(std::upper_bound(events.begin(), e, *e, earlier), e, e + 1);
        return events;
    }

    // Honest inputs: each follows its delivered stream events, holding its constant while it
    // does not stream. Hostile ones carry anything. Samples past the count are NaN: a module
    // reading them reads beyond the block.
    void fillInputs(const std::vector<PlannedEvent>& events, size_t delivered, int32_t count) {
        const int32_t length = host.settings.blockLength;
        for (size_t i = 0; i < inputs.size(); ++i) {
            float* buffer = buffers[i];
            InputState& state = inputs[i];
            if (!honest) state.signal = Signal::draw(c, shape.audioInputs[i].range, false);
            int32_t from = 0;
            auto fillTo = [&](int32_t to) {
                for (; from < to; ++from)
                    buffer[from] = !honest || state.streaming ? state.signal() : state.constant;
            };
            for (size_t k = 0; honest && k < delivered; ++k) {
                const PlannedEvent& e = events[k];
                if (!e.changesInput || e.pinId != shape.audioInputs[i].id) continue;
                fillTo(std::max(e.time, 0));
                state.streaming = e.type == StreamStart;
                if (state.streaming)
                    state.signal = e.signal;
                else
                    state.constant = e.signal.low;
            }
            fillTo(std::max(count, 0));
            std::fill(buffer + from, buffer + length, quietNaN);
        }
    }

    std::string runBlock(bool restarted) {
        const int32_t length = host.settings.blockLength;
        const int32_t count = honest || !c.oneIn(4) ? length : c.between(0, length);
        const std::vector<PlannedEvent> planned = planEvents(restarted, count);
        const size_t delivered = deliveredCount(planned, count);
        fillInputs(planned, delivered, count);
        const EventList list(planned);

        // A sleeping module is called again when an event addresses it.
        if (sleeping && planned.empty()) return {};

        snapshot.resize(inputs.size() * size_t(length));
        for (size_t i = 0; i < inputs.size(); ++i)
            std::copy_n(buffers[i], length, snapshot.begin() + std::ptrdiff_t(i * size_t(length)));

        const long allocationsBefore = options.allocations ? options.allocations() : 0;
        host.beginProcess(count);
        plugin->process(count, list.first());
        host.endProcess();
        const long allocated = options.allocations ? options.allocations() - allocationsBefore : 0;

        if (!host.problem.empty()) return host.problem;
        if (allocated != 0) return "process allocated " + std::to_string(allocated) + " times";
        const std::ptrdiff_t guard = buffers.damagedGuard();
        if (guard >= 0)
            return "a write outside the buffers, at pool sample " + std::to_string(guard);
        for (size_t i = 0; i < inputs.size(); ++i)
            if (!std::equal(buffers[i], buffers[i] + length,
                            snapshot.begin() + std::ptrdiff_t(i * size_t(length)),
                            [](float a, float b) { return bitsOf(a) == bitsOf(b); }))
                return "input " + std::to_string(shape.audioInputs[i].id) + " was written to";

        for (size_t k = 0; k < delivered; ++k)
            if (promise && planned[k].type == PinValue)
                promise->took(planned[k].pinId, rawValueOf(planned[k]));
        const size_t firstOutput = inputs.size();
        for (size_t o = 0; o < announced.size(); ++o) {
            const CheckingHost::Announcement& a = host.announcedNow[o];
            if (!a.made) continue;
            announced[o] = a;
            constants[o] = buffers[firstOutput + o][a.position];
        }
        sleeping = host.sleepRequested;
        if (honest && sleeping) {
            const std::string dishonest = checkSleep(length);
            if (!dishonest.empty()) return dishonest;
        }
        if (tame) {
            for (size_t o = 0; o < announced.size(); ++o) {
                const float* out = buffers[firstOutput + o];
                for (int32_t s = 0; s < count; ++s)
                    if (!std::isfinite(out[s]))
                        return "output " + std::to_string(shape.audioOutputs[o]) + " is " +
                               std::to_string(out[s]) + " at sample " + std::to_string(s) +
                               " on tame input";
            }
        }
        if (promise) {
            const std::string broken =
                promise->check({count, [this](int32_t pinId) { return bufferOf(pinId); }});
            if (!broken.empty()) return broken;
        }
        if (options.outputSeen)
            for (size_t o = 0; o < announced.size(); ++o)
                options.outputSeen(shape.audioOutputs[o], buffers[firstOutput + o], count);
        return {};
    }

    const float* bufferOf(int32_t pinId) const {
        for (size_t i = 0; i < shape.audioInputs.size(); ++i)
            if (shape.audioInputs[i].id == pinId) return buffers[i];
        for (size_t o = 0; o < shape.audioOutputs.size(); ++o)
            if (shape.audioOutputs[o] == pinId) return buffers[inputs.size() + o];
        return nullptr;
    }

    // Asleep, the module is not called while nothing addresses it, and the host keeps its
    // buffers as they are: nothing may stream, and every output must hold what it announced.
    std::string checkSleep(int32_t length) {
        for (size_t i = 0; i < inputs.size(); ++i)
            if (inputs[i].streaming)
                return "requestSleep while input " + std::to_string(shape.audioInputs[i].id) +
                       " streams";
        for (size_t o = 0; o < announced.size(); ++o) {
            const int32_t pin = shape.audioOutputs[o];
            if (!announced[o].made) continue;
            if (announced[o].streaming)
                return "requestSleep while output " + std::to_string(pin) + " streams";
            const float* out = buffers[inputs.size() + o];
            for (int32_t s = 0; s < length; ++s)
                if (!same(out[s], constants[o]))
                    return "asleep, output " + std::to_string(pin) + " holds " +
                           std::to_string(out[s]) + " at sample " + std::to_string(s) +
                           ", not the announced " + std::to_string(constants[o]);
        }
        return {};
    }

    const AudioModuleShape& shape;
    Choices& c;
    const RunOptions& options;
    const bool honest; // stream events follow the buffers, in order of time
    const bool tame;   // honest, finite and in range, at a positive rate
    CheckingHost host;
    Buffers buffers; // the inputs', then the outputs'
    std::vector<InputState> inputs;
    std::vector<CheckingHost::Announcement> announced;
    std::vector<float> constants; // each output's sample at its last announcement
    std::vector<float> snapshot;  // the inputs before process
    std::unique_ptr<Promise> promise;
    IMpUnknown* object = nullptr;
    IMpPlugin* plugin = nullptr;
    bool sleeping = false;
    std::string problem;
};

} // namespace

std::string runAudioModule(const AudioModuleShape& shape, IMpFactory& factory, Choices& choices,
                           const RunOptions& options) {
    Run run(shape, factory, choices, options);
    return run.run();
}

} // namespace mpfuzz
