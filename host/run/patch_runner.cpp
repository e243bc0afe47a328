// A patch runner's set-up: the libraries loaded, the instances created, the budget held, and
// the buffers, connections, starting values and probes laid out before the first block.
#include "run/patch_runner_state.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace mphost {
namespace {

// Each byte becomes one UTF-16 unit with no decoding, which is right only while every byte stands
// for a whole character.
std::u16string utf16Id(const std::string& id) {
    return std::u16string(id.begin(), id.end()); // module ids are ASCII
}

} // namespace

// Instance i here is always patch.instances[i], and the rest of the run relies on that shared
// numbering. The runner keeps a reference to patch, and the sources keep pointers into it, so the
// patch must outlive the runner.
PatchRunner::PatchRunner(const Patch& patch, const std::string& pluginFolder)
    : patch(patch), blockLength(patch.blockLength) {
    shared.settings.sampleRate = patch.sampleRate;
    shared.settings.blockLength = patch.blockLength;
    shared.settings.recordCalls = false;
    // Checked before the division below, which a block length of 0 would break.
    if (patch.duration < 1 || blockLength < 1)
        throw std::runtime_error("a patch runs for at least one sample, in blocks of one or more");
    // Rounded up, so a remainder gets a shorter last block: 1000 samples in blocks of 256 make 3 +
    // 1 = 4 blocks, the last of 232. Adding the remainder test instead of blockLength - 1 to the
    // duration leaves no sum that could overflow.
    blockCount = patch.duration / blockLength + (patch.duration % blockLength != 0);
    // Before any library is loaded or block allocated, so a patch that asks for too much fails
    // early.
    checkBudget();

    // Parallel lists: factories[k] came from the library at paths[k]. Instances of the same
    // library share one load and one factory.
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
            // The push_back may have moved the list's storage and left the old iterator invalid,
            // so it is taken afresh.
            known = paths.end() - 1;
        }
        gmpi::IMpFactory* factory = factories[size_t(known - paths.begin())];
        // Made before the module, because createInstance is handed this instance's host object.
        // Held by pointer, so its address stays the same as the list grows.
        instances.push_back(std::make_unique<Instance>(*this, int32_t(i)));
        Instance& instance = *instances.back();
        void* object = nullptr;
        const int32_t subType = m.pins.gui ? gmpi::SubTypeGui : gmpi::SubTypeAudio;
        const int32_t result = factory->createInstance(utf16Id(m.moduleId).c_str(), subType,
                                                       instance.host.unknown(), &object);
        if (result != gmpi::Ok || !object)
            throw std::runtime_error(m.name + ": " + path + " cannot create \"" + m.moduleId +
                                     "\" (result " + std::to_string(result) + ")");
        // The cast follows the subtype asked for above. Just one of gui and plugin is set, and
        // later code tests these pointers to tell the two sorts apart.
        if (m.pins.gui)
            instance.gui = static_cast<gmpi::IMpUserInterface*>(object);
        else
            instance.plugin = static_cast<gmpi::IMpPlugin*>(object);
    }
    setUp();
}

// When the constructor throws, this body does not run; the members are then destroyed in reverse
// order of declaration. Keep instances declared after libraries, so that the modules still go
// first.
PatchRunner::~PatchRunner() {
    instances.clear(); // before the libraries holding their code unload
}

// Room for every event a block can bring: each feeding output may announce at every sample,
// and the first block adds the graph start and every input's starting value.
size_t PatchRunner::eventRoom(size_t feeding, size_t pins) const {
    // With 2 connections in, blocks of 64 and 5 pins: 3 * 65 + 5 + 1 = 201 events. An output
    // connected to two pins of the instance counts twice in feeding.
    return (feeding + 1) * (size_t(blockLength) + 1) + pins + 1;
}

// An estimate from the patch alone, made in 64 bits. Each pin is counted as if it had its own
// buffer, although connected audio inputs share their feeder's and control pins have none.
void PatchRunner::checkBudget() const {
    uint64_t buffers = patch.sources.size() + patch.probes.size(), probed = 0, events = 0;
    std::vector<size_t> feeding(patch.instances.size(), 0);
    // Counted per connection exactly as setUp does, so the room budgeted is the room reserved;
    // change both together.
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
    // A need of exactly the budget passes. The message cuts both figures down to whole MiB.
    if (bytes > budget)
        throw std::runtime_error("/blockLength: blocks of " + std::to_string(blockLength) +
                                 " samples for " + std::to_string(buffers) +
                                 " pins, sources and probes, with the events and event "
                                 "marks of " +
                                 std::to_string(patch.instances.size()) + " instances, take " +
                                 std::to_string(bytes >> 20) + " MiB, more than the " +
                                 std::to_string(budget >> 20) + " MiB a render may hold");
}

