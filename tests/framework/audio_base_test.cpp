// The audio module base and its pins, seen through a probe module: how process cuts a block
// at its events, the three passes, the pins' values and flags, and the sleep states.
// Every process call here is counted and must allocate nothing.
#include "run/host_object.h"
#include "support/allocation_counter.h"
#include "support/test_modules/probe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <tuple>
#include <vector>

using namespace gmpi;
using mphost::HostCall;
using mptest::Probe;
using mptest::ProbeEntry;

namespace {

constexpr int32_t blockLength = 64;

// A block's event list, built in code.
class Events {
public:
    template <typename T> Events& value(int32_t time, int32_t pinId, T v) {
        HostEvent& e = add(time, PinValue, pinId);
        e.size = int32_t(sizeof(T));
        std::memcpy(e.inlinePayload, &v, sizeof(T));
        return *this;
    }
    Events& event(int32_t time, int32_t type, int32_t pinId = 0) {
        add(time, type, pinId);
        return *this;
    }
    // A payload of any size at data, with other bytes in the inline field.
    Events& bytes(int32_t time, int32_t pinId, std::vector<uint8_t> payload, bool atData) {
        HostEvent& e = add(time, PinValue, pinId);
        e.size = int32_t(payload.size());
        std::fill(std::begin(e.inlinePayload), std::end(e.inlinePayload), uint8_t(0xA5));
        if (atData) {
            payloads.push_back(std::move(payload));
            e.data = payloads.back().data();
        } else {
            std::copy(payload.begin(), payload.begin() + std::min<size_t>(payload.size(), 8),
                      e.inlinePayload);
        }
        return *this;
    }
    const HostEvent* head() {
        for (size_t i = 0; i < list.size(); ++i)
            list[i].next = i + 1 < list.size() ? &list[i + 1] : nullptr;
        return list.empty() ? nullptr : list.data();
    }

private:
    HostEvent& add(int32_t time, int32_t type, int32_t pinId) {
        HostEvent e{};
        e.time = time;
        e.type = type;
        e.pinId = pinId;
        list.push_back(e);
        return list.back();
    }
    std::vector<HostEvent> list;
    std::vector<std::vector<uint8_t>> payloads;
};

mphost::HostSettings settingsWithBlock(int32_t length) {
    mphost::HostSettings settings;
    settings.blockLength = length;
    return settings;
}

class AudioBase : public ::testing::Test {
protected:
    void SetUp() override {
        probe = new Probe(host.unknown());
        probe->addRef();
        for (int32_t id : {Probe::In0, Probe::In1, Probe::Out})
            ASSERT_EQ(probe->assignBuffer(id, buffers[id].data()), Ok);
        for (int32_t i = 0; i < blockLength; ++i)
            buffers[Probe::In0][size_t(i)] = float(i);
    }
    void TearDown() override {
        EXPECT_EQ(probe->release(), 0);
        EXPECT_EQ(host.outstandingReferences(), 0);
    }

    // One block; the module may allocate nothing while it runs.
    void process(int32_t count, const HostEvent* events) {
        mptest::AllocationCounter counter;
        probe->process(count, events);
        EXPECT_EQ(counter.count(), 0) << "process allocated";
    }
    void process(Events& events) { process(blockLength, events.head()); }
    // Wakes the probe as a host does: the graph starts and the output announces itself.
    void startGraph() {
        process(Events().event(0, GraphStart));
        probe->clearLog();
        host.calls.clear();
    }

    std::vector<ProbeEntry> entries(ProbeEntry::Kind kind) const {
        std::vector<ProbeEntry> result;
        for (const ProbeEntry& e : *probe)
            if (e.kind == kind) result.push_back(e);
        return result;
    }
    std::vector<std::pair<int32_t, int32_t>> ranges() const {
        std::vector<std::pair<int32_t, int32_t>> result;
        for (const ProbeEntry& e : entries(ProbeEntry::Range))
            result.emplace_back(e.start, e.count);
        return result;
    }
    size_t sleepRequests() const {
        size_t n = 0;
        for (const HostCall& c : host.calls)
            n += c.kind == HostCall::RequestSleep;
        return n;
    }

