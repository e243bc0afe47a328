// The patch reader's voice template: each voice's modules, sources and connections, and the
// gate and activity its notes give it.
#include "patch/patch_reader.h"

#include <algorithm>
#include <tuple>

namespace mphost::reading {

void PatchReader::readVoices(const Place& voices) {
    object(voices);
    allowOnly(voices, {"count", "release", "modules", "sources", "connections", "probes", "notes"});
    patch.voiceCount = int32_t(integer(required(voices, "count"), 1, 256,
                                       "a voice count is a whole number from 1 to 256"));
    const int64_t release = voices.has("release") ? time(voices["release"]) : 0;
    const auto notes = readNotes(required(voices, "notes"), release);

    std::vector<std::map<std::string, int32_t>> instances(size_t(patch.voiceCount));
    std::vector<std::map<std::string, int32_t>> sources(size_t(patch.voiceCount));
    for (int32_t v = 0; v < patch.voiceCount; ++v) {
        const Scope scope{v, &instances[size_t(v)], &sources[size_t(v)]};
        // The voice's own signals, from its notes.
        auto add = [&](Source source, const char* name) {
            source.name = name + suffix(scope);
            source.voice = v;
            sources[size_t(v)][name] = int32_t(patch.sources.size());
            addSource(std::move(source), voices);
        };
        add(notes[size_t(v)].first, "gate");
        patch.voiceActivity.push_back(int32_t(patch.sources.size()));
        add(notes[size_t(v)].second, "active");
        if (voices.has("modules")) readModules(voices["modules"], scope, instances[size_t(v)]);
        if (voices.has("sources")) readSources(voices["sources"], scope, sources[size_t(v)]);
        resolveModulations();
        // What the host feeds a voice by itself.
        for (const auto& [name, index] : instances[size_t(v)]) {
            const ModuleInstance& m = patch.instances[size_t(index)];
            for (size_t p = 0; p < m.pins.pins.size(); ++p)
                if (m.pins.pins[p].hostConnect == "Voice/Active" && !m.pins.pins[p].output)
                    connect(voices, {-1, -1}, sources[size_t(v)]["active"], {index, int32_t(p)});
        }
        if (voices.has("connections")) readConnections(voices["connections"], scope);
    }
    if (voices.has("probes")) {
        const Place probes = object(voices["probes"]);
        for (const auto& item : probes.value.items()) {
            Probe probe{item.key(), {}, {}, {}};
            for (int32_t v = 0; v < patch.voiceCount; ++v) {
                const Scope scope{v, &instances[size_t(v)], &sources[size_t(v)]};
                probeRead(probe, probes[item.key()], scope);
            }
            addProbe(probes[item.key()], std::move(probe));
        }
    }
}

// Each voice's note gate and its activity: active from a note's start until release
// after its end.
std::vector<std::pair<Source, Source>> PatchReader::readNotes(const Place& notes, int64_t release) {
    if (!notes.value.is_array()) fail(notes, "expected an array of notes");
    // Each voice's two signals, each a stretch to begin with and two per note.
    spend(notes, 4 * int64_t(notes.value.size()) + 2 * patch.voiceCount);
    // By voice, the notes in time order, each with its index in the list.
    std::vector<std::vector<std::tuple<int64_t, int64_t, size_t>>> byVoice(
        size_t(patch.voiceCount));
    for (size_t i = 0; i < notes.value.size(); ++i) {
        const Place note = object(notes[i]);
        allowOnly(note, {"voice", "on", "off"});
        const int64_t voice =
            integer(required(note, "voice"), 0, patch.voiceCount - 1,
                    "a voice is a whole number from 0 to " + std::to_string(patch.voiceCount - 1));
        const int64_t on = time(required(note, "on")), off = time(required(note, "off"));
        if (off <= on) fail(note["off"], "a note ends after it starts");
        byVoice[size_t(voice)].emplace_back(on, off, i);
    }
    std::vector<std::pair<Source, Source>> result;
    for (auto& list : byVoice) {
        std::sort(list.begin(), list.end());
        for (size_t k = 1; k < list.size(); ++k)
            if (std::get<0>(list[k]) < std::get<1>(list[k - 1]))
                fail(notes[std::max(std::get<2>(list[k]), std::get<2>(list[k - 1]))],
                     "the note overlaps another one of its voice");
        Source gate, active;
        gate.stretches.push_back({0, 0, 0, 0});
        active.stretches.push_back({0, 0, 0, 0});
        for (const auto& [on, off, index] : list) {
            gate.stretches.push_back({on, 1, 1, 0});
            gate.stretches.push_back({off, 0, 0, 0});
            // A note starting within the release of the one before keeps the voice active.
            if (active.stretches.back().start >= on)
                active.stretches.pop_back();
            else
                active.stretches.push_back({on, 1, 1, 0});
            active.stretches.push_back({off + release, 0, 0, 0});
        }
        finishStretches(gate, notes);
        finishStretches(active, notes);
        result.emplace_back(std::move(gate), std::move(active));
    }
    return result;
}

} // namespace mphost::reading
