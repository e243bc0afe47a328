// The Hushgate library through the host core: the fade length and table it asks the host for,
// the table's figures, fades, reactivation, the legacy start delay, streaming announcements
// and sleep, the private table of a host without shared memory, and the copy and clear loops
// at every alignment. Output samples are compared bit for bit, so that both platforms show
// the same bits.
#include "hushgate.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

using namespace gmpi;
using mphost::HostCall;

namespace {

using mptest::bitsOf;

LoadedLibrary& library() {
    return mptest::watchedLibrary("Hushgate");
}

// One obtainSharedBuffer call as the module made it, with what the host handed back.
struct TableRequest {
    std::u16string name;
    float sampleRate;
    int32_t size;
    int32_t mustFill;
    float* table;
};

// A host that records the module's requests for shared memory.
class RecordingHost : public mphost::HostObject {
public:
    using HostObject::HostObject;
    std::vector<TableRequest> requests;

    int32_t MP_STDCALL obtainSharedBuffer(const char16_t* name, void** address, float sampleRate,
                                          int32_t size, int32_t* needsFill) override {
        const int32_t result =
            HostObject::obtainSharedBuffer(name, address, sampleRate, size, needsFill);
        requests.push_back({name, sampleRate, size, *needsFill, static_cast<float*>(*address)});
        return result;
    }
};

mphost::HostSettings at(float sampleRate, int32_t blockLength = 64) {
    mphost::HostSettings settings;
    settings.sampleRate = sampleRate;
    settings.blockLength = blockLength;
    return settings;
}

// Distinct, exactly representable samples, none of them 0.
float signal(int64_t s) {
    return 1.0f + float(s % 997) * 0.125f;
}

const mptest::AudioModule hushgate{
    "Hushgate", u"KVD Hushgate", {Hushgate::PinInput1}, {Hushgate::PinOutput}};

// One Hushgate object driven block by block, with a host of its own or a shared one.
struct Voice : mptest::ModuleRun<RecordingHost> {
    explicit Voice(mphost::HostSettings settings = at(44100.0f)) : ModuleRun(hushgate, settings) {}
    explicit Voice(RecordingHost& shared) : ModuleRun(hushgate, shared) {}