    mphost::HostObject host{settingsWithBlock(blockLength)};
    Probe* probe = nullptr;
    std::vector<float> buffers[3] = {std::vector<float>(blockLength),
                                     std::vector<float>(blockLength),
                                     std::vector<float>(blockLength)};
};

using Ranges = std::vector<std::pair<int32_t, int32_t>>;

TEST_F(AudioBase, CutsTheBlockAtEventTimes) {
    startGraph();
    Events events;
    events.value(0, Probe::Level, 1.0f).value(10, Probe::Level, 2.0f).value(10, Probe::Flag, true);
    events.value(30, Probe::Count, 3);
    process(events);
    // Nothing runs before the events at 0; one range between each pair of times.
    EXPECT_EQ(ranges(), (Ranges{{0, 10}, {10, 20}, {30, 34}}));
    EXPECT_EQ(buffers[Probe::Out][9], 9.0f + 1.0f);
    EXPECT_EQ(buffers[Probe::Out][10], 10.0f + 2.0f);
}

TEST_F(AudioBase, ABlockWithoutEventsIsOneRangeEvenWhenEmpty) {
    startGraph();
    process(blockLength, nullptr);
    process(0, nullptr);
    EXPECT_EQ(ranges(), (Ranges{{0, blockLength}, {0, 0}}));
}

TEST_F(AudioBase, AllPinsSeeTheirEventsBeforeAnyHandlerRuns) {
    startGraph();
    // The level's handler runs in the second pass and already sees the flag's new value.
    Events events;
    events.value(12, Probe::Level, 0.5f).value(12, Probe::Flag, true);
    process(events);
    const auto handled = entries(ProbeEntry::Handler);
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].levelSeen, 0.5f);
    EXPECT_TRUE(handled[0].flagSeen);
    EXPECT_EQ(handled[0].position, 12);

    const auto updates = entries(ProbeEntry::PinsUpdated);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].updated, 1u << Probe::Level | 1u << Probe::Flag);
    // The flags are clear again before the samples after the event run.
    for (const ProbeEntry& range : entries(ProbeEntry::Range))
        EXPECT_EQ(range.updated, 0u);
}

