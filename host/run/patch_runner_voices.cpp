// Voices that sleep whole: a voice none of whose modules would be called, whose sources hold
// still until a later block, is left out of the block loop until then. Its held sources are
// filled once as it goes to sleep, its modules' sleeping blocks are counted when asked for, and
// the probes pass over its buffers that are zero. Each block then costs it nothing, and gives
// the same bits as calling on every instance of it would.
#include "run/patch_runner_state.h"

#include "mp_samples.h"

#include <algorithm>

namespace mphost {

// The first block from which the voice is to be looked at again, were it to sleep whole from
// this block on; this block itself where it cannot.
int64_t PatchRunner::voiceWakeBlock(int32_t index, int32_t count) {
    const VoiceState& voice = voices[size_t(index)];
    const int64_t now = blockIndex, first = blockIndex * blockLength;
    // Every module passed over as runInstance would: asleep itself, or its voice silent and
    // its voice-activity modules asleep. Silent in this block, it is so until a source of it
    // announces a change.
    if (voice.instancesAwake > 0 && !voiceSleeps(index, count)) return now;
    // Events left for a module, e.g. from one later in the order that it feeds.
    for (int32_t i : voice.instances)
        if (!instances[size_t(i)]->events.empty()) return now;
    // The first sample from which a source announces a change: each has run up to this block,
    // so a piecewise source's next stretch starts at the block's first sample or later.
    int64_t change = std::numeric_limits<int64_t>::max();
    for (int32_t s : voice.sources) {
        const SourceState& state = *sources[size_t(s)];
        const Source& source = *state.source;
        if (source.kind == Source::Piecewise && state.stretch + 1 < source.stretches.size())
            change = std::min(change, source.stretches[state.stretch + 1].start);
        const int64_t length = int64_t(source.samples.size());
        if (source.kind == Source::Wav && length >= first) change = std::min(change, length);
    }
    return std::max(now, change / blockLength);
}

void PatchRunner::putToSleep(int32_t index, int64_t wakeBlock) {
    VoiceState& voice = voices[size_t(index)];
    voice.dormant = true;
    voice.wakeBlock = wakeBlock;
    nextWake = std::min(nextWake, wakeBlock);
    // Constants are left still, filled once with what every block until the wake would fill;
    // the rest keep running, e.g. an oscillator's phase goes on.
    for (int32_t s : voice.sources) {
        SourceState& state = *sources[size_t(s)];
        if (state.source->kind != Source::Piecewise) continue;
        const Stretch& stretch = state.source->stretches[state.stretch];
        state.held = stretch.from == stretch.to;
        if (state.held) gmpi::fillSamples(state.buffer.data(), blockLength, float(stretch.from));
    }
    for (int32_t i : voice.instances) {
        instances[size_t(i)]->asleep = true;
        instances[size_t(i)]->dormantFrom = blockIndex;
    }
    // Adding a zero leaves every sum as it is, a mix starting at +0 never being -0.
    for (ProbeState& probe : probes)
        for (ProbeRead& read : probe.reads) {
            if (read.voice != index) continue;
            const bool written =
                std::any_of(voice.sources.begin(), voice.sources.end(), [&](int32_t s) {
                    return !sources[size_t(s)]->held &&
                           sources[size_t(s)]->buffer.data() == read.samples;
                });
            read.stillZero = !written && std::all_of(read.samples, read.samples + blockLength,
                                                     [](float x) { return x == 0.0f; });
        }
}

void PatchRunner::wake(VoiceState& voice) {
    voice.dormant = false;
    for (int32_t s : voice.sources)
        sources[size_t(s)]->held = false;
    for (int32_t i : voice.instances) {
        Instance& instance = *instances[size_t(i)];
        instance.stats.blocksAsleep += blockIndex - instance.dormantFrom;
        instance.dormantFrom = -1;
    }
}

// What the block loop walks, the voices it looks at for sleep and what the probes sum.
void PatchRunner::listAwake() {
    walk.clear();
    for (const Node& node : patch.order)
        if (node.isSource ? !sources[size_t(node.index)]->held
                          : instances[size_t(node.index)]->plugin &&
                                instances[size_t(node.index)]->dormantFrom < 0)
            walk.push_back(node);
    wakeful.clear();
    for (size_t v = 0; v < voices.size(); ++v)
        if (voices[v].closed && !voices[v].dormant) wakeful.push_back(int32_t(v));
    for (ProbeState& probe : probes) {
        probe.pins.clear();
        for (const ProbeRead& read : probe.reads)
            if (read.voice < 0 || !voices[size_t(read.voice)].dormant || !read.stillZero)
                probe.pins.push_back(read.samples);
    }
}

// Before each block: the voices whose wake block it is wake, those that can sleep whole do.
void PatchRunner::settleVoices(int32_t count) {
    bool changed = false;
    if (blockIndex >= nextWake) {
        nextWake = std::numeric_limits<int64_t>::max();
        for (VoiceState& voice : voices) {
            if (!voice.dormant) continue;
            if (voice.wakeBlock <= blockIndex) {
                wake(voice);
                changed = true;
            } else {
                nextWake = std::min(nextWake, voice.wakeBlock);
            }
        }
    }
    // The first block's events and announcements reach every module.
    if (wholeVoices && blockIndex > 0)
        for (int32_t v : wakeful) {
            const int64_t wakeBlock = voiceWakeBlock(v, count);
            if (wakeBlock > blockIndex) {
                putToSleep(v, wakeBlock);
                changed = true;
            }
        }
    if (changed) listAwake();
}

} // namespace mphost
