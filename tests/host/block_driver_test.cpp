// The host core's block driver running a probe module through a hundred blocks: value and
// streaming events, wind-down, sleep and waking, with the record of host calls and the output
// samples checked position by position against what the rules give.
#include "support/test_modules/probe.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace gmpi;
using mphost::BlockDriver;
using mphost::HostCall;
using mptest::Probe;

namespace {

constexpr int32_t length = 32;

HostCall streaming(int32_t position, int32_t isStreaming) {
    return {HostCall::SendPinStreaming, position, Probe::Out, isStreaming, 0, {}};
}
HostCall code(int32_t position, uint8_t value) {
    return {HostCall::SendPinValue, position, Probe::Code, 0, 0, {value, 0, 0, 0}};
}
const HostCall sleepRequest{HostCall::RequestSleep, 0, 0, 0, 0, {}};

int64_t at(int64_t block, int32_t time) {
    return block * length + time;
}

TEST(BlockDriver, AHundredBlocksOfEventsSleepAndWaking) {
    mphost::HostSettings settings;
    settings.blockLength = length;
    mphost::HostObject host(settings);
    auto* probe = new Probe(host.unknown());
    probe->addRef();
    {
        mptest::CountingDriver driver(host, *probe, {Probe::In0, Probe::In1}, {Probe::Out});
        const auto ramp = [](int64_t s) { return float(s) * 0.001f; };
        driver.pinValue(at(5, 7), Probe::Count, int32_t(3));
        driver.streamStop(at(10, 20), Probe::In0, 0.25f); // the output stops: wind down, sleep
        driver.streamStart(at(30, 4), Probe::In0, ramp);  // wakes it
        mphost::ScheduledEvent level;                     // a small payload through data
        level.block = 50;
        level.type = PinValue;
        level.pinId = Probe::Level;
        level.payload = {0x00, 0x00, 0x00, 0x3F}; // 0.5f
        level.place = mphost::PayloadPlace::Data;
        driver.addEvent(level);
        driver.streamStop(at(60, 31), Probe::In0, 1.0f);       // the last sample: sleep again
        driver.pinValue(at(80, 10), Probe::Count, int32_t(4)); // wakes it for one block
        driver.run(100);

        // What each block's calls must be.
        std::map<int64_t, std::vector<HostCall>> expected{
            {0, {streaming(0, 1), code(0, 0)}}, // GraphStart publishes both outputs
            {5, {code(7, 3)}},
            {10, {streaming(20, 0)}},
            {11, {sleepRequest}},
            {30, {streaming(4, 1)}},
            {60, {streaming(31, 0)}},
            {61, {sleepRequest}},
            {80, {code(10, 4), sleepRequest}},
        };
        for (int64_t block = 0; block < 100; ++block) {
            SCOPED_TRACE("block " + std::to_string(block));
            const auto calls = driver.callsOfBlock(block);
            const auto& wanted = expected[block];
            ASSERT_EQ(calls.size(), wanted.size());
            for (size_t i = 0; i < calls.size(); ++i)
                EXPECT_TRUE(calls[i] == wanted[i]) << "call " << i;
            const bool asleep = (block >= 12 && block < 30) || (block >= 62 && block != 80);
            EXPECT_EQ(driver.wasProcessed(block), !asleep);
        }

        // Where the module produces samples; elsewhere the buffer holds what it held.
        const auto produced = [](int64_t block, int32_t k) {
            if (block <= 10 || (block >= 31 && block <= 60)) return true;
            return (block == 11 && k < 20) || (block == 30 && k >= 4) || (block == 61 && k < 31);
        };
        const auto input = [&](int64_t s) {
            if (s < at(10, 20)) return 0.0f;
            if (s < at(30, 4)) return 0.25f;
            return s < at(60, 31) ? ramp(s) : 1.0f;
        };
        std::vector<float> buffer(length, 0.0f);
        const std::vector<float>& output = driver.output(Probe::Out);
        ASSERT_EQ(output.size(), size_t(100 * length));
        for (int64_t block = 0; block < 100; ++block) {
            for (int32_t k = 0; k < length; ++k) {
                const int64_t s = at(block, k);
                if (produced(block, k))
                    buffer[size_t(k)] = input(s) + (s >= at(50, 0) ? 0.5f : 0.0f);
                ASSERT_EQ(output[size_t(s)], buffer[size_t(k)]) << "sample " << s;
            }
        }
        EXPECT_TRUE(driver.problems().empty());
        EXPECT_EQ(driver.allocations, 0);
    }
    EXPECT_EQ(probe->release(), 0);
    EXPECT_EQ(host.outstandingReferences(), 0);
}

// Sends its code at a position past the block's end.
struct Misplacing : Probe {
    using Probe::Probe;
    void onPinsUpdated() override { code.setValue(count, length + 3); }
};

TEST(BlockDriver, ObjectsToPositionsOutsideTheBlock) {
    mphost::HostSettings settings;
    settings.blockLength = length;
    mphost::HostObject host(settings);
    auto* probe = new Misplacing(host.unknown());
    probe->addRef();
    {
        BlockDriver driver(host, *probe, {Probe::In0}, {Probe::Out});
        driver.pinValue(at(1, 2), Probe::Count, int32_t(6));
        driver.run(3);
        ASSERT_EQ(driver.problems().size(), 1u);
        EXPECT_EQ(driver.problems()[0], "block 1: pin 6 reported at position 35");
    }
    EXPECT_EQ(probe->release(), 0);
}

} // namespace