// An event alone at its time takes the three passes as a group does: the handler after the
// pin took the event, onPinsUpdated while the flag is set, the flag clear for the samples after.
TEST_F(AudioBase, AnEventAloneAtItsTimeTakesTheThreePasses) {
    struct Case {
        const char* name;
        Events events; // one event at 20
        bool handled;  // the level's handler runs
        bool updates;  // onPinsUpdated runs
        uint32_t updated;
    };
    const uint32_t level = 1u << Probe::Level;
    Case cases[] = {
        {"PinValue for the pin with a handler", Events().value(20, Probe::Level, 0.5f), true, true,
         level},
        {"PinMessage for the pin with a handler", Events().event(20, PinMessage, Probe::Level),
         true, false, 0},
        {"PinValue", Events().value(20, Probe::Flag, true), false, true, 1u << Probe::Flag},
        {"StreamStart for an input", Events().event(20, StreamStart, Probe::In1), false, true,
         1u << Probe::In1},
        {"StreamStop for an output", Events().event(20, StreamStop, Probe::Out), false, true, 0},
        {"PinValue for an unknown pin", Events().value(20, 99, 0.5f), false, true, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        startGraph();
        process(c.events);
        std::vector<ProbeEntry::Kind> expected{ProbeEntry::Range};
        if (c.handled) expected.push_back(ProbeEntry::Handler);
        if (c.updates) expected.push_back(ProbeEntry::PinsUpdated);
        expected.push_back(ProbeEntry::Range);
        std::vector<ProbeEntry::Kind> seen;
        for (const ProbeEntry& e : *probe) {
            seen.push_back(e.kind);
            EXPECT_EQ(e.updated, e.kind == ProbeEntry::Range ? 0u : c.updated) << e.kind;
            if (e.kind != ProbeEntry::Range) {
                EXPECT_EQ(e.position, 20);
            }
            if (e.kind == ProbeEntry::Handler) {
                EXPECT_EQ(e.levelSeen, 0.5f); // the last value the level took
            }
        }
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(ranges(), (Ranges{{0, 20}, {20, 44}}));
    }
}

TEST_F(AudioBase, OnlyValueAndStreamingEventsCallOnPinsUpdated) {
    struct Case {
        const char* name;
        int32_t type;
        int32_t pinId;
        bool updates;
    };
    const Case cases[] = {
        {"PinValue", PinValue, Probe::Level, true},
        {"StreamStart", StreamStart, Probe::In1, true},
        {"StreamStop", StreamStop, Probe::In1, true},
        {"PinValue for an unknown pin", PinValue, 99, true},
        {"PinMessage", PinMessage, Probe::Level, false},
        {"GraphStart", GraphStart, -1, false},
        {"type 99", 99, Probe::Level, false},
        {"type 105", 105, Probe::Level, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        probe->clearLog();
        process(Events().event(20, c.type, c.pinId));
        EXPECT_EQ(entries(ProbeEntry::PinsUpdated).size(), c.updates ? 1u : 0u);
    }
}

TEST_F(AudioBase, AnUnknownTypeSplitsTheBlockAndDeliversNothing) {
    startGraph();
    process(Events().event(25, 99, Probe::Level));
    EXPECT_EQ(ranges(), (Ranges{{0, 25}, {25, 39}}));
    EXPECT_EQ(entries(ProbeEntry::Range)[1].position, 25);
    EXPECT_TRUE(entries(ProbeEntry::Handler).empty());
}

TEST_F(AudioBase, EventsAtOrBeyondTheBlockEndAreNeverDelivered) {
    for (int32_t time : {blockLength, blockLength + 5, std::numeric_limits<int32_t>::max()}) {
        SCOPED_TRACE(time);
        startGraph();
        Events events;
        events.value(time, Probe::Level, 7.0f).value(time + 0, Probe::Count, 9);
        process(events);
        EXPECT_EQ(ranges(), (Ranges{{0, blockLength}}));
        EXPECT_EQ(probe->level.getValue(), 0.0f);
        EXPECT_EQ(probe->count.getValue(), 0);
        EXPECT_TRUE(entries(ProbeEntry::PinsUpdated).empty());
    }
}

TEST_F(AudioBase, BlockPositionHoldsTheLastGroupsTimeIntoTheNextBlock) {
    startGraph();
    process(Events().value(30, Probe::Level, 1.0f));
    probe->clearLog();
    process(blockLength, nullptr);
    ASSERT_EQ(entries(ProbeEntry::Range).size(), 1u);
    EXPECT_EQ(entries(ProbeEntry::Range)[0].position, 30);
    EXPECT_EQ(probe->blockPosition(), 30);
}

TEST_F(AudioBase, OutOfOrderAndNegativeTimesAreHandledAtOnce) {
    startGraph();
    Events events;
    events.value(-3, Probe::Level, 1.0f).value(20, Probe::Level, 2.0f).value(5, Probe::Level, 3.0f);
    process(events);
    // The negative time at position 0, the earlier time where it falls, no samples for either.
    EXPECT_EQ(ranges(), (Ranges{{0, 20}, {20, 44}}));
    const auto handled = entries(ProbeEntry::Handler);
    ASSERT_EQ(handled.size(), 3u);
    EXPECT_EQ(handled[0].position, 0);
    EXPECT_EQ(handled[1].position, 20);
    EXPECT_EQ(handled[2].position, 5);
    EXPECT_EQ(buffers[Probe::Out][19], 19.0f + 1.0f);
    EXPECT_EQ(buffers[Probe::Out][20], 20.0f + 3.0f);
}

// The distance from the current position to INT32_MIN does not fit 32 bits: the event is
// still far behind, handled at once at position 0, not taken for one far ahead.
TEST_F(AudioBase, TheLowestTimeAfterALaterEventIsHandledAtOnce) {
    startGraph();
    Events events;
    events.value(20, Probe::Level, 2.0f).value(INT32_MIN, Probe::Level, 3.0f);
    events.value(INT32_MAX, Probe::Level, 4.0f);
    process(events);
    EXPECT_EQ(ranges(), (Ranges{{0, 20}, {20, 44}}));
    const auto handled = entries(ProbeEntry::Handler);
    ASSERT_EQ(handled.size(), 2u);
    EXPECT_EQ(handled[1].position, 0);
    EXPECT_EQ(handled[1].levelSeen, 3.0f);
    EXPECT_EQ(buffers[Probe::Out][20], 20.0f + 3.0f);
}

// No sample of an empty block is a position for an event: none is dispatched, and the
// sub-process runs once with a count of 0, as in an empty block without events.
TEST_F(AudioBase, ABlockOfNoSamplesDispatchesNoEvents) {
    startGraph();
    Events events;
    events.event(0, StreamStart, Probe::In1).value(0, Probe::Level, 1.0f).event(0, GraphStart);
    process(0, events.head());
    EXPECT_EQ(ranges(), (Ranges{{0, 0}}));
    EXPECT_TRUE(entries(ProbeEntry::PinsUpdated).empty());
    EXPECT_TRUE(entries(ProbeEntry::Handler).empty());
    EXPECT_FALSE(probe->in1.isStreaming());
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(AudioBase, GetValueOfANegativePositionReadsAtTheEventsPosition) {
    buffers[Probe::In1][17] = 4.25f;
    buffers[Probe::In1][0] = -1.0f;
    process(Events().value(17, Probe::Level, 1.0f));
    EXPECT_EQ(probe->in1.getValue(-5), 4.25f);
    EXPECT_EQ(probe->in1.getValue(), 4.25f);
    EXPECT_EQ(probe->in1.getValue(0), -1.0f);
    process(Events().value(-9, Probe::Level, 1.0f));
    EXPECT_EQ(probe->in1.getValue(), -1.0f); // position 0, not before the buffer
}

struct PayloadCase {
    const char* name;
    int32_t pinId;
    std::vector<uint8_t> bytes;
    bool atData;
    int32_t size;      // as the event says; -1: the payload's own
    uint32_t expected; // the value's bits (a bool as 0 or 1)
};

TEST_F(AudioBase, PayloadsOfAnySizeReadNothingOutOfBounds) {
    const PayloadCase cases[] = {
        {"bool 4-byte 256", Probe::Flag, {0x00, 0x01, 0x00, 0x00}, false, -1, 1},
        {"bool 1-byte 0", Probe::Flag, {0x00}, false, -1, 0},
        {"bool 1-byte 2", Probe::Flag, {0x02}, false, -1, 1},
        {"bool 2-byte, first 0", Probe::Flag, {0x00, 0x01}, true, -1, 0},
        {"bool size 0", Probe::Flag, {0x01}, false, 0, 0},
        {"bool size -4", Probe::Flag, {0x01}, false, -4, 0},
        {"int 4 bytes", Probe::Count, {0xFF, 0xFF, 0xFF, 0xFF}, false, -1, 0xFFFFFFFF},
        {"int 2 bytes", Probe::Count, {0x34, 0x12}, true, -1, 0x1234},
        {"int 8 bytes", Probe::Count, {1, 2, 3, 4, 5, 6, 7, 8}, true, -1, 0x04030201},
        {"int size 0", Probe::Count, {0x7F}, false, 0, 0},
        {"int at data, small", Probe::Count, {0x05, 0, 0, 0}, true, -1, 5},
        // With data null only the 8 inline bytes exist, whatever the size says.
        {"int inline, size 100", Probe::Count, {9, 0, 0, 0, 1, 1, 1, 1}, false, 100, 9},
        {"float 4 bytes", Probe::Level, {0x00, 0x00, 0x80, 0x3F}, false, -1, 0x3F800000},
        {"float 3 bytes", Probe::Level, {0x00, 0x00, 0x80}, true, -1, 0x00800000},
    };
    for (const PayloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Start from a value the payload must overwrite.
        process(Events().bytes(0, c.pinId, {0xEE, 0xEE, 0xEE, 0xEE}, false));
        Events events;
        events.bytes(3, c.pinId, c.bytes, c.atData);
        const HostEvent* head = events.head();
        if (c.size != -1) const_cast<HostEvent*>(head)->size = c.size;
        process(blockLength, head);
        uint32_t bits = 0;
        if (c.pinId == Probe::Flag)
            bits = probe->flag.getValue() ? 1 : 0;
        else if (c.pinId == Probe::Count)
            bits = uint32_t(probe->count.getValue());
        else {
            const float v = probe->level.getValue();
            std::memcpy(&bits, &v, 4);
        }
        EXPECT_EQ(bits, c.expected);
    }
}

TEST_F(AudioBase, SetValueSendsOnlyChangesAtTheirPosition) {
    startGraph();
    probe->code.setValue(0); // the value a pin starts with
    probe->code.setValue(5, 17);
    probe->code.setValue(5, 20);
    process(Events().value(9, Probe::Count, 6).value(40, Probe::Count, 6));
    const HostCall expected[] = {{HostCall::SendPinValue, 17, Probe::Code, 0, 0, {5, 0, 0, 0}},
                                 {HostCall::SendPinValue, 9, Probe::Code, 0, 0, {6, 0, 0, 0}}};
    ASSERT_EQ(host.calls.size(), 2u);
    EXPECT_TRUE(host.calls[0] == expected[0]);
    EXPECT_TRUE(host.calls[1] == expected[1]);
}

TEST_F(AudioBase, GraphStartPublishesEveryOutputInIdOrder) {
    probe->code.setValue(3, 0);
    host.calls.clear();
    process(Events().event(4, GraphStart));
    const HostCall expected[] = {{HostCall::SendPinStreaming, 4, Probe::Out, 1, 0, {}},
                                 {HostCall::SendPinValue, 4, Probe::Code, 0, 0, {3, 0, 0, 0}}};
    ASSERT_EQ(host.calls.size(), 2u);
    EXPECT_TRUE(host.calls[0] == expected[0]);
    EXPECT_TRUE(host.calls[1] == expected[1]);
    // Publishing an input tells the host nothing.
    probe->in0.publish();
    probe->level.publish(); // a control input does send its value
    EXPECT_EQ(host.calls.size(), 3u);
}

TEST_F(AudioBase, StreamingFlagsAndCountsPerPin) {
    startGraph();
    probe->followInput = false;
    // StreamStart on an input that already streams: updated, but counted once.
    process(Events().event(1, StreamStart, Probe::In1));
    process(Events().event(2, StreamStart, Probe::In1));
    auto updates = entries(ProbeEntry::PinsUpdated);
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[1].updated, 1u << Probe::In1);
    EXPECT_TRUE(probe->in1.isStreaming());

    // StreamStop addressed to the output changes nothing in it, yet onPinsUpdated runs.
    probe->clearLog();
    process(Events().event(3, StreamStop, Probe::Out));
    EXPECT_TRUE(probe->out.isStreaming());
    EXPECT_EQ(entries(ProbeEntry::PinsUpdated).size(), 1u);

    // The output's announcement is told twice, counted once: after it stops, the input's
    // StreamStop leaves nothing streaming, and the module winds down for one block length,
    // here the whole block, at whose end it asks for sleep.
    host.calls.clear();
    probe->out.setStreaming(true, 5);
    probe->out.setStreaming(true, 6);
    EXPECT_EQ(host.calls.size(), 2u);
    probe->out.setStreaming(false, 7);
    probe->clearLog();
    process(Events().event(0, StreamStop, Probe::In1));
    EXPECT_EQ(ranges(), (Ranges{{0, blockLength}}));
    EXPECT_EQ(sleepRequests(), 1u);
}

TEST_F(AudioBase, AssignBufferRefusesUnknownPins) {
    EXPECT_EQ(probe->assignBuffer(Probe::PinCount, buffers[0].data()), Failed);
    EXPECT_EQ(probe->assignBuffer(-1, buffers[0].data()), Failed);
    EXPECT_EQ(probe->assignBuffer(Probe::Level, nullptr), Ok); // control pins ignore it
}

TEST_F(AudioBase, ANewModuleProducesNothingAndAsksForSleep) {
    process(blockLength, nullptr);
    EXPECT_TRUE(ranges().empty());
    ASSERT_EQ(host.calls.size(), 1u);
    EXPECT_EQ(host.calls[0].kind, HostCall::RequestSleep);
    // A range that ends before the block's end does not ask.
    process(Events().value(10, Probe::Level, 1.0f).value(10, Probe::Flag, true));
    EXPECT_EQ(sleepRequests(), 2u);
}

TEST_F(AudioBase, WindsDownForOneBlockLengthThenSleeps) {
    startGraph();
    // The input stops streaming at 10 in block 0: the output follows, and the chosen
    // routine runs for exactly one block length more, to sample 9 of the next block.
    process(Events().event(0, StreamStart, Probe::In0));
    process(Events().event(10, StreamStop, Probe::In0));
    EXPECT_EQ(sleepRequests(), 0u);
    probe->clearLog();
    process(blockLength, nullptr);
    EXPECT_EQ(ranges(), (Ranges{{0, 10}}));
    EXPECT_EQ(sleepRequests(), 1u);
    // Asleep: ranges produce nothing, and a range reaching the end asks again.
    probe->clearLog();
    process(blockLength, nullptr);
    EXPECT_TRUE(ranges().empty());
    EXPECT_EQ(sleepRequests(), 2u);
    // A streaming input wakes it at the event's sample.
    process(Events().event(33, StreamStart, Probe::In0));
    EXPECT_EQ(ranges(), (Ranges{{33, 31}}));
}

TEST_F(AudioBase, AnAnnouncementWhileAskingForSleepWindsDownAgain) {
    process(blockLength, nullptr); // a new module asks for sleep
    // The output announces that it does not stream (it never did): the countdown restarts,
    // and the module runs one more block length, asking again where it ends.
    probe->out.setStreaming(false, 0);
    process(blockLength, nullptr);
    process(blockLength, nullptr);
    EXPECT_EQ(ranges(), (Ranges{{0, blockLength}}));
    EXPECT_EQ(sleepRequests(), 3u);
}

TEST_F(AudioBase, ARoutineSelectedWhileWindingDownRunsInsideTheWindDown) {
    startGraph();
    probe->out.setStreaming(false, 0); // winding down, countdown one block
    probe->selectSubProcess(&Probe::mark);
    EXPECT_TRUE(probe->currentSubProcess() == probe->subProcessOf(&Probe::mark));
    // Still the wind-down: mark runs for the countdown, which ends with the block, and the
    // module asks for sleep there and at the end of every block after it.
    process(Events().value(16, Probe::Level, 1.0f));
    EXPECT_EQ(sleepRequests(), 1u);
    process(blockLength, nullptr);
    EXPECT_EQ(sleepRequests(), 2u);
    const auto runs = entries(ProbeEntry::Range);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].routine, 2);
    EXPECT_EQ(runs[1].routine, 2);
    EXPECT_EQ(runs[0].count + runs[1].count, blockLength);
}

