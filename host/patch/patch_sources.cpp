// The patch reader's sources: constants, steps, ramps, gates and triggers (all piecewise),
// oscillators, noise and WAV files.
#include "patch/patch_reader.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace mphost::reading {

// Works for the whole patch or for one voice. The voice template comes through here once per
// voice, so a template source "env" becomes a separate source for each, stored as "env[3]" for
// voice 3, while names keeps the plain "env" that lookups within the scope use.
void PatchReader::readSources(const Place& sources, const Scope& scope,
                              std::map<std::string, int32_t>& names) {
    object(sources);
    for (const auto& item : sources.value.items()) {
        const Place s = object(sources[item.key()]);
        // Brackets are what suffix adds: a patch-wide source called "env[3]" would take the same
        // full name as voice 3's "env".
        if (item.key().empty() || item.key().find_first_of(".[]") != std::string::npos)
            fail(s, "a source name is not empty and holds no \".\", \"[\" or \"]\"");
        // readVoices has put both names in the voice's map already, and a source of the same name
        // would replace the index that its "Voice/Active" pins are connected to. Outside the
        // template the two names are free.
        if (scope.voice >= 0 && (item.key() == "gate" || item.key() == "active"))
            fail(s, "\"gate\" and \"active\" name the voice's own signals");
        spend(s, 1);
        // Nothing may add a source between this call and addSource below: an oscillator notes
        // patch.sources.size() as its own index while it is being read.
        Source source = readSource(s, scope);
        source.name = item.key() + suffix(scope);
        source.voice = scope.voice;
        names[item.key()] = int32_t(patch.sources.size());
        addSource(std::move(source), s);
    }
}

// Keeps sourcePlaces in step with patch.sources, one place per source at the same index. The name
// has to be complete by now, as it is the key, and the index is taken before the list grows.
void PatchReader::addSource(Source source, const Place& place) {
    sourceNames[source.name] = int32_t(patch.sources.size());
    patch.sources.push_back(std::move(source));
    sourcePlaces.push_back(place);
}

// A number, or in the voice template an array holding one number per voice.
double PatchReader::perVoice(const Place& place, const Scope& scope) const {
    // With 4 voices the array holds exactly 4 numbers and voice 2 takes element 2. Outside the
    // template an array goes on to number, which refuses it.
    if (scope.voice >= 0 && place.value.is_array() &&
        place.value.size() != size_t(patch.voiceCount))
        fail(place, "expected one number per voice");
    return number(voicePlace(place, scope.voice));
}

// The places of a piecewise source's levels: what the pins it feeds receive.
void PatchReader::forEachLevel(const Place& s, int32_t voice,
                               const std::function<void(const Place&)>& visit) const {
    // Expects a source that readSource has accepted, and a piecewise one: an oscillator's "level"
    // names a pin, yet the last loop would visit it as a level.
    const json& type = s["type"].value;
    auto second = [&](const Place& list) {
        for (size_t i = 0; i < list.value.size(); ++i)
            visit(list[i][1]);
    };
    if (type == "constant") visit(voicePlace(s["value"], voice));
    if (type == "steps") second(s["steps"]);
    if (type == "ramps") second(s["points"]);
    for (const char* level : {"initial", "level"})
        if (s.has(level)) visit(s[level]);
}