    int32_t blockLength() const { return host.settings.blockLength; }
    void active(int64_t sample, float value) {
        driver.pinValue(sample, Hushgate::PinVoiceActive, value);
    }
    void legacy(int64_t sample, bool on) { driver.pinValue(sample, Hushgate::PinLegacyMode, on); }
    void streaming(int64_t sample) { driver.streamStart(sample, Hushgate::PinInput1, signal); }
    float out(int64_t s) const { return driver.output(Hushgate::PinOutput).at(size_t(s)); }
    // The output's streaming announcements as (absolute sample, flag).
    std::vector<std::pair<int64_t, int32_t>> announcements() const {
        std::vector<std::pair<int64_t, int32_t>> found;
        for (int64_t b = 0; b < driver.blocksRun(); ++b)
            for (const HostCall& c : driver.callsOfBlock(b))
                if (c.kind == HostCall::SendPinStreaming)
                    found.emplace_back(b * blockLength() + c.blockPosition, c.isStreaming);
        return found;
    }
    bool askedForSleep() const {
        for (const HostCall& c : host.calls)
            if (c.kind == HostCall::RequestSleep) return true;
        return false;
    }
    const float* table() const { return host.requests.at(0).table; }
};

using Announcements = std::vector<std::pair<int64_t, int32_t>>;

// The gain curve as the module must compute it: in double, with pi and 0.006 as float32.
float expectedGain(int32_t i, int32_t length) {
    const double pi = double(3.14159265358979323846f);
    return float(0.5 * (1.0 + std::sin(pi * (double(i) / double(length) - 0.5))));
}

TEST(HushgateTable, FadeLengthAndTableRequestForEveryRate) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        float sampleRate;
        int32_t fadeLength;
    } cases[] = {
        {"8000", 8000.0f, 48},
        {"22050", 22050.0f, 132},
        {"44100", 44100.0f, 264},
        {"48000", 48000.0f, 288},
        {"96000", 96000.0f, 576},
        {"192000", 192000.0f, 1152},
        // 4.99999997 in double; a single-precision product would round up to 5.
        {"833.333313", 833.333313f, 4},
        {"166.67", 166.67f, 1},
        {"below 166.67", 166.0f, 0},
        {"zero", 0.0f, 0},
        {"negative", -44100.0f, 0},
        {"NaN", nan, 0},
        {"1 MHz", 1.0e6f, 6000},
        // The full 6 ms above 1 MHz too, so that a peer asking for the full table at such a
        // rate shares this one.
        {"2 MHz", 2.0e6f, 12000},
        {"above 1 MHz", 2.5e6f, 15000},
        {"100 MHz", 1.0e8f, 600000},
        // Beyond about 8.9e10 Hz the table's size would not fit an int32.
        {"1e11", 1.0e11f, 6000},
        {"largest float", std::numeric_limits<float>::max(), 6000},
        {"infinite", inf, 6000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingHost host(at(c.sampleRate));
        auto* module = library().create<IMpPlugin>(u"KVD Hushgate", SubTypeAudio, host);
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(module->open(), Ok);
        // Once for the length, once more for the rate the table is shared under.
        EXPECT_EQ(host.sampleRateQueries, 2);
        ASSERT_EQ(host.requests.size(), 1u);
        const TableRequest& r = host.requests[0];
        EXPECT_TRUE(r.name == u"HushgateGainCurve");
        EXPECT_EQ(bitsOf(r.sampleRate), bitsOf(c.sampleRate));
        EXPECT_EQ(r.size, (c.fadeLength + 1) * 4);
        EXPECT_EQ(r.mustFill, 1);
        EXPECT_EQ(module->release(), 0);
    }
}

// FNV-1a over the bits of a table's entries, to hold a whole table to one figure that both
// platforms must give.
uint32_t digest(const float* table, int32_t count) {
    uint32_t hash = 2166136261u;
    for (int32_t i = 0; i < count; ++i)
        for (int shift = 0; shift < 32; shift += 8) {
            hash ^= (bitsOf(table[i]) >> shift) & 0xFF;
            hash *= 16777619u;
        }
    return hash;
}

TEST(HushgateTable, RaisedCosineInDoubleStoredAsFloat) {
    const struct {
        float sampleRate;
        uint32_t digest;
    } tables[] = {{44100.0f, 0x167ab3d0u}, {8000.0f, 0x0558f2aeu}, {192000.0f, 0x6cd46986u}};
    for (const auto& t : tables) {
        SCOPED_TRACE(std::to_string(t.sampleRate) + " Hz");
        Voice voice(at(t.sampleRate));
        voice.module->open();
        const int32_t length = voice.host.requests.at(0).size / 4 - 1;
        for (int32_t i = 0; i <= length; ++i)
            ASSERT_EQ(bitsOf(voice.table()[i]), bitsOf(expectedGain(i, length))) << "entry " << i;
        EXPECT_EQ(digest(voice.table(), length + 1), t.digest);
    }
    // The figures at 44100 Hz. Entry 0 is 5e-16 (a single-precision evaluation gives 0, and
    // so does the true pi); entry 1 tells double from single precision and pi_f from pi.
    Voice voice;
    voice.module->open();
    const float* table = voice.table();
    EXPECT_EQ(bitsOf(table[0]), 0x26100000u); // 0x1.2p-51
    EXPECT_EQ(bitsOf(table[1]), 0x38147c3eu); // single precision: 0x38148000, pi: 0x38147c85
    EXPECT_EQ(bitsOf(table[2]), 0x39147b09u);
    EXPECT_EQ(table[132], 0.5f);
    EXPECT_EQ(bitsOf(table[263]), 0x3f7ffdaeu);
    EXPECT_EQ(table[264], 1.0f);
}

