// Each module object: its reference count, identity, independence, and its pins against the
// description.
#include "gui_interface.h"
#include "validate/catalogue.h"
#include "validate/guarded_run.h"

#include <cstring>
#include <functional>
#include <set>

namespace mphost::validate {
namespace {

// One of the two kinds of object a plugin can have. iid is the interface such an object must
// answer for, and otherIid belongs to the opposite kind and must be refused. Both are references,
// so the identifiers they name must outlive the entry.
struct Side {
    int32_t subType;
    const gmpi::MpGuid& iid;
    const gmpi::MpGuid& otherIid;
    const char* name;
};
// The order counts: the two checks for hosts without a service pick the audio entry as sides[0]
// and the GUI entry as sides[1].
const Side sides[] = {
    {gmpi::SubTypeAudio, gmpi::MP_IID_PLUGIN, gmpi::MP_IID_USER_INTERFACE, "audio"},
    {gmpi::SubTypeGui, gmpi::MP_IID_USER_INTERFACE, gmpi::MP_IID_PLUGIN, "GUI"},
};

bool has(const PluginDescription& plugin, const Side& side) {
    return side.subType == gmpi::SubTypeAudio ? plugin.hasAudio : plugin.hasGui;
}

// Runs body for every object the description declares, created on a fresh host object.
void forEachObject(Subject& subject,
                   const std::function<void(gmpi::IMpUnknown&, HostObject&, const Side&,
                                            const std::string& name)>& body) {
    // The body receives the object with the one reference from its creation and has to release it,
    // since nothing here does so afterwards.
    for (const PluginDescription& plugin : subject.plugins())
        for (const Side& side : sides) {
            if (!has(plugin, side)) continue;
            const std::string name =
                "the " + std::string(side.name) + " object of \"" + plugin.id + "\"";
            // A new host for each object keeps outstandingReferences and the recorded calls free
            // of what other objects did. It is declared before the object and lives until the body
            // has returned.
            HostObject host;
            auto* object = subject.create<gmpi::IMpUnknown>(plugin.id, side.subType, host);
            require(object, name + " is not created");
            body(*object, host, side, name);
        }
}

// The count can only be read from what addRef and release return. An addRef that gives 2 shows
// that the object started at 1, and the release after it must lead back to 1.
void countsReferences(Subject& subject, const Settings&) {
    forEachObject(subject, [](gmpi::IMpUnknown& object, HostObject& host, const Side& side,
                              const std::string& name) {
        require(object.addRef() == 2, name + ": the count after createInstance is not 1");
        require(object.release() == 1, name + ": release does not count down to 1");
        // Opening the audio object first means that its destruction also has to give back whatever
        // open took from the host. The cast holds only because subType says that this is the audio
        // object.
        if (side.subType == gmpi::SubTypeAudio) static_cast<gmpi::IMpPlugin&>(object).open();
        // After this call the object may no longer be touched, so the test that follows asks only
        // the host.
        const int32_t last = object.release();
        require(last == 0, name + ": the last release returns " + std::to_string(last));
        // The GUI base may keep its host reference; an audio object gives its back.
        require(side.subType != gmpi::SubTypeAudio || host.outstandingReferences() == 0,
                name + ": destroyed, it keeps " + std::to_string(host.outstandingReferences()) +
                    " reference(s) to the host object");
    });
}

// Follows one running count through the whole body: 1 from creation, 3 after the two successful
// queries, unchanged by the refused ones, and 4 after the final addRef.
void answersForItself(Subject& subject, const Settings&) {
    forEachObject(subject, [](gmpi::IMpUnknown& object, HostObject&, const Side& side,
                              const std::string& name) {
        // Both pointers start from garbage, so an object that returns Ok without storing an answer
        // fails the comparison with its own address.
        void* asUnknown = garbage;
        void* asItself = garbage;
        require(object.queryInterface(gmpi::MP_IID_UNKNOWN, &asUnknown) == gmpi::Ok &&
                    object.queryInterface(side.iid, &asItself) == gmpi::Ok,
                name + ": refuses IMpUnknown or its own interface");
        require(asUnknown == &object && asItself == &object,
                name + ": answers with another pointer than the one created");
        // Creation and two queries make 3 references, so addRef must return 4 and release 3. A
        // query that forgot to add its reference would give 3 and 2 here.
        require(object.addRef() == 4 && object.release() == 3,
                name + ": queryInterface does not add one reference each");
        // Besides two real identifiers of other interfaces, the list gets one near miss for each
        // byte of the object's own. An object that compares only part of the identifier would
        // accept the near miss whose changed byte it ignores.
        std::vector<gmpi::MpGuid> refused = {side.otherIid, gmpi::MP_IID_FACTORY};
        for (size_t i = 0; i < sizeof(gmpi::MpGuid); ++i) {
            // A copy is changed, because side.iid refers to the shared constant that the other
            // checks also use.
            gmpi::MpGuid changed = side.iid;
            reinterpret_cast<uint8_t*>(&changed)[i] ^= 0x01;
            refused.push_back(changed);
        }
        for (const gmpi::MpGuid& iid : refused) {
            // Starts from garbage again for each identifier, so a null afterwards was written by
            // the object and is not left over from here.
            void* result = garbage;
            const int32_t code = object.queryInterface(iid, &result);
            require(code == gmpi::Unsupported && result == nullptr,
                    name + ": an identifier it lacks gives " + std::to_string(code) +
                        " instead of Unsupported and null");
        }
        // The count stood at 3 before the refused queries. This addRef makes it 4, and the loop
        // below gives that reference back together with the others.
        require(object.addRef() == 4, name + ": a refused identifier changes the count");
        // Four releases match the reference from creation, the two from the queries and the one
        // just added, so the last of them destroys the object.
        for (int32_t count = 4; count > 0; --count)
            object.release();
    });
}

// Creates each object of one side on a host object that lacks that side's service interface.
void refusesAHostWithoutItsService(Subject& subject, const Side& side) {
    // Tells a library with no object of this side, which is skipped, from one whose objects all
    // behaved.
    bool any = false;
    for (const PluginDescription& plugin : subject.plugins()) {
        if (!has(plugin, side)) continue;
        any = true;
        // Only the service of the side under test is withdrawn. The conditional below yields the
        // chosen field itself, so the assignment reaches that field and the other keeps its
        // default.
        HostSettings settings;
        (side.subType == gmpi::SubTypeAudio ? settings.offerAudioHost : settings.offerGuiHost) =
            false;
        HostObject host(settings);
        void* result = garbage;
        // Goes straight to the factory because the check needs both the code and the pointer of a
        // creation that is meant to fail.
        const int32_t code = subject.factory()->createInstance(
            toUtf16(plugin.id).c_str(), side.subType, host.unknown(), &result);
        require(code == gmpi::Failed && result == nullptr,
                "the " + std::string(side.name) + " object of \"" + plugin.id +
                    "\" on a host without its service interface gives " + std::to_string(code) +
                    " instead of Failed and null");
        // To find out that the service is missing, an object has to query the host, and it may
        // take references on the way. A failed creation has to return them all, as there is no
        // object left to do it later.
        require(host.outstandingReferences() == 0,
                "the " + std::string(side.name) + " object of \"" + plugin.id +
                    "\" keeps a reference to a host object it refused");
    }
    if (!any) throw CheckSkipped("the library describes no " + std::string(side.name) + " object");
}

void refusesAGuiHostWithoutItsService(Subject& subject, const Settings&) {
    refusesAHostWithoutItsService(subject, sides[1]);
}

void refusesAnAudioHostWithoutItsService(Subject& subject, const Settings&) {
    refusesAHostWithoutItsService(subject, sides[0]);
}

// Shared state between instances shows up through the order of the runs. Within a block other runs
// after alone and before beside, so anything it changes in common state reaches beside in that
// block but alone only in the next, and the two outputs part.
void independentInstances(Subject& subject, const Settings& settings) {
    for (const PluginDescription* plugin : subject.audioPlugins()) {
        HostSettings host;
        host.blockLength = 64;
        // alone runs by itself; beside runs the same blocks while other gets different ones.
        GuardedModule alone(subject, *plugin, host);
        GuardedModule beside(subject, *plugin, host);
        GuardedModule other(subject, *plugin, host);
        BlockSource source(*plugin, Stimulus::Tame, settings.seed, host.blockLength);
        // The disturbing instance gets another kind of stimulus and another seed, so that its
        // state moves away from that of the compared pair.
        BlockSource otherSource(*plugin, Stimulus::Wild, settings.seed + 1, host.blockLength);
        for (int64_t n = 0; n < 400; ++n) {
            // The same block goes to alone and beside, and source is not advanced again until they
            // have been compared. The blocks for other come from a source of their own.
            const Block& block = source.next();
            alone.run(block, false);
            other.run(otherSource.next(), false);
            beside.run(block, false);
            // Only block.count samples are compared, and an empty text means that no difference
            // was found.
            const std::string found = firstDifference(alone, beside, block.count);
            require(found.empty(), "\"" + plugin->id + "\", block " + std::to_string(n) +
                                       ": beside another instance, " + found);
        }
    }
}

// Looks only at the result of open and at whether processing can go on after it. That a second
// open leaves the output unchanged is compared in the processing checks.
void opensAgain(Subject& subject, const Settings& settings) {
    for (const PluginDescription* plugin : subject.audioPlugins())
        for (int32_t blockLength : {1, 17, 64, 1000})
            for (Stimulus stimulus : {Stimulus::Tame, Stimulus::Wild}) {
                HostSettings host;
                host.blockLength = blockLength;
                GuardedModule module(subject, *plugin, host); // opened once
                // The constructor has already opened the module, so this is the second call, made
                // before the first block.
                const int32_t again = module.plugin().open();
                require(again == gmpi::Ok,
                        "\"" + plugin->id + "\": open again gives " + std::to_string(again));
                // Adding the block length gives each length its own sequence: with seed 5, length
                // 17 uses 22 and length 64 uses 69.
                BlockSource source(*plugin, stimulus, settings.seed + uint64_t(blockLength),
                                   blockLength);
                for (int64_t n = 0; n < 400; ++n) {
                    // True for n = 10, 21, 32 and so on up to 395, so open is called 36 more
                    // times, each time between two blocks of a module that is already processing.
                    if (n % 11 == 10)
                        require(module.plugin().open() == gmpi::Ok,
                                "\"" + plugin->id + "\": open while processing fails");
                    module.run(source.next(), false);
                }
            }
}

// Pin ids to try: every declared one and its neighbours, and a few far away.
std::set<int32_t> idsAround(const std::vector<PinDescription>& pins) {
    // The set merges overlapping neighbourhoods. Pins 0 and 1 give -2 to 3, together with 1000 and
    // 0x7FFFFFFF, and each id is tried once. The neighbours catch a module that has a pin just
    // past the declared ones or in a gap between them.
    std::set<int32_t> ids = {-1, 1000, 0x7FFFFFFF};
    for (const PinDescription& pin : pins)
        for (int32_t d = -2; d <= 2; ++d)
            ids.insert(pin.id + d);
    return ids;
}

// Tries declared and undeclared ids alike, so a pin too many in the description is found as well
// as one too few. What is wrong is kept as text at first, and require throws only after the object
// has been released.
void matchesItsDescription(Subject& subject, const Settings&) {
    for (const PluginDescription& plugin : subject.plugins()) {
        const std::string name = "\"" + plugin.id + "\"";
        if (plugin.hasAudio) {
            HostObject host;
            auto* module = subject.create<gmpi::IMpPlugin>(plugin.id, gmpi::SubTypeAudio, host);
            require(module, name + " is not created");
            std::map<int32_t, const PinDescription*> declared;
            for (const PinDescription& pin : plugin.audioPins)
                declared[pin.id] = &pin;
            // Room to spare: writes beyond a block are another check's business.
            std::vector<float> buffer(size_t(host.settings.blockLength) * 2, 0.0f);
            std::string wrong;
            for (int32_t id : idsAround(plugin.audioPins)) {
                // All pins share one buffer, inputs and outputs alike, which is enough because no
                // sample is looked at here.
                const int32_t code = module->assignBuffer(id, buffer.data());
                if (declared.count(id) && code != gmpi::Ok)
                    wrong = "declares pin " + std::to_string(id) + ", which the module refuses";
                else if (!declared.count(id) && code == gmpi::Ok)
                    wrong = "omits pin " + std::to_string(id) + ", which the module takes";
                if (!wrong.empty()) break;
            }
            // At graph start every output tells the host its state, as its kind does.
            gmpi::HostEvent start{0, gmpi::GraphStart, -1, 0, {}, nullptr, nullptr};
            // If the loop stopped early, some pins have no buffer yet, so the module is processed
            // only when every declared pin was accepted. The open has to come before process.
            if (wrong.empty()) {
                module->open();
                module->process(host.settings.blockLength, &start);
            }
            std::set<int32_t> published;
            for (const HostCall& call : host.calls) {
                if (call.kind != HostCall::SendPinValue && call.kind != HostCall::SendPinStreaming)
                    continue;
                const auto found = declared.find(call.pinId);
                const std::string pin = "pin " + std::to_string(call.pinId);
                // A report for a declared input is as wrong as one for an unknown id, since only
                // outputs may report to the host.
                if (found == declared.end() || isInput(*found->second)) {
                    wrong = "reports " + pin + ", which it does not declare as an output";
                    break;
                }
                const PinDescription& d = *found->second;
                const bool streams = call.kind == HostCall::SendPinStreaming;
                // Used for pins that are not audio: a bool takes 1 byte and any other type 4.
                const size_t size = d.datatype == "bool" ? 1 : 4;
                // Streaming reports must come from audio pins and values from the others, and the
                // size counts only for values. A bool pin that sends 4 bytes is reported as "4
                // bytes, which it declares as bool".
                if (streams != isAudio(d) || (!streams && call.bytes.size() != size)) {
                    wrong =
                        "reports " + pin + " as " +
                        (streams ? "an audio pin" : std::to_string(call.bytes.size()) + " bytes") +
                        ", which it declares as " + (isAudio(d) ? "audio" : d.datatype);
                    break;
                }
                published.insert(call.pinId);
            }
            // The test of wrong keeps an earlier finding, and when process was not run it prevents
            // every output from being called unannounced. Otherwise the missing output with the
            // lowest id is named.
            for (const auto& [id, pin] : declared)
                if (wrong.empty() && !isInput(*pin) && !published.count(id))
                    wrong = "declares output " + std::to_string(id) +
                            ", which is not announced at graph start";
            // Released before require can throw, because unwinding destroys the buffer and the
            // host that the module still points to.
            module->release();
            require(wrong.empty(), name + " " + wrong);
        }
        if (plugin.hasGui) {
            HostObject host;
            auto* gui = subject.create<gmpi::IMpUserInterface>(plugin.id, gmpi::SubTypeGui, host);
            require(gui, name + "'s GUI object is not created");
            // A set of ids is enough, as the GUI side is checked only for which pins exist and not
            // for direction or kind.
            std::set<int32_t> declared;
            for (const PinDescription& pin : plugin.guiPins)
                declared.insert(pin.id);
            // Four zero bytes go to every pin whatever its type. This relies on the rule of the
            // gui.pins check that a declared pin takes a value of any size, so a refusal here
            // speaks about the id.
            const int32_t zero[4] = {};
            std::string wrong;
            for (int32_t id : idsAround(plugin.guiPins)) {
                const int32_t code = gui->setPinValue(id, 0, 4, zero);
                if (declared.count(id) && code != gmpi::Ok)
                    wrong = "declares GUI pin " + std::to_string(id) + ", which the module refuses";
                else if (!declared.count(id) && code == gmpi::Ok)
                    wrong = "omits GUI pin " + std::to_string(id) + ", which the module takes";
                if (!wrong.empty()) break;
            }
            gui->release();
            require(wrong.empty(), name + " " + wrong);
        }
    }
}

} // namespace

// The two checks for hosts without a service run the same code but differ in basis: the GUI one is
// Contract, the audio one Policy.
std::vector<Check> moduleChecks() {
    return {
        {"module.count",
         "a new object has one reference, the last release destroys it, and its destruction "
         "gives back every host reference it took",
         Basis::Contract, countsReferences},
        {"module.identity",
         "an object answers IMpUnknown and its own interface with itself, adding a reference, "
         "and refuses others with Unsupported and null",
         Basis::Contract, answersForItself},
        {"module.no-gui-host",
         "a GUI object created on a host object without IMpGuiHost gives Failed and null (the "
         "exception from MpGuiBase's construction) and keeps no reference to it",
         Basis::Contract, refusesAGuiHostWithoutItsService},
        {"module.no-audio-host",
         "an audio object created on a host object without IMpAudioHost gives Failed and null "
         "and keeps no reference to it, as this project's modules do",
         Basis::Policy, refusesAnAudioHostWithoutItsService},
        {"module.independent", "two instances of a module do not affect each other",
         Basis::Contract, independentInstances},
        {"module.open-twice", "open may be called again, also between blocks, and returns Ok",
         Basis::Contract, opensAgain},
        {"description.pins",
         "the description declares exactly the pins the module takes, with their directions and "
         "kinds",
         Basis::Contract, matchesItsDescription},
    };
}

} // namespace mphost::validate