// The routine a range runs follows the last selection, whether it was made awake, or while
// asleep and the module then woke at an event's sample (the parameter).
class AudioBaseSelection : public AudioBase, public ::testing::WithParamInterface<bool> {};

TEST_P(AudioBaseSelection, TheRoutineSelectedLastRunsFromTheNextRangeOn) {
    const bool asleepFirst = GetParam();
    startGraph();
    if (asleepFirst) {
        probe->out.setStreaming(false, 0);
        process(blockLength, nullptr);
        ASSERT_EQ(sleepRequests(), 1u);
    }
    probe->selectSubProcess(&Probe::mark);
    probe->clearLog();
    process(Events().event(20, StreamStart, Probe::In0));
    probe->selectSubProcess(&Probe::copy);
    process(blockLength, nullptr);
    using Runs = std::vector<std::tuple<int32_t, int32_t, int32_t>>;
    Runs seen;
    for (const ProbeEntry& e : entries(ProbeEntry::Range))
        seen.emplace_back(e.start, e.count, e.routine);
    // Asleep, the samples before the waking event are not produced.
    const Runs expected = asleepFirst ? Runs{{20, 44, 2}, {0, blockLength, 1}}
                                      : Runs{{0, 20, 2}, {20, 44, 2}, {0, blockLength, 1}};
    EXPECT_EQ(seen, expected);
}