// A deactivation at p fades samples p to p + 263 with gainCurve[263] down to gainCurve[0];
// p + 264 is the first 0, where the output stops streaming.
TEST(HushgateFade, FadesAcrossBlocksFromTheEventsSample) {
    for (int64_t p : {int64_t(2 * 64), int64_t(3 * 64 + 17), int64_t(4 * 64 + 63)}) {
        SCOPED_TRACE("deactivation at " + std::to_string(p));
        Voice voice;
        voice.streaming(0);
        voice.active(0, 1.0f);
        voice.active(p, 0.0f);
        voice.driver.run(16);
        const float* curve = voice.table();
        for (int64_t s = 64; s < 16 * 64; ++s) {
            float expected = s < p ? signal(s) : 0.0f;
            if (s >= p && s < p + 264) expected = curve[263 - (s - p)] * signal(s);
            ASSERT_EQ(bitsOf(voice.out(s)), bitsOf(expected)) << "sample " << s;
        }
        EXPECT_EQ(voice.announcements(), (Announcements{{0, 1}, {0, 1}, {p, 1}, {p + 264, 0}}));
        EXPECT_FALSE(voice.askedForSleep()) << "the input streams";
    }
}

// A reactivation 100 samples into a fade cuts it short: full gain from the event's sample on,
// or the legacy delay's three silent samples first.
TEST(HushgateFade, ReactivationDuringAFadeEndsItAtTheEventsSample) {
    for (bool legacyMode : {false, true}) {
        SCOPED_TRACE(legacyMode ? "legacy mode" : "at once");
        Voice voice;
        voice.streaming(0);
        voice.legacy(0, legacyMode);
        voice.active(0, 1.0f);
        voice.active(100, 0.0f);
        voice.active(200, 1.0f);
        voice.driver.run(8);
        for (int64_t s = 0; s < 8 * 64; ++s) {
            float expected = signal(s);
            if (s >= 100 && s < 200) expected = voice.table()[263 - (s - 100)] * signal(s);
            if (legacyMode && (s < 3 || (s >= 200 && s < 203))) expected = 0.0f;
            ASSERT_EQ(bitsOf(voice.out(s)), bitsOf(expected)) << "sample " << s;
        }
        EXPECT_EQ(voice.announcements(), (Announcements{{0, 1}, {0, 1}, {100, 1}, {200, 1}}));
    }
}

TEST(HushgateFade, SleepsAfterAFadeOfAStaticInputOnly) {
    // A static input: the output stops at the fade's end, and a block length later the
    // module asks for sleep; its blocks are passed over from then on.
    {
        Voice voice;
        voice.driver.streamStop(0, Hushgate::PinInput1, 0.75f);
        voice.active(0, 1.0f);
        voice.active(70, 0.0f);
        voice.driver.run(12);
        for (int64_t s = 70; s < 70 + 264; ++s)
            ASSERT_EQ(bitsOf(voice.out(s)), bitsOf(voice.table()[263 - (s - 70)] * 0.75f));
        for (int64_t s = 70 + 264; s < 7 * 64; ++s)
            ASSERT_EQ(voice.out(s), 0.0f) << "sample " << s;
        EXPECT_EQ(voice.announcements(), (Announcements{{0, 1}, {0, 0}, {70, 1}, {334, 0}}));
        ASSERT_TRUE(voice.askedForSleep());
        // 334 + 64 samples of wind-down end in block 6, which asks for sleep at its end.
        EXPECT_TRUE(voice.driver.wasProcessed(6));
        EXPECT_FALSE(voice.driver.wasProcessed(7));
        EXPECT_FALSE(voice.driver.wasProcessed(11));
    }
    // A streaming input keeps it awake, silent, for ever.
    {
        Voice voice;
        voice.streaming(0);
        voice.active(0, 1.0f);
        voice.active(70, 0.0f);
        voice.driver.run(100);
        EXPECT_FALSE(voice.askedForSleep());
        for (int64_t s = 70 + 264; s < 100 * 64; ++s)
            ASSERT_EQ(voice.out(s), 0.0f) << "sample " << s;
        EXPECT_TRUE(voice.driver.wasProcessed(99));
    }
}

