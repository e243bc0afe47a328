// Fourstage's ADSR against its reference model, one sample at a time: the library's ramps by
// exact integer steps, its scan for edges and its fills must give the model's bits and calls.
#include "adsr.h"
#include "reference/fourstage_reference.h"
#include "support/differential_support.h"

#include <xmmintrin.h>

#include <algorithm>
#include <vector>

namespace {

using fourstage::Adsr;

TEST(FourstageDifferential, WritesTheBitsAndMakesTheCallsOfTheEarlierEngine) {
    // The Reset entries are bit patterns of samples, not floats. Three of the four are 0.0, which
    // leaves the envelope running; the one 1.0 puts it to rest.
    const uint32_t reset = gmpi::bitsOfSample(1.0f), none = gmpi::bitsOfSample(0.0f);
    differential::Module module{"Fourstage",
                                u"Kolvandra ADSR",
                                {{Adsr::Trigger, true},
                                 {Adsr::Gate, true},
                                 {Adsr::Attack, false, -0.6f, 0.2f},
                                 {Adsr::Decay, false, -0.6f, 0.2f},
                                 {Adsr::Sustain, false, -0.2f, 1.2f, true},
                                 {Adsr::Release, false, -0.6f, 0.2f},
                                 {Adsr::OverallLevel, false, -1.0f, 1.0f, true}},
                                {Adsr::Output},
                                {{Adsr::Reset, {none, none, none, reset}}},
                                {48000.0f, 8000.0f},
                                reference::makeAdsr};
    differential::Runner(module).run(4, 200);
}

} // namespace