INSTANTIATE_TEST_SUITE_P(AwakeOrWoken, AudioBaseSelection, ::testing::Bool());

TEST_F(AudioBase, SleepModeNeverGivesControlBackAtOnce) {
    probe->allowSleep(false);
    process(blockLength, nullptr); // asking for sleep, but it may not
    EXPECT_EQ(ranges(), (Ranges{{0, blockLength}}));
    EXPECT_EQ(sleepRequests(), 0u);
    probe->out.setStreaming(false, 0);
    process(blockLength, nullptr);
    process(blockLength, nullptr);
    EXPECT_EQ(ranges().size(), 3u);
    EXPECT_EQ(sleepRequests(), 0u);
}

TEST_F(AudioBase, AllowSleepWindsDownAtOnceEvenWhileStreaming) {
    startGraph();
    process(Events().event(0, StreamStart, Probe::In0));
    probe->restartSleepCountdown();
    probe->allowSleep(true);
    probe->clearLog();
    process(blockLength, nullptr); // the countdown's block, ending where the block ends
    EXPECT_EQ(ranges(), (Ranges{{0, blockLength}}));
    EXPECT_EQ(sleepRequests(), 1u);
    process(blockLength, nullptr);
    EXPECT_EQ(sleepRequests(), 2u);
    // A streaming event no longer wakes it: the module allows sleep.
    probe->clearLog();
    process(Events().event(5, StreamStart, Probe::In1));
    EXPECT_TRUE(ranges().empty());
}