TEST(HushgateFade, WithoutAFadeLengthADeactivationSilencesAtOnce) {
    Voice voice(at(100.0f));
    voice.streaming(0);
    voice.active(0, 1.0f);
    voice.active(90, 0.0f);
    voice.driver.run(3);
    for (int64_t s = 0; s < 3 * 64; ++s)
        ASSERT_EQ(voice.out(s), s < 90 ? signal(s) : 0.0f) << "sample " << s;
    EXPECT_EQ(voice.announcements(), (Announcements{{0, 1}, {0, 1}, {90, 0}, {90, 0}}));
}

// In legacy mode an activation at 30 of a 32-sample block silences 30, 31 and 0 of the next
// block, and passes the input from 1 of the next block on.
TEST(HushgateLegacy, ThreeSilentSamplesAcrossTheBlockBoundary) {
    Voice voice(at(44100.0f, 32));
    voice.streaming(0);
    voice.legacy(0, true);
    voice.active(32 + 30, 1.0f);
    voice.driver.run(4);
    for (int64_t s = 0; s < 4 * 32; ++s) {
        const bool silent = s >= 62 && s <= 64;
        ASSERT_EQ(voice.out(s), silent ? 0.0f : signal(s)) << "sample " << s;
    }
    EXPECT_EQ(voice.announcements(), (Announcements{{0, 1}, {0, 1}, {62, 1}}));
}

TEST(HushgateLegacy, StaticInputIsAnnouncedNotStreamingWhereItBeginsToPass) {
    Voice voice(at(44100.0f, 32));
    voice.driver.streamStop(0, Hushgate::PinInput1, 0.5f);
    voice.legacy(0, true);
    voice.active(32 + 30, 1.0f);
    voice.driver.run(3);
    for (int64_t s = 32; s < 3 * 32; ++s)
        ASSERT_EQ(voice.out(s), s >= 62 && s <= 64 ? 0.0f : 0.5f) << "sample " << s;
    EXPECT_EQ(voice.announcements(), (Announcements{{0, 1}, {0, 0}, {62, 1}, {65, 0}}));
}

// Blocks shorter than the legacy delay: the module must not sleep before the silent samples
// have given way to the static input, nor hold anything but the input once asleep.
TEST(HushgateLegacy, BlocksShorterThanTheDelayPassTheInputAfterIt) {
    for (int32_t length : {1, 2, 3, 4, 32}) {
        SCOPED_TRACE("blocks of " + std::to_string(length));
        Voice voice(at(44100.0f, length));
        voice.driver.streamStop(0, Hushgate::PinInput1, 0.5f);
        voice.legacy(0, true);
        voice.active(40, 1.0f);
        voice.driver.run(200 / length);
        for (int64_t s = 40; s < 200 / length * length; ++s)
            ASSERT_EQ(voice.out(s), s <= 42 ? 0.0f : 0.5f) << "sample " << s;
        EXPECT_TRUE(voice.askedForSleep());
    }
}

// Updates that stay on one side of 0 change nothing but the announcement: they neither
// restart nor end a legacy delay or a fade.
TEST(HushgateVoiceActive, UpdatesOnOneSideOfZeroChangeNothing) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        bool legacyMode;
        float first, second;          // at 62 and 64
        int64_t silentFrom, silentTo; // inclusive, or 0 and -1 for none
        bool faded;                   // a fade from 62 on
    } cases[] = {
        {"0.5 to 0.7 in a legacy delay", true, 0.5f, 0.7f, 62, 64, false},
        {"0.3 to 0.9 in pass-through", false, 0.3f, 0.9f, 0, -1, false},
        {"0 to -1 in a fade", false, 0.0f, -1.0f, 0, -1, true},
        {"-1 to NaN in a fade", false, -1.0f, nan, 0, -1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Voice voice(at(44100.0f, 32));
        voice.streaming(0);
        voice.legacy(0, c.legacyMode);
        if (c.faded) voice.active(0, 1.0f);
        voice.active(62, c.first);
        voice.active(64, c.second);
        voice.driver.run(4);
        for (int64_t s = 0; s < 4 * 32; ++s) {
            float expected = s >= c.silentFrom && s <= c.silentTo ? 0.0f : signal(s);
            if (c.faded && s >= 62) expected = voice.table()[263 - (s - 62)] * signal(s);
            ASSERT_EQ(bitsOf(voice.out(s)), bitsOf(expected)) << "sample " << s;
        }
    }
}

