// The patch reader's modules, connections, probes, GUI session and plot, and the order in
// which a run computes modules and sources.
#include "patch/patch_reader.h"

#include <algorithm>

namespace mphost::reading {
namespace {

// Words for the messages connect writes about pin kinds. The switch has no default, so a compiler
// that warns about unhandled enumerators points here when PinKind grows; the empty string after it
// serves a value outside the enumerators.
const char* kindName(PinKind kind) {
    switch (kind) {
    case PinKind::Audio:
        return "audio";
    case PinKind::Float:
        return "float";
    case PinKind::Int:
        return "int";
    case PinKind::Bool:
        return "bool";
    case PinKind::Text:
        return "text";
    }
    return "";
}

} // namespace

PatchReader::PatchReader(const json& document, const std::string& path,
                         const PinCatalogue& catalogue, const WavReader& readWav)
    : document(document), path(path), catalogue(catalogue), readWav(readWav) {
    patch.file = path;
}

// Sections are read in order of dependence, not in the order the file writes them: connections and
// probes look up names that modules, sources and voices register, and the plot refers to probes
// and the duration. The result is moved out of the member at the end, so a reader serves for one
// call.
Patch PatchReader::read() {
    const Place root{document, ""};
    if (!document.is_object()) fail(root, "a patch is a JSON object");
    allowOnly(root, {"sampleRate", "blockLength", "duration", "modules", "sources", "connections",
                     "probes", "voices", "session", "plot", "comment"});
    const Place rate = required(root, "sampleRate");
    // The range is tested in the positive and then negated, so a value that compares false with
    // everything is refused as well. 0.5 fails and 1 passes. The rate comes ahead of the duration
    // because patch.duration counts samples, and a time in seconds has no sample count until the
    // rate is known.
    if (!rate.value.is_number() ||
        !(rate.value.get<double>() >= 1 && rate.value.get<double>() <= highestRate))
        fail(rate, "the sample rate is a number above 0: from 1 to 768000 Hz");
    patch.sampleRate = float(rate.value.get<double>());
    patch.blockLength = int32_t(integer(required(root, "blockLength"), 1, 65536,
                                        "the block length is a whole number of samples "
                                        "from 1 to 65536"));
    const Place duration = required(root, "duration");
    patch.duration = time(duration);
    if (patch.duration <= 0) fail(duration, "the duration is longer than 0");

    const Scope global;
    if (root.has("modules")) readModules(root["modules"], global, globalInstances);
    // A global source's name is its full name.
    if (root.has("sources")) readSources(root["sources"], global, sourceNames);
    resolveModulations();
    // Voices come before the global connections and probes, so that these can name an instance
    // inside a voice by its full name, such as "adsr[3].Out".
    if (root.has("voices")) readVoices(root["voices"]);
    if (root.has("connections")) readConnections(root["connections"], global);
    if (root.has("probes")) readProbes(root["probes"], global);
    if (root.has("session")) readSession(root["session"]);
    if (root.has("plot")) readPlot(root["plot"]);
    // Both last steps need the complete list of connections: checkValues compares it with the
    // values that were set, and order sorts by it.
    checkValues();
    order(root);
    // patch is a member, so a plain return would copy it with all its samples and pin lists.
    return std::move(patch);
}

// Appends one instance per member of the object and registers its index twice: in names under the
// short key, for lookups within the scope, and in instanceNames under the full name with the voice
// suffix. A failure throws, so a half-read list never becomes a patch.
void PatchReader::readModules(const Place& modules, const Scope& scope,
                              std::map<std::string, int32_t>& names) {
    object(modules);
    for (const auto& item : modules.value.items()) {
        const Place m = object(modules[item.key()]);
        // pinRef splits a reference at the first dot, so a dot in a module name would make it
        // unreachable. Brackets are kept for the voice suffix: a global module called "adsr[3]"
        // would take the same entry in instanceNames as the adsr of voice 3.
        if (item.key().empty() || item.key().find_first_of(".[]") != std::string::npos)
            fail(m, "a module name is not empty and holds no \".\", \"[\" or \"]\"");
        allowOnly(m, {"library", "id", "values"});
        // Tested before the instance is added, so the 8192nd is accepted and the next one refused.
        if (int64_t(patch.instances.size()) >= mostInstances)
            fail(m, "more than 8192 module instances, voices included");
        ModuleInstance instance;
        instance.name = item.key() + suffix(scope);
        instance.library = text(required(m, "library"));
        // A name, so that a patch loads code only from the plugins folder.
        if (instance.library.find_first_of("/\\") != std::string::npos)
            fail(m["library"], "a library is named without a folder; it is found in the "
                               "plugins folder");
        instance.moduleId = text(required(m, "id"));
        instance.voice = scope.voice;
        // UnknownModuleId derives from std::runtime_error, so its handler has to stand first. The
        // order decides which member the message points at: the id when the library lacks it, the
        // library for every other failure.
        try {
            instance.pins = catalogue(instance.library, instance.moduleId);
        } catch (const UnknownModuleId& e) {
            fail(m["id"], e.what());
        } catch (const std::exception& e) {
            fail(m["library"], e.what());
        }
        spend(m, int64_t(instance.pins.pins.size()));
        // The size before push_back is the index the new instance will have. Both maps are filled
        // before the move, which leaves instance.name unspecified.
        names[item.key()] = int32_t(patch.instances.size());
        instanceNames[instance.name] = int32_t(patch.instances.size());
        patch.instances.push_back(std::move(instance));
        // Values are set only after the instance is stored, because setValue finds it by its index
        // in patch.instances.
        if (m.has("values")) {
            const Place values = object(m["values"]);
            for (const auto& v : values.value.items())
                setValue(int32_t(patch.instances.size() - 1), values[v.key()], v.key(), true);
        }
    }
}

// Resolves the pin name, converts the JSON value to the pin's kind and appends it to the
// instance's values. The place is remembered under the instance and pin index, so that checkValues
// can later point at the value if the pin turns out to be connected. With initial set, an output
// pin is refused.
void PatchReader::setValue(int32_t instance, const Place& place, const std::string& pinName,
                           bool initial) {
    const int32_t pin = pinIndex(instance, pinName, place);
    const ModuleInstance& m = patch.instances[size_t(instance)];
    const PinInfo& info = m.pins.pins[size_t(pin)];
    if (info.output && initial) fail(place, "\"" + pinName + "\" is an output");
    PinValue v = pinValue(info, m.moduleId, place);
    patch.instances[size_t(instance)].values.emplace_back(pin, std::move(v));
    valuePlaces.emplace(std::make_pair(instance, pin), place);
}

// An "instance.pin" reference in a scope.
PinRef PatchReader::pinRef(const Place& place, const Scope& scope) const {
    const std::string ref = text(place);
    // The first dot separates module from pin, so a pin name may hold dots itself: "adsr.Env.Out"
    // is the pin "Env.Out" of "adsr".
    const size_t dot = ref.find('.');
    if (dot == std::string::npos) fail(place, "\"" + ref + "\" is not of the form module.pin");
    const std::string name = ref.substr(0, dot);
    int32_t instance = -1;
    // The scope's own modules hide others of the same name: inside a voice, "adsr" is that voice's
    // instance even when a global "adsr" exists. A full name such as "adsr[3]" is never a local
    // key, so it falls through to instanceNames.
    if (scope.localInstances && scope.localInstances->count(name))
        instance = scope.localInstances->at(name);
    else if (instanceNames.count(name))
        instance = instanceNames.at(name);
    if (instance < 0) fail(place, "no module \"" + name + "\"");
    return {instance, pinIndex(instance, ref.substr(dot + 1), place)};
}

// Looks in the scope first and then among the global sources, as pinRef does for modules. An
// unknown name gives -1, and the callers word the error, since they know the place.
int32_t PatchReader::sourceIndex(const std::string& name, const Scope& scope) const {
    if (scope.localSources && scope.localSources->count(name)) return scope.localSources->at(name);
    return sourceNames.count(name) ? sourceNames.at(name) : -1;
}

void PatchReader::readConnections(const Place& connections, const Scope& scope) {
    if (!connections.value.is_array()) fail(connections, "expected an array of connections");
    for (size_t i = 0; i < connections.value.size(); ++i) {
        const Place c = object(connections[i]);
        allowOnly(c, {"from", "to"});
        const Place from = required(c, "from");
        const PinRef to = pinRef(required(c, "to"), scope);
        const std::string fromText = text(from);
        // The dot alone tells the two forms apart: "lfo" is looked up as a source, "osc.Out" as a
        // module's pin.
        if (fromText.find('.') == std::string::npos) {
            const int32_t source = sourceIndex(fromText, scope);
            if (source < 0) fail(from, "no source \"" + fromText + "\"");
            connect(c, {-1, -1}, source, to);
        } else {
            const PinRef out = pinRef(from, scope);
            if (!patch.pin(out).output)
                fail(from, "\"" + patch.pinName(out) + "\" is an input, not an output");
            connect(c, out, -1, to);
        }
    }
}

// Checks one connection and appends it. Exactly one of from and source is set: a source index
// comes with from.instance -1, a module output with source -1. The checks on the input come first,
// since they hold for both.
void PatchReader::connect(const Place& place, PinRef from, int32_t source, PinRef to) {
    const PinInfo& in = patch.pin(to);
    const std::string toName = patch.pinName(to);
    if (in.output) fail(place, "\"" + toName + "\" is an output; a connection ends at an input");
    if (in.kind == PinKind::Text || patch.instances[size_t(to.instance)].pins.gui)
        fail(place, "\"" + toName + "\" is a GUI pin, which takes no connection");
    // insert reports false when the pair is already in the set, so an input takes one connection
    // at most. An output has no such limit and may feed many inputs.
    if (!connectedInputs.insert({to.instance, to.pin}).second)
        fail(place, "\"" + toName + "\" already has a connection");
    spend(place, 1);
    if (source >= 0) {
        const Source& s = patch.sources[size_t(source)];
        // Float, int and bool pins accept a source only when every stretch is flat. A source
        // stepping from 0 to 1 passes; one with a ramp from 0 to 1 has from 0 and to 1 in that
        // stretch and is refused, as are the oscillators, noise and WAV sources.
        const bool constantSteps = s.kind == Source::Piecewise &&
                                   std::all_of(s.stretches.begin(), s.stretches.end(),
                                               [](const Stretch& st) { return st.from == st.to; });
        if (in.kind != PinKind::Audio && !constantSteps)
            fail(place, "source \"" + s.name + "\" varies from sample to sample; the " +
                            kindName(in.kind) + " pin \"" + toName +
                            "\" takes only constants and steps");
        // A source feeding many voices' pins of one module is looked at once.
        const ModuleInstance& m = patch.instances[size_t(to.instance)];
        // Each level is put through pinValue for its checks against the pin, and the converted
        // value is dropped. The key holds the module class rather than the instance, so one gate
        // source feeding the same pin of eight voices has its levels checked once, not eight
        // times. The kind is tested first, so other sources add no key.
        if (s.kind == Source::Piecewise &&
            checkedLevels.insert({source, m.library, m.moduleId, to.pin}).second)
            forEachLevel(sourcePlaces[size_t(source)], s.voice,
                         [&](const Place& level) { pinValue(in, m.moduleId, level); });
    } else {
        const PinInfo& out = patch.pin(from);
        if (patch.instances[size_t(from.instance)].pins.gui)
            fail(place, "\"" + patch.pinName(from) +
                            "\" is a GUI pin, which takes no "
                            "connection");
        // Kinds must match exactly; nothing is converted, so a float output cannot feed an audio
        // input. As text inputs were refused above, this also rules out text outputs.
        if (out.kind != in.kind)
            fail(place, "the " + std::string(kindName(out.kind)) + " output \"" +
                            patch.pinName(from) + "\" cannot feed the " + kindName(in.kind) +
                            " input \"" + toName + "\"");
    }
    patch.connections.push_back({from, source, to});
}

void PatchReader::readProbes(const Place& probes, const Scope& scope) {
    object(probes);
    for (const auto& item : probes.value.items()) {
        const Place p = probes[item.key()];
        // The kind stays empty here, which leaves the plot to guess; readPlot fills it in when the
        // patch names one.
        Probe probe{item.key(), {}, {}, {}};
        if (p.value.is_array()) {
            for (size_t i = 0; i < p.value.size(); ++i)
                probeRead(probe, p[i], scope);
            if (p.value.empty()) fail(p, "a probe reads at least one pin or source");
        } else {
            probeRead(probe, p, scope);
        }
        addProbe(p, std::move(probe));
    }
}

// A pin "module.pin", or a source by its name.
void PatchReader::probeRead(Probe& probe, const Place& place, const Scope& scope) {
    spend(place, 1);
    const std::string ref = text(place);
    if (ref.find('.') != std::string::npos) {
        probe.pins.push_back(pinRef(place, scope));
        return;
    }
    const int32_t source = sourceIndex(ref, scope);
    if (source < 0) fail(place, "no source \"" + ref + "\"");
    probe.sources.push_back(source);
}

void PatchReader::addProbe(const Place& place, Probe probe) {
    // The cast matters where char is signed: the bytes of a non-ASCII UTF-8 letter, such as 0xC3,
    // would be negative, compare below 0x20 and be taken for control characters.
    const bool control =
        std::any_of(probe.name.begin(), probe.name.end(), [](char c) { return uint8_t(c) < 0x20; });
    if (probe.name.empty() || probe.name.find_first_of("/\\:*?\"<>|") != std::string::npos ||
        probe.name[0] == '.' || control)
        fail(place, "a probe name is a file name: not empty, without / \\ : * ? \" < > |");
    // A JSON object yields each key once, so the comparison matters for probes added from
    // different sections, whose names would otherwise stand for the same file.
    for (const Probe& other : patch.probes)
        if (other.name == probe.name) fail(place, "a second probe \"" + probe.name + "\"");
    // Inputs are as good as outputs here; only text pins and the pins of GUI classes are refused.
    for (const PinRef& ref : probe.pins) {
        const PinInfo& pin = patch.pin(ref);
        if (pin.kind == PinKind::Text || patch.instances[size_t(ref.instance)].pins.gui)
            fail(place, "\"" + patch.pinName(ref) +
                            "\" is a GUI pin; probes read audio-side "
                            "pins");
    }
    patch.probes.push_back(std::move(probe));
}

void PatchReader::readSession(const Place& session) {
    object(session);
    allowOnly(session, {"module", "actions"});
    const Place module = required(session, "module");
    const std::string name = text(module);
    // Only the global modules are searched, so a session cannot be tied to an instance inside a
    // voice.
    if (!globalInstances.count(name)) fail(module, "no module \"" + name + "\"");
    const int32_t instance = globalInstances.at(name);
    if (!patch.instances[size_t(instance)].pins.gui)
        fail(module, "\"" + name + "\" has no GUI side");
    const Place actions = required(session, "actions");
    if (!actions.value.is_array()) fail(actions, "expected an array of actions");
    for (size_t i = 0; i < actions.value.size(); ++i) {
        const Place a = object(actions[i]);
        allowOnly(a, {"set", "announce"});
        spend(a, 1);
        GuiAction action;
        action.instance = instance;
        if (a.has("set")) {
            const Place set = object(a["set"]);
            spend(set, int64_t(set.value.size()));
            for (const auto& item : set.value.items()) {
                const int32_t pin = pinIndex(instance, item.key(), set[item.key()]);
                const ModuleInstance& m = patch.instances[size_t(instance)];
                const PinInfo& info = m.pins.pins[size_t(pin)];
                action.values.emplace_back(pin, pinValue(info, m.moduleId, set[item.key()]));
                // Builds the text for the session table in step with the values. Setting Attack to
                // 0.5 and then announcing it gives "Attack = 0.5, announce Attack". dump writes
                // the value as JSON, so a string keeps its quotes.
                action.description += (action.description.empty() ? "" : ", ") + item.key() +
                                      " = " + item.value().dump();
            }
        }
        if (a.has("announce")) {
            action.announce = pinIndex(instance, text(a["announce"]), a["announce"]);
            action.description += (action.description.empty() ? "" : ", ") +
                                  std::string("announce ") + text(a["announce"]);
        }
        if (!a.has("set") && !a.has("announce")) fail(a, "an action sets or announces");
        patch.session.push_back(std::move(action));
    }
}

void PatchReader::readPlot(const Place& plot) {
    object(plot);
    allowOnly(plot, {"zoom", "stack", "kinds"});
    if (plot.has("stack")) patch.stackTraces = flag(plot["stack"]);
    if (plot.has("kinds")) {
        const Place kinds = object(plot["kinds"]);
        for (const auto& item : kinds.value.items()) {
            const Place kind = kinds[item.key()];
            auto probe = std::find_if(patch.probes.begin(), patch.probes.end(),
                                      [&](const Probe& p) { return p.name == item.key(); });
            if (probe == patch.probes.end()) fail(kind, "no probe \"" + item.key() + "\"");
            if (!kind.value.is_string() ||
                (kind.value != "audio" && kind.value != "gate" && kind.value != "control"))
                fail(kind, "a probe's kind is \"audio\", \"gate\" or \"control\"");
            probe->kind = kind.value.get<std::string>();
        }
    }
    // Without a zoom, zoomFrom and zoomTo keep their -1.
    if (!plot.has("zoom")) return;
    const Place zoom = plot["zoom"];
    if (!zoom.value.is_array() || zoom.value.size() != 2) fail(zoom, "a zoom is [from, to]");
    patch.zoomFrom = time(zoom[0]);
    patch.zoomTo = time(zoom[1]);
    // Only the start is held within the duration; the end may lie beyond it. With a duration of
    // 44100 samples, a start at 44099 passes and one at 44100 is refused.
    if (patch.zoomFrom >= patch.duration) fail(zoom[0], "a zoom starts within the duration");
    if (patch.zoomTo <= patch.zoomFrom) fail(zoom[1], "a zoom ends after it starts");
}

// Values set on connected inputs would be overwritten at once: refused.
void PatchReader::checkValues() const {
    // Runs once everything is read, so it makes no difference whether the value or the connection
    // came first. The error points at the value, not at the connection.
    for (const Connection& c : patch.connections) {
        const auto found = valuePlaces.find({c.to.instance, c.to.pin});
        if (found != valuePlaces.end())
            fail(found->second,
                 "\"" + patch.pinName(c.to) + "\" has a connection, which gives its value");
    }
}

// Modules and sources in an order that computes every output before the inputs it feeds.
void PatchReader::order(const Place& root) {
    // Sources and instances share one numbering, sources first: with 2 sources, instance 1 is node
    // 3. waiting counts the incoming edges of a node, not its distinct feeders, so two connections
    // between the same modules are counted twice here and taken off twice below.
    const size_t sourceCount = patch.sources.size();
    const size_t n = sourceCount + patch.instances.size();
    std::vector<std::vector<size_t>> feeds(n);
    std::vector<int> waiting(n, 0);
    auto node = [&](int32_t instance) { return sourceCount + size_t(instance); };
    for (const Connection& c : patch.connections) {
        const size_t from = c.from.instance < 0 ? size_t(c.source) : node(c.from.instance);
        feeds[from].push_back(node(c.to.instance));
        ++waiting[node(c.to.instance)];
    }
    // Pitch and level make a source depend on a module, so these edges run from the module to the
    // source. An unused one has instance -1 and adds nothing.
    for (size_t s = 0; s < sourceCount; ++s)
        for (const PinRef& ref : {patch.sources[s].pitch, patch.sources[s].level})
            if (ref.instance >= 0) {
                feeds[node(ref.instance)].push_back(s);
                ++waiting[s];
            }
    // First in, first out: the sources that need no module come first.
    std::vector<size_t> ready;
    for (size_t i = 0; i < n; ++i)
        if (waiting[i] == 0) ready.push_back(i);
    std::vector<bool> done(n, false);
    // ready is queue and history in one: head moves on while the loop appends. Indexing is needed
    // because push_back may reallocate and invalidate iterators. For source 0 feeding module A,
    // which feeds B, waiting starts as 0, 1, 1; taking the source releases A, and taking A
    // releases B.
    for (size_t head = 0; head < ready.size(); ++head) {
        const size_t i = ready[head];
        done[i] = true;
        patch.order.push_back({i < sourceCount, int32_t(i < sourceCount ? i : i - sourceCount)});
        for (size_t next : feeds[i])
            if (--waiting[next] == 0) ready.push_back(next);
    }
    // A node on a cycle waits for itself and never reaches 0, so a short order means a cycle.
    if (patch.order.size() == n) return;
    std::string names;
    // Collects the modules that never became ready: those on a cycle and those downstream of one.
    // Sources can be left out, because only modules feed them, so each cycle passes through a
    // module.
    for (size_t i = sourceCount; i < n; ++i)
        if (!done[i]) names += (names.empty() ? "" : ", ") + patch.instances[i - sourceCount].name;
    // A cycle can also arise without a global connections section, through connections in voices
    // or through pitch and level; the error then points at the whole document.
    fail(root.has("connections") ? root["connections"] : root,
         "the connections form a cycle through " + names);
}

} // namespace mphost::reading