// The last stream to stop is an input's: the output still holds what the input made of it,
// so the wind-down starts over and writes every sample of the buffer once more.
TEST_F(AudioBase, AnInputThatStopsLastRestartsTheCountdown) {
    startGraph();
    probe->followInput = false;
    probe->out.setStreaming(false, 0); // nothing streams: winding down, countdown one block
    // 40 samples of the countdown run out before a streaming input wakes the module.
    process(Events().event(40, StreamStart, Probe::In1));
    // When the input stops at 32, a full block length runs from there: 32 samples in this
    // block, 32 in the next, then the module asks for sleep. The 24 samples left of the old
    // countdown would have left 32 to 63 of the next buffer unwritten.
    probe->clearLog();
    process(Events().event(32, StreamStop, Probe::In1));
    EXPECT_EQ(ranges(), (Ranges{{0, 32}, {32, 32}}));
    EXPECT_EQ(sleepRequests(), 0u);
    probe->clearLog();
    process(blockLength, nullptr);
    EXPECT_EQ(ranges(), (Ranges{{0, 32}}));
    EXPECT_EQ(sleepRequests(), 1u);
}

TEST_F(AudioBase, RepeatedNotStreamingAnnouncementsNeverSleep) {
    startGraph();
    // The input's StreamStop at 10 makes the output announce, every block, that it does not
    // stream; each announcement restarts the countdown before it runs out.
    for (int block = 0; block < 20; ++block)
        process(Events().event(10, StreamStop, Probe::In0));
    EXPECT_EQ(sleepRequests(), 0u);
    int32_t produced = 0;
    for (const auto& [start, count] : ranges())
        produced += count;
    EXPECT_EQ(produced, 20 * blockLength);
}