TEST(HushgateVoiceActive, AFirstValueOfZeroOrLessPassesTheInput) {
    for (float first : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        SCOPED_TRACE(first);
        Voice voice;
        voice.streaming(0);
        voice.active(10, first);
        voice.driver.run(8);
        for (int64_t s = 0; s < 8 * 64; ++s)
            ASSERT_EQ(voice.out(s), signal(s)) << "sample " << s;
        EXPECT_EQ(voice.announcements(), (Announcements{{0, 1}, {0, 1}, {10, 1}}));
    }
}

// The samples of a fade of 264 from p, given the table it reads.
void expectFadeWith(const Voice& voice, const float* curve, int64_t p) {
    for (int64_t s = p; s < p + 264; ++s)
        ASSERT_EQ(bitsOf(voice.out(s)), bitsOf(curve[263 - (s - p)] * signal(s))) << s;
    ASSERT_EQ(voice.out(p + 264), 0.0f);
}

TEST(HushgateSharing, InstancesOfOneRateShareOneTableFilledOnce) {
    mphost::HostSettings settings = at(44100.0f);
    RecordingHost host(settings);
    std::vector<IMpPlugin*> modules;
    for (int i = 0; i < 1000; ++i) {
        modules.push_back(library().create<IMpPlugin>(u"KVD Hushgate", SubTypeAudio, host));
        ASSERT_NE(modules.back(), nullptr);
        modules.back()->open();
    }
    EXPECT_EQ(host.sharedBufferCount(), 1u);
    ASSERT_EQ(host.requests.size(), 1000u);
    for (size_t i = 0; i < host.requests.size(); ++i) {
        EXPECT_EQ(host.requests[i].size, 265 * 4);
        EXPECT_EQ(host.requests[i].table, host.requests[0].table);
        EXPECT_EQ(host.requests[i].mustFill, i == 0 ? 1 : 0) << "instance " << i;
    }
    for (IMpPlugin* module : modules)
        EXPECT_EQ(module->release(), 0);
}

TEST(HushgateSharing, ASecondInstanceFadesWithTheTableAsTheHostHandsItOver) {
    RecordingHost host(at(44100.0f));
    Voice first(host);
    first.module->open();
    // A table the second instance must take as it stands, without filling it.
    float* table = host.requests.at(0).table;
    for (int32_t i = 0; i <= 264; ++i)
        table[i] = float(i) / 1024.0f;
    Voice second(host);
    second.streaming(0);
    second.active(0, 1.0f);
    second.active(100, 0.0f);
    second.driver.run(8);
    ASSERT_EQ(host.requests.size(), 2u);
    EXPECT_EQ(host.requests[1].table, table);
    EXPECT_EQ(host.requests[1].mustFill, 0);
    EXPECT_EQ(host.sharedBufferCount(), 1u);
    expectFadeWith(second, table, 100);
}

// A host without shared memory: each instance computes the same curve for itself, and a
// second open keeps or replaces it.
TEST(HushgatePrivateTable, FadesAsWithTheSharedTable) {
    Voice reference;
    reference.module->open();
    const float* shared = reference.table();
    const float rates[][2] = {{44100.0f, 44100.0f}, {8000.0f, 44100.0f}, {192000.0f, 44100.0f}};
    for (const auto& rate : rates) {
        SCOPED_TRACE(std::to_string(rate[0]) + " Hz, then 44100 Hz");
        mphost::HostSettings settings = at(rate[0]);
        settings.offerSharedBuffers = false;
        Voice voice(settings);
        EXPECT_EQ(voice.module->open(), Ok);
        voice.host.settings.sampleRate = rate[1];
        voice.streaming(0);
        voice.active(0, 1.0f);
        voice.active(100, 0.0f);
        voice.driver.run(8); // opens again
        EXPECT_EQ(voice.host.sharedBufferCount(), 0u);
        expectFadeWith(voice, shared, 100);
        EXPECT_EQ(voice.announcements().back(), (std::pair<int64_t, int32_t>{364, 0}));
    }
}