// Returns the source without name or voice, which the caller fills in. Stretches are pushed as
// start, from, to and an end of 0; finishStretches puts them in order and sets the ends.
Source PatchReader::readSource(const Place& s, const Scope& scope) {
    Source source;
    const std::string type = text(required(s, "type"));
    // Every time is at most the largest render and count at most a million: the pulses'
    // times stay far within 64 bits.
    auto pulses = [&](int64_t width, const Place& shorter, const char* why) {
        const int64_t start = s.has("start") ? time(s["start"]) : 0;
        const int64_t period = positiveTime(required(s, "period"));
        // At equal width and period each fall would land on the next pulse's rise and be replaced
        // by it, leaving one long gate.
        if (width >= period) fail(shorter, why);
        const Place count = required(s, "count");
        const int64_t n = integer(count, 0, 1000000, "expected a count from 0 to 1000000");
        // Two stretches a pulse and one to begin with, spent before the reserve: a count of
        // 1000000 takes 2000001 of the 4000000 elements.
        spend(count, 2 * n + 1);
        const double level = s.has("level") ? number(s["level"]) : 1.0;
        source.stretches.reserve(size_t(2 * n + 1));
        source.stretches.push_back({0, 0, 0, 0});
        for (int64_t k = 0; k < n; ++k) {
            // Start 10, period 100, width 20 and count 2 give the level from 10 to 30 and from 110
            // to 130. With start 0 the first pulse replaces the opening 0.
            source.stretches.push_back({start + k * period, level, level, 0});
            source.stretches.push_back({start + k * period + width, 0, 0, 0});
        }
    };
    if (type == "constant") {
        allowOnly(s, {"type", "value"});
        const double v = perVoice(required(s, "value"), scope);
        source.stretches.push_back({0, v, v, 0});
    } else if (type == "steps") {
        allowOnly(s, {"type", "initial", "steps"});
        const double initial = s.has("initial") ? number(s["initial"]) : 0.0;
        source.stretches.push_back({0, initial, initial, 0});
        const Place steps = required(s, "steps");
        if (!steps.value.is_array()) fail(steps, "expected an array of [time, value]");
        spend(steps, int64_t(steps.value.size()));
        // Steps may be listed in any order, since finishStretches sorts them; of two at the same
        // time the one listed later holds, and a step at 0 replaces the initial value.
        for (size_t i = 0; i < steps.value.size(); ++i) {
            const Place step = steps[i];
            if (!step.value.is_array() || step.value.size() != 2)
                fail(step, "a step is [time, value]");
            const double v = number(step[1]);
            source.stretches.push_back({time(step[0]), v, v, 0});
        }
    } else if (type == "ramps") {
        allowOnly(s, {"type", "points"});
        const Place points = required(s, "points");
        if (!points.value.is_array() || points.value.empty())
            fail(points, "expected an array of [time, value]");
        // Covers the stretches made below: n points give n + 1 of them, never more than 2n as
        // there is at least one point.
        spend(points, 2 * int64_t(points.value.size()));
        std::vector<std::pair<int64_t, double>> p;
        for (size_t i = 0; i < points.value.size(); ++i) {
            const Place point = points[i];
            if (!point.value.is_array() || point.value.size() != 2)
                fail(point, "a point is [time, value]");
            p.emplace_back(time(point[0]), number(point[1]));
            // Unlike steps, points must already be in order, because each ramp's target is the
            // next point in the list; equal times would make a ramp of no length.
            if (i > 0 && p[i].first <= p[i - 1].first)
                fail(point, "points follow each other in time");
        }
        // The first value holds until its point and the last one from its point on. Points [100,
        // 0] and [300, 1] give 0 up to 100, a ramp to 1 between 100 and 300, then 1.
        source.stretches.push_back({0, p[0].second, p[0].second, 0});
        for (size_t i = 0; i + 1 < p.size(); ++i)
            source.stretches.push_back({p[i].first, p[i].second, p[i + 1].second, 0});
        source.stretches.push_back({p.back().first, p.back().second, p.back().second, 0});
    } else if (type == "gates") {
        allowOnly(s, {"type", "start", "period", "width", "count", "level"});
        const Place width = required(s, "width");
        pulses(positiveTime(width), width, "a pulse is shorter than its period");
    } else if (type == "triggers") {
        allowOnly(s, {"type", "start", "period", "count", "level"});
        // A trigger is a gate 1 sample wide, so the shared check refuses a period of 1.
        pulses(1, required(s, "period"), "a trigger train's period is longer than 1 sample");
    } else if (type == "sine" || type == "saw" || type == "square") {
        allowOnly(s, {"type", "frequency", "amplitude", "phase", "pitch", "level"});
        source.kind = type == "sine" ? Source::Sine : type == "saw" ? Source::Saw : Source::Square;
        source.frequency = perVoice(required(s, "frequency"), scope);
        if (!(source.frequency >= 0)) fail(s["frequency"], "expected a frequency of 0 or more");
        if (s.has("amplitude")) source.amplitude = perVoice(s["amplitude"], scope);
        if (s.has("phase")) source.phase = number(s["phase"]);
        // "pitch" and "level" name module pins, so they wait for resolveModulations. The index is
        // the one this source gets when the caller adds it.
        pendingModulations.push_back({patch.sources.size(), scope, s});
    } else if (type == "noise") {
        allowOnly(s, {"type", "seed", "amplitude"});
        source.kind = Source::Noise;
        const auto seed = integer(required(s, "seed"), 0, UINT32_MAX,
                                  "a seed is a whole number from 0 to 4294967295");
        // Gives each voice its own noise: seed 7 becomes 10 in voice 3. Outside the template the
        // voice is -1, which counts as 0. The sum wraps at 32 bits, so 4294967295 in voice 1
        // becomes 0.
        source.seed = uint32_t(seed) + uint32_t(std::max(scope.voice, 0));
        if (s.has("amplitude")) source.amplitude = perVoice(s["amplitude"], scope);
    } else if (type == "wav") {
        allowOnly(s, {"type", "file", "channel"});
        source.kind = Source::Wav;
        std::string file = text(required(s, "file"));
        const size_t slash = path.find_last_of("/\\");
        // A relative file is found beside the patch ("/x" is rooted, if not absolute, on
        // Windows too).
        const bool rooted =
            !file.empty() && (file[0] == '/' || std::filesystem::u8path(file).is_absolute());
        // "kick.wav" in "songs/a.json" becomes "songs/kick.wav". A patch path without a slash
        // leaves the name as it is.
        if (!rooted && slash != std::string::npos) file = path.substr(0, slash + 1) + file;
        const int channel = s.has("channel")
                                ? int(integer(s["channel"], 0, mostChannel,
                                              "a channel is a whole number from 0 to 255"))
                                : 0;
        // The reader's own message is passed on with the place of "file" in front.
        try {
            source.samples = readWav(file, channel);
        } catch (const std::exception& e) {
            fail(s["file"], e.what());
        }
    } else {
        fail(s["type"], "unknown source type \"" + type +
                            "\" (known: constant, steps, ramps, gates, triggers, sine, "
                            "saw, square, noise, wav)");
    }
    if (source.kind == Source::Piecewise) finishStretches(source, s);
    return source;
}