// Pins under small, large and negative ids, one id taken twice.
class PinsById : public MpBase {
public:
    explicit PinsById(IMpUnknown* host) : MpBase(host) {
        registerPin(0, first);
        registerPin(0, second); // taken: the first pin keeps it
        registerPin(31, small);
        registerPin(32, large);
        registerPin(100000, far);
        registerPin(-3, negative);
    }
    MpIntInPin first, second, small, large, far, negative;
};

TEST(AudioBasePins, AnEventReachesTheFirstPinRegisteredUnderItsIdAndNoOther) {
    for (const bool together : {true, false}) {
        SCOPED_TRACE(together ? "at one time" : "each at its own time");
        mphost::HostObject host{settingsWithBlock(blockLength)};
        PinsById module(host.unknown());
        Events events;
        int32_t time = 0;
        auto at = [&] { return together ? 5 : time++; };
        // Ids 1, 33 and -1 have no pin.
        for (const auto& [id, value] : std::vector<std::pair<int32_t, int32_t>>{
                 {0, 1}, {1, 9}, {31, 2}, {32, 3}, {33, 9}, {100000, 4}, {-3, 5}, {-1, 9}})
            events.value(at(), id, value);
        module.process(blockLength, events.head());
        EXPECT_EQ(module.first.getValue(), 1);
        EXPECT_EQ(module.second.getValue(), 0);
        EXPECT_EQ(module.small.getValue(), 2);
        EXPECT_EQ(module.large.getValue(), 3);
        EXPECT_EQ(module.far.getValue(), 4);
        EXPECT_EQ(module.negative.getValue(), 5);
    }
}