TEST(HushgatePrivateTable, WithoutMemoryForItADeactivationSilencesAtOnce) {
    mphost::HostSettings settings = at(44100.0f);
    settings.offerSharedBuffers = false;
    Voice voice(settings);
    voice.streaming(0);
    voice.active(0, 1.0f);
    voice.active(100, 0.0f);
    {
        const mptest::FailingAllocations noTable(265 * sizeof(float));
        voice.driver.run(4); // opens, without throwing
    }
    for (int64_t s = 0; s < 4 * 64; ++s)
        ASSERT_EQ(voice.out(s), s < 100 ? signal(s) : 0.0f) << "sample " << s;
    EXPECT_EQ(voice.announcements(), (Announcements{{0, 1}, {0, 1}, {100, 0}, {100, 0}}));
}

// The copy and clear loops against the per-sample rule at every alignment of the output and
// input, for every range up to past two of the clear's sixteen-sample loops and long ones,
// touching nothing outside the range.
TEST(HushgateLoops, CopyAndClearAtEveryAlignment) {
    const auto event = [](int32_t type, int32_t pinId, float value) {
        HostEvent e{};
        e.type = type;
        e.pinId = pinId;
        e.size = type == PinValue ? 4 : 0;
        std::memcpy(e.inlinePayload, &value, sizeof value);
        return e;
    };
    const float guard = -7.0f;
    std::vector<int32_t> counts(41);
    std::iota(counts.begin(), counts.end(), 0);
    counts.insert(counts.end(), {100, 123});
    for (bool clearing : {false, true}) {
        // At 100 Hz a deactivation silences at once; the streaming input keeps it awake.
        RecordingHost host(at(clearing ? 100.0f : 44100.0f));
        auto* module = library().create<IMpPlugin>(u"KVD Hushgate", SubTypeAudio, host);
        ASSERT_NE(module, nullptr);
        module->open();
        alignas(16) float input[128];
        alignas(16) float output[128];
        module->assignBuffer(Hushgate::PinInput1, input);
        module->assignBuffer(Hushgate::PinOutput, output);
        HostEvent setUp[] = {event(StreamStart, Hushgate::PinInput1, 0.0f),
                             event(PinValue, Hushgate::PinVoiceActive, 1.0f)};
        setUp[0].next = &setUp[1];
        module->process(1, setUp);
        HostEvent off = event(PinValue, Hushgate::PinVoiceActive, 0.0f);
        if (clearing) module->process(1, &off);

        for (int32_t inOffset = 0; inOffset < 4; ++inOffset)
            for (int32_t outOffset = 0; outOffset < 4; ++outOffset)
                for (int32_t count : counts) {
                    SCOPED_TRACE((clearing ? "clear, input at " : "copy, input at ") +
                                 std::to_string(inOffset) + ", output at " +
                                 std::to_string(outOffset) + ", " + std::to_string(count));
                    for (int32_t i = 0; i < 128; ++i) {
                        input[i] = signal(i);
                        output[i] = guard;
                    }
                    module->assignBuffer(Hushgate::PinInput1, input + inOffset);
                    module->assignBuffer(Hushgate::PinOutput, output + outOffset);
                    module->process(count, nullptr);
                    for (int32_t i = 0; i < 128; ++i) {
                        const int32_t k = i - outOffset;
                        float expected = guard;
                        if (k >= 0 && k < count) expected = clearing ? 0.0f : input[inOffset + k];
                        ASSERT_EQ(output[i], expected) << "at " << i;
                    }
                }
        EXPECT_EQ(module->release(), 0);
    }
}

} // namespace