// Sorted by start, a later stretch replacing an earlier one at the same sample, each
// knowing where it ends.
void PatchReader::finishStretches(Source& source, const Place& s) const {
    // The sort must be stable: stretches with equal starts stay in the order they were pushed,
    // which decides the one that is kept.
    std::stable_sort(source.stretches.begin(), source.stretches.end(),
                     [](const Stretch& a, const Stretch& b) { return a.start < b.start; });
    std::vector<Stretch> kept;
    kept.reserve(source.stretches.size());
    for (const Stretch& stretch : source.stretches) {
        if (!kept.empty() && kept.back().start == stretch.start) kept.pop_back();
        kept.push_back(stretch);
    }
    // Leaves no gaps: a stretch ends where the next starts and the last runs on forever.
    for (size_t i = 0; i < kept.size(); ++i)
        kept[i].end = i + 1 < kept.size() ? kept[i + 1].start : forever;
    for (const Stretch& stretch : kept)
        if (!std::isfinite(stretch.from) || !std::isfinite(stretch.to))
            fail(s, "values are finite");
    source.stretches = std::move(kept);
}

// Call it once the instances these inputs name are known, and while the maps the pending scopes
// point to still exist; readVoices does so for each voice, right after its modules and sources.
void PatchReader::resolveModulations() {
    for (const auto& pending : pendingModulations) {
        Source& source = patch.sources[pending.source];
        const Place& s = pending.place;
        for (const char* input : {"pitch", "level"}) {
            if (!s.has(input)) continue;
            const PinRef ref = pinRef(s[input], pending.scope);
            const PinInfo& pin = patch.pin(ref);
            if (!pin.output || pin.kind != PinKind::Audio)
                fail(s[input], "\"" + patch.pinName(ref) + "\" is not an audio output");
            (std::string(input) == "pitch" ? source.pitch : source.level) = ref;
        }
    }
    // Without this the next voice's call would go through these entries again, and their scopes
    // would outlast readVoices' maps.
    pendingModulations.clear();
}

} // namespace mphost::reading