namespace {

// One input's samples by absolute sample, and whether it streams.
struct Signal {
    // True: the input is announced once with StreamStart and its later changes lie in the buffer
    // alone. False: each change between neighbouring samples also becomes a StreamStop event.
    bool streams;
    // A plain function pointer, so the lambdas stored here cannot capture anything.
    float (*at)(int64_t s);
};

// A note held over [10, 420) at 48 kHz through an attack of 120 samples, a decay re-planned by
// a new decay time at sample 150, the sustain and the release; calls of every length from 1 to
// 36 after a first call of every length from 0 to 17, the buffers on and off their 16-byte
// boundaries, the rounding mode changing every few calls: the ramps carried from call to call
// and the streaming gate's quiet run at every place of a call must give the model's bits and
// calls.
TEST(FourstageDifferential, CallsOfEveryLengthUnderChangingModes) {
    const auto held = [](int64_t s) { return s >= 10 && s < 420 ? 1.0f : 0.0f; };
    // A sawtooth from 0.5 up to 0.5 + 88/178, about 0.994. Its period of 89 shares no factor with
    // a call length from 1 to 36, so the wrap drifts through the calls.
    const auto level = [](int64_t s) { return 0.5f + float(s % 89) / 178.0f; };
    // Constant, so as a static input it raises no event after the first call.
    const auto full = [](int64_t) { return 0.8f; };
    const struct {
        const char* name;
        Signal gate, overall;
    } cases[] = {
        {"static gate", {false, held}, {false, full}},
        {"streaming gate", {true, held}, {false, full}},
        {"streaming overall level", {false, held}, {true, level}},
        {"both streaming", {true, held}, {true, level}},
    };
    // Control bits of MXCSR: round to nearest, down, up, toward zero, then nearest again with
    // flush-to-zero and denormals-are-zero.
    constexpr unsigned modes[] = {0x0000, 0x2000, 0x4000, 0x6000, 0x8040};
    // At decay time 0.05 a full swing takes about 76 samples, so the fall from 1.0 to 0.6 needs
    // about 31. Sample 150 comes some 19 samples into it, while the ramp still moves. The release
    // from 420 takes about 73 samples, which leaves the rest state covered before 640.
    constexpr int64_t total = 640, changeAt = 150;
    // Shifts 0 and 1 start the samples 4 bytes apart, so one allocation cannot have both starts on
    // a 16-byte boundary.
    constexpr int32_t longest = 36, shifts = 2;
    const unsigned saved = _mm_getcsr();
    // Loaded once, ahead of the loops, so that it outlives each plugin created from it.
    LoadedLibrary loaded("Fourstage");
    const auto makeReference = [](mphost::HostObject& host, void*) {
        gmpi::IMpPlugin* plugin = reference::makeAdsr(host.unknown());
        plugin->addRef();
        return plugin;
    };
    const auto makeLibrary = [](mphost::HostObject& host, void* context) {
        return static_cast<LoadedLibrary*>(context)->create<gmpi::IMpPlugin>(
            u"Kolvandra ADSR", gmpi::SubTypeAudio, host);
    };
    const int32_t inputs[] = {Adsr::Trigger, Adsr::Gate,    Adsr::Attack,      Adsr::Decay,
                              Adsr::Sustain, Adsr::Release, Adsr::OverallLevel};
    // 4 cases × 2 shifts × 18 first lengths × 36 lengths give 5184 runs of 640 samples.
    for (const auto& c : cases)
        for (int32_t shift = 0; shift < shifts; ++shift)
            for (int32_t first = 0; first <= 17; ++first)
                for (int32_t length = 1; length <= longest; ++length) {
                    mphost::HostSettings settings;
                    // No call may exceed this: the first is at most 17 samples, the others at most
                    // 36.
                    settings.blockLength = longest;
                    settings.sampleRate = 48000.0f;
                    // Both sides are built anew for each combination, so no envelope state or
                    // recorded host call carries over.
                    differential::Side model(settings, makeReference, nullptr);
                    differential::Side library(settings, makeLibrary, &loaded);
                    ASSERT_TRUE(model.plugin && library.plugin);
                    for (differential::Side* side : {&model, &library}) {
                        for (int32_t id : inputs)
                            side->storage[id].assign(size_t(longest + shift), 0.0f);
                        side->storage[Adsr::Output].assign(size_t(longest + shift), 0.0f);
                        side->plugin->open();
                        // The vectors have their final size here and later code only writes
                        // elements in place, so the pointers handed over stay valid for the whole
                        // run.
                        for (auto& [id, samples] : side->storage)
                            side->plugin->assignBuffer(id, samples.data() + shift);
                    }
                    // Each input's value at sample s; the decay time changes at changeAt.
                    const auto value = [&](int32_t id, int64_t s) {
                        switch (id) {
                        case Adsr::Gate:
                            return c.gate.at(s);
                        case Adsr::OverallLevel:
                            return c.overall.at(s);
                        case Adsr::Attack:
                            return 0.1f;
                        case Adsr::Decay:
                            return s < changeAt ? 0.05f : 0.2f;
                        case Adsr::Sustain:
                            return 0.6f;
                        case Adsr::Release:
                            return 0.1f;
                        default:
                            return 0.0f;
                        }
                    };
                    const auto streams = [&](int32_t id) {
                        return (id == Adsr::Gate && c.gate.streams) ||
                               (id == Adsr::OverallLevel && c.overall.streams);
                    };
                    int32_t call = 0;
                    for (int64_t done = 0; done < total; ++call) {
                        // A first of 0 means no special first call. With first 5 and length 36 the
                        // calls are 5, then 17 of 36, then the remaining 23.
                        const int32_t count = int32_t(std::min<int64_t>(
                            call == 0 && first > 0 ? first : length, total - done));
                        std::vector<gmpi::HostEvent> events;
                        const auto add = [&](int32_t time, int32_t type, int32_t pinId) {
                            // Zero-initialised, so the last event of a list keeps a null next and
                            // ends the chain.
                            gmpi::HostEvent e{};
                            e.time = time;
                            e.type = type;
                            e.pinId = pinId;
                            events.push_back(e);
                        };
                        if (done == 0) {
                            add(0, gmpi::GraphStart, -1);
                            for (int32_t id : inputs)
                                add(0, streams(id) ? gmpi::StreamStart : gmpi::StreamStop, id);
                        }
                        // A static input's change is an event at its sample.
                        for (int32_t i = 0; i < count; ++i) {
                            const int64_t s = done + i;
                            // Sample 0 has no predecessor to compare with; the set-up events above
                            // already announce its values.
                            if (s == 0) continue;
                            // The comparison reaches back across the call boundary. With calls of
                            // 30 the decay change at 150 falls on a call's first sample and
                            // becomes an event at time 0.
                            for (int32_t id : inputs)
                                if (!streams(id) && value(id, s) != value(id, s - 1))
                                    add(i, gmpi::StreamStop, id);
                        }
                        // Stability matters at time 0, where GraphStart must stay ahead of the pin
                        // events.
                        std::stable_sort(events.begin(), events.end(),
                                         [](const gmpi::HostEvent& a, const gmpi::HostEvent& b) {
                                             return a.time < b.time;
                                         });
                        for (size_t i = 0; i + 1 < events.size(); ++i)
                            events[i].next = &events[i + 1];
                        // The mask clears only the rounding, flush-to-zero and denormals-are-zero
                        // bits and keeps the exception masks. Calls 0 to 2 use the first mode, 3
                        // to 5 the second, and 15 starts over; even calls of 36 make 18 calls, so
                        // each run meets all five modes.
                        _mm_setcsr((saved & ~0xE040u) | modes[call / 3 % 5]);
                        for (differential::Side* side : {&model, &library}) {
                            // Static inputs are filled too, so buffer and events agree. Both sides
                            // compute the values under the same mode and so get the same bits.
                            for (int32_t id : inputs)
                                for (int32_t i = 0; i < count; ++i)
                                    side->storage[id][size_t(shift + i)] = value(id, done + i);
                            // Each side gets its own copy. The copied next pointers still lead
                            // into the shared list, so they are linked again within the copy.
                            std::vector<gmpi::HostEvent> list = events;
                            for (size_t i = 0; i + 1 < list.size(); ++i)
                                list[i].next = &list[i + 1];
                            side->plugin->process(count, list.empty() ? nullptr : list.data());
                        }
                        // Restored before the comparisons, so that the test's own code runs in the
                        // mode it started with.
                        _mm_setcsr(saved);
                        const std::vector<float>& want = model.storage[Adsr::Output];
                        const std::vector<float>& got = library.storage[Adsr::Output];
                        // Only this call's samples count; beyond them the buffer holds older
                        // output. Comparing bits tells -0.0 from 0.0 and lets equal NaNs match.
                        for (int32_t i = 0; i < count; ++i)
                            ASSERT_EQ(gmpi::bitsOfSample(want[size_t(shift + i)]),
                                      gmpi::bitsOfSample(got[size_t(shift + i)]))
                                << c.name << ", shift " << shift << ", first call " << first
                                << ", calls of " << length << ": sample " << done + i;
                        done += count;
                    }
                    // Compared once, after the last call, over everything the two hosts recorded.
                    ASSERT_TRUE(model.host.calls == library.host.calls)
                        << c.name << ", shift " << shift << ", first call " << first
                        << ", calls of " << length << ": host calls";
                }
}

} // namespace