// The table slot of a virtual operation, read from its member pointer as the Itanium C++ ABI
// of gcc and mingw lays it out: one more than the slot's byte offset. A destructor takes two
// slots there.
template <typename Member> std::ptrdiff_t slotOf(Member member) {
    static_assert(sizeof(member) == 2 * sizeof(std::ptrdiff_t), "a member function pointer");
    std::ptrdiff_t word = 0;
    std::memcpy(&word, &member, sizeof word);
    EXPECT_EQ(word & 1, 1) << "not a virtual operation";
    return (word - 1) / std::ptrdiff_t(sizeof(void*));
}

// Module objects and pins keep their operations in the order a module built on them relies on:
// the pins' nine base operations (the destructor first), then storeRaw and the value's.
TEST(AudioBaseTables, OperationsKeepTheirSlots) {
    const std::vector<std::tuple<const char*, std::ptrdiff_t, std::ptrdiff_t>> slots = {
        {"MpBase::queryInterface", slotOf(&MpBase::queryInterface), 0},
        {"MpBase::addRef", slotOf(&MpBase::addRef), 1},
        {"MpBase::release", slotOf(&MpBase::release), 2},
        {"MpBase::open", slotOf(&MpBase::open), 3},
        {"MpBase::assignBuffer", slotOf(&MpBase::assignBuffer), 4},
        {"MpBase::process", slotOf(&MpBase::process), 5},
        {"MpBase::receiveMessage", slotOf(&MpBase::receiveMessage), 6},
        {"MpBase::receivePinBytes", slotOf(&MpBase::receivePinBytes), 9},
        {"MpBase::onPinsUpdated", slotOf(&MpBase::onPinsUpdated), 10},
        {"MpBase::onGraphStarted", slotOf(&MpBase::onGraphStarted), 11},
        {"MpPinBase::attachBuffer", slotOf(&MpPinBase::attachBuffer), 2},
        {"MpPinBase::beforeEvent", slotOf(&MpPinBase::beforeEvent), 3},
        {"MpPinBase::onEvent", slotOf(&MpPinBase::onEvent), 4},
        {"MpPinBase::afterEvent", slotOf(&MpPinBase::afterEvent), 5},
        {"MpPinBase::dataType", slotOf(&MpPinBase::dataType), 6},
        {"MpPinBase::pinDirection", slotOf(&MpPinBase::pinDirection), 7},
        {"MpPinBase::defaultHandler", slotOf(&MpPinBase::defaultHandler), 8},
        {"MpPinBase::publish", slotOf(&MpPinBase::publish), 9},
        {"MpAudioInPin::storeRaw", slotOf(&MpAudioInPin::storeRaw), 10},
        {"MpAudioOutPin::storeRaw", slotOf(&MpAudioOutPin::storeRaw), 10},
        {"MpFloatInPin::storeRaw", slotOf(&MpFloatInPin::storeRaw), 10},
        {"MpBoolInPin::rawSize", slotOf(&MpBoolInPin::rawSize), 11},
        {"MpIntOutPin::rawValue", slotOf(&MpIntOutPin::rawValue), 12},
    };
    for (const auto& [name, slot, expected] : slots)
        EXPECT_EQ(slot, expected) << name;
}

TEST(AudioBaseHost, AHostWithoutTheAudioServiceFailsConstruction) {
    mphost::HostSettings settings;
    settings.offerAudioHost = false;
    mphost::HostObject host(settings);
    EXPECT_THROW(Probe probe(host.unknown()), std::runtime_error);
    EXPECT_THROW(Probe probe(nullptr), std::runtime_error);
    EXPECT_EQ(host.outstandingReferences(), 0);
}

} // namespace
