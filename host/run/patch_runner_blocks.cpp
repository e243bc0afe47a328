// A patch run's block loop: the sources' signals, each instance's process call (passed over
// while it sleeps, timed by the cycle counter), the probed control pins' traces and the probes'
// sums.
#include "run/patch_runner_state.h"

#include "run/signal_math.h"

#include "mp_samples.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <x86intrin.h>

namespace mphost {
namespace {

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

// out[k] = +0 + ins[0][k] + ins[1][k] + ..., added in that order for k < count: four samples at
// a time, their sums held in a register through every buffer, not stored and read again after
// each; each sample the same sum as one at a time.
void sumSamples(const std::vector<const float*>& ins, float* out, int32_t count) {
    int32_t k = 0;
    for (; k + 4 <= count; k += 4) {
        __m128 sum = _mm_setzero_ps();
        for (const float* in : ins)
            sum = _mm_add_ps(sum, _mm_loadu_ps(in + k));
        _mm_storeu_ps(out + k, sum);
    }
    for (; k < count; ++k) {
        float sum = 0.0f;
        for (const float* in : ins)
            sum += in[k];
        out[k] = sum;
    }
}

} // namespace

double CallTime::nanoseconds() const {
    const CycleCounter& counter = CycleCounter::calibrated();
    const double work = double(ticks) - double(calls) * counter.emptyPair;
    return std::max(0.0, work / counter.ticksPerNanosecond);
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

bool PatchRunner::voiceSleeps(int32_t voice, int32_t count) {
    VoiceState& v = voices[size_t(voice)];
    if (v.keepers.empty() || v.keepersAwake > 0) return false;
    // Active anywhere in this block: the voice runs.
    const int64_t first = blockIndex * blockLength;
    if (first + count > v.activeUntil) {
        const std::vector<Stretch>& stretches = sources[size_t(v.activity)]->source->stretches;
        while (v.activeStretch + 1 < stretches.size() && stretches[v.activeStretch].end <= first)
            ++v.activeStretch;
        v.active = false;
        for (size_t k = v.activeStretch; k < stretches.size() && stretches[k].start < first + count;
             ++k)
            v.active = v.active || stretches[k].from > 0 || stretches[k].to > 0;
        // A block within the stretch, so are those after it until the stretch ends; a block
        // beyond it is looked at anew.
        v.activeUntil = stretches[v.activeStretch].end;
    }
    return !v.active;
}

void PatchRunner::runInstance(int32_t index, int32_t count) {
    Instance& instance = *instances[size_t(index)];
    const int32_t voice = instance.voice;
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
    setSleeping(instance, instance.host.takeSleepRequest());
}

void PatchRunner::setSleeping(Instance& instance, bool sleeping) {
    if (sleeping == instance.sleeping) return;
    instance.sleeping = sleeping;
    if (instance.voice < 0) return;
    VoiceState& v = voices[size_t(instance.voice)];
    const int32_t step = sleeping ? -1 : 1;
    v.instancesAwake += step;
    v.keepersAwake += step * instance.keeps;
}

bool PatchRunner::run(int64_t blocks) {
    for (int64_t b = 0; b < blocks && blockIndex < blockCount; ++b) {
        const int32_t count = int32_t(std::min<int64_t>(blockLength, patch.duration - done));
        settleVoices(count);
        for (const Node& node : walk) {
            if (node.isSource)
                runSource(*sources[size_t(node.index)], count);
            else
                runInstance(node.index, count);
        }
        for (ControlTrace* trace : traced)
            trace->render(count);
        for (ProbeState& probe : probes)
            sumSamples(probe.pins, probe.samples.data(), count);
        done += count;
        lastCount = count;
        ++blockIndex;
    }
    return blockIndex < blockCount;
}

} // namespace mphost