// The order of the steps matters. Output buffers must exist before sources and connections copy
// their addresses, connections must be made before a null buffer can mean an unfed audio input,
// and all buffers must be settled before probes and modules are given them.
void PatchRunner::setUp() {
    const size_t blockSize = size_t(blockLength);
    for (size_t i = 0; i < patch.instances.size(); ++i) {
        const ModuleInstance& m = patch.instances[i];
        Instance& instance = *instances[i];
        const size_t pinCount = m.pins.pins.size();
        int32_t maxId = -1;
        for (const PinInfo& pin : m.pins.pins)
            maxId = std::max(maxId, pin.id);
        // A table from pin id to pin index, with -1 for ids not in use: ids 0, 1 and 5 give 0, 1,
        // -1, -1, -1, 2. Without pins maxId stays -1 and the table is empty. Ids index it
        // directly, so they must not be negative.
        instance.pinIndexOfId.assign(size_t(maxId + 1), -1);
        for (size_t p = 0; p < pinCount; ++p)
            instance.pinIndexOfId[size_t(m.pins.pins[p].id)] = int32_t(p);
        instance.buffers.assign(pinCount, nullptr);
        instance.targets.resize(pinCount);
        instance.traces.resize(pinCount);
        for (size_t p = 0; p < pinCount; ++p)
            if (m.pins.pins[p].kind == PinKind::Audio && m.pins.pins[p].output) {
                // The address kept is that of the inner vector's storage, which stays put when
                // ownBuffers grows.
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
        // A state of 0 would stay 0 through the shifts and xors of runSource and turn the noise
        // into a constant -amplitude, so seed 0 gets a nonzero start.
        state.noise = s.seed ? s.seed : 0x9E3779B9u;
        // Connections are not made yet, so only audio outputs have a buffer here. Where pitch or
        // level stays null, runSource uses a factor of 1.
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
        // Events address a pin by its id, while the patch's references hold its index, so the
        // target stores pin.id.
        const Target target{c.to.instance, pin.id, pin.kind};
        // A negative instance marks a connection from a source, whose index is then in c.source.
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

    // Both lists get the full room because sortByTime swaps them after each pass, so either may
    // end up holding the events. Reserved before the first events are queued below.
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
        // Queued first, so it stays ahead of the starting values, also at time 0: the sort keeps
        // events of equal time in the order they came.
        enqueue(int32_t(i), 0, gmpi::GraphStart, -1, nullptr, 0);
        for (size_t p = 0; p < m.pins.pins.size(); ++p) {
            const PinInfo& pin = m.pins.pins[p];
            // A buffer shows an audio input is already fed. Control inputs never have one, so for
            // them the connections are searched.
            if (pin.output || instance.buffers[p]) continue;
            const bool fed = std::any_of(
                patch.connections.begin(), patch.connections.end(), [&](const Connection& c) {
                    return c.to.instance == int32_t(i) && c.to.pin == int32_t(p);
                });
            if (fed) continue;
            // Text that is no number, an empty default or "false" among them, gives 0. A value set
            // in the patch then replaces the default, and if a pin is listed twice the last one
            // counts.
            double value = std::strtod(pin.defaultValue.c_str(), nullptr);
            if (pin.defaultValue == "true") value = 1;
            for (const auto& [index, v] : m.values)
                if (index == int32_t(p))
                    value = pin.kind == PinKind::Int    ? v.integer
                            : pin.kind == PinKind::Bool ? double(v.flag)
                                                        : v.number;
            if (pin.kind == PinKind::Audio) {
                // An unfed audio input gets a buffer of its own filled with the constant, and the
                // StreamStop at sample 0 tells the module that the signal holds still.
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
                // One trace per pin, however many probes read it: later probes find it and share
                // its samples. The instance owns it, and traced only points to it.
                if (!trace) {
                    trace = std::make_unique<ControlTrace>();
                    trace->kind = pin.kind;
                    trace->changes.reserve(4 * (blockSize + 1));
                    trace->samples.assign(blockSize, 0.0f);
                    traced.push_back(trace.get());
                }
                // Rendered every block, asleep or not.
                state.reads.push_back({trace->samples.data(), -1, false});
            } else {
                state.reads.push_back({instance.buffers[size_t(ref.pin)],
                                       patch.instances[size_t(ref.instance)].voice, false});
            }
        }
        // Sources come after the pins, whatever their order in the patch. sumSamples adds in list
        // order, and float sums depend on that order.
        for (int32_t source : p.sources)
            state.reads.push_back({sources[size_t(source)]->buffer.data(),
                                   patch.sources[size_t(source)].voice, false});
        // Room for every read, so that filling pins during the run allocates nothing.
        state.pins.reserve(state.reads.size());
        state.samples.assign(blockSize, 0.0f);
        probes.push_back(std::move(state));
    }

    voices.resize(size_t(patch.voiceCount));
    for (size_t v = 0; v < voices.size(); ++v) {
        // Assumed closed until a connection that crosses the voice's border is found below.
        voices[v].closed = true;
        voices[v].activity = patch.voiceActivity[v];
    }
    for (size_t i = 0; i < patch.instances.size(); ++i) {
        instances[i]->voice = patch.instances[i].voice;
        // GUI instances have no process call, so they are not listed and do not count towards the
        // voice being awake.
        if (patch.instances[i].voice >= 0 && instances[i]->plugin)
            voices[size_t(patch.instances[i].voice)].instances.push_back(int32_t(i));
    }
    for (size_t s = 0; s < patch.sources.size(); ++s)
        if (patch.sources[s].voice >= 0)
            voices[size_t(patch.sources[s].voice)].sources.push_back(int32_t(s));
    for (const Connection& c : patch.connections) {
        const int32_t from = c.from.instance < 0 ? patch.sources[size_t(c.source)].voice
                                                 : patch.instances[size_t(c.from.instance)].voice;
        const int32_t to = patch.instances[size_t(c.to.instance)].voice;
        // A connection from voice 0 to voice 1 opens both, one from voice 0 to a module of no
        // voice (-1) opens only voice 0, and one within a voice changes nothing.
        if (from != to)
            for (int32_t v : {from, to})
                if (v >= 0) voices[size_t(v)].closed = false;
        // A module with two such pins is listed twice and has keeps at 2. setSleeping moves
        // keepersAwake by keeps, so the count still reaches 0 when all keepers sleep.
        if (c.from.instance < 0 && patch.pin(c.to).hostConnect == "Voice/Active" && to >= 0) {
            voices[size_t(to)].keepers.push_back(c.to.instance);
            ++instances[size_t(c.to.instance)]->keeps;
        }
    }
    for (VoiceState& v : voices) {
        // Everything counts as awake at the start. setSleeping only adds or subtracts from here
        // on, so these must be taken once the lists are complete.
        v.instancesAwake = int32_t(v.instances.size());
        v.keepersAwake = int32_t(v.keepers.size());
    }
    // Room for the largest case, all nodes and all voices awake, so that listing them again
    // allocates nothing.
    walk.reserve(patch.order.size());
    wakeful.reserve(voices.size());
    listAwake();

    // Last, when the buffer addresses are final, with each module opened before it is given its
    // buffers. Control pins have a null buffer and are skipped.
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

// Can be const because the instance is reached through a pointer. With dormantFrom at 10 and
// blockIndex at 25 it adds 15 and moves the mark to 25, so asking again in the same block adds
// nothing. An index out of range throws std::out_of_range.
const InstanceStats& PatchRunner::stats(size_t instance) const {
    // The blocks its voice has slept whole so far counted in: the figures change, not what
    // the run does.
    Instance& counted = *instances.at(instance);
    if (counted.dormantFrom >= 0) {
        counted.stats.blocksAsleep += blockIndex - counted.dormantFrom;
        counted.dormantFrom = blockIndex;
    }
    return counted.stats;
}

// runInstance sets this when it passes the instance over. A module that asks for sleep during a
// block was still called in it, so it does not read as asleep yet.
bool PatchRunner::asleep(size_t instance) const {
    return instances.at(instance)->asleep;
}

const std::vector<int64_t>& PatchRunner::eventTimes(size_t instance) const {
    return instances.at(instance)->eventMarks;
}

// One line for each instance with a nonzero count, in patch order; empty when there is nothing to
// report.
std::vector<std::string> PatchRunner::problems() const {
    std::vector<std::string> result;
    for (size_t i = 0; i < instances.size(); ++i)
        if (instances[i]->badPositions)
            result.push_back(patch.instances[i].name + ": " +
                             std::to_string(instances[i]->badPositions) +
                             " reports at a position outside the block");
    return result;
}

} // namespace mphost
