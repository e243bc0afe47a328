// Memory running out at every allocation in turn: while the factory builds each module, and
// while open prepares an audio module. createInstance answers Failed with null stored and
// leaves nothing behind (the sanitizer suite's leak check sees the rest); open answers Ok and
// falls back where it can.
#include "hushgate.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace gmpi;

namespace {

struct Creation {
    const char* library;
    const char16_t* moduleId;
    int32_t subType;
};

const Creation creations[] = {
    {"Fourstage", u"Kolvandra ADSR", SubTypeAudio},
    {"Gatespan", u"XLQ_Gatespan", SubTypeAudio},
    {"Bivox", u"XLQ_Bivox", SubTypeAudio},
    {"Hushgate", u"KVD Hushgate", SubTypeAudio},
    {"Tallystep", u"Kolvandra Tallystep", SubTypeGui},
};

// Longer than any module's construction takes, so that a sweep that never ends shows.
constexpr long mostAllocations = 1000;

TEST(AllocationFailure, CreateInstanceFailsCleanlyAtEveryAllocation) {
    for (const Creation& c : creations) {
        SCOPED_TRACE(c.library);
        IMpFactory* factory = mptest::watchedLibrary(c.library).factory;
        long k = 1;
        for (; k < mostAllocations; ++k) {
            SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
            mphost::HostObject host;
            void* object = mptest::garbage;
            int32_t result;
            bool failed;
            {
                const mptest::FailingAllocationNumber failing(k);
                result = factory->createInstance(c.moduleId, c.subType, host.unknown(), &object);
                failed = failing.failed();
            }
            if (!failed) {
                // The construction needs fewer than k allocations: it succeeds.
                EXPECT_EQ(result, Ok);
                ASSERT_NE(object, nullptr);
                EXPECT_EQ(static_cast<IMpUnknown*>(object)->release(), 0);
                break;
            }
            EXPECT_EQ(result, Failed);
            EXPECT_EQ(object, nullptr);
            // An audio module gives back what it took; a GUI object keeps its host's
            // reference, once it took it, for good, as it does when it lives.
            EXPECT_LE(host.outstandingReferences(), c.subType == SubTypeGui ? 1 : 0);
            EXPECT_GE(host.outstandingReferences(), 0);
        }
        EXPECT_GT(k, 1) << "the construction allocates nothing";
        EXPECT_LT(k, mostAllocations);
    }
}

// Only Hushgate allocates in open, when the host shares no fade table: a failure leaves it
// without a fade, so that a voice's end silences at once. The others allocate nothing there.
TEST(AllocationFailure, OpenAnswersOkAtEveryAllocation) {
    for (const Creation& c : creations) {
        if (c.subType != SubTypeAudio) continue;
        SCOPED_TRACE(c.library);
        const bool fades = c.moduleId == std::u16string(u"KVD Hushgate");
        long k = 1;
        for (; k < mostAllocations; ++k) {
            SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
            mphost::HostSettings settings;
            settings.offerSharedBuffers = false;
            settings.recordCalls = false;
            mphost::HostObject host(settings);
            IMpPlugin* plugin =
                mptest::watchedLibrary(c.library).create<IMpPlugin>(c.moduleId, c.subType, host);
            ASSERT_NE(plugin, nullptr);
            int32_t result;
            bool failed;
            {
                const mptest::FailingAllocationNumber failing(k);
                result = plugin->open();
                failed = failing.failed();
            }
            EXPECT_EQ(result, Ok);
            if (fades) {
                // A voice of a constant 0.5, ended at sample 10.
                std::vector<float> in(64, 0.5f), out(64, -1.0f);
                plugin->assignBuffer(Hushgate::PinInput1, in.data());
                plugin->assignBuffer(Hushgate::PinOutput, out.data());
                const float active = 1.0f, inactive = 0.0f;
                HostEvent events[3] = {};
                events[0] = {0, GraphStart, -1, 0, {}, nullptr, &events[1]};
                events[1] = {0, PinValue, Hushgate::PinVoiceActive, 4, {}, nullptr, &events[2]};
                events[2] = {10, PinValue, Hushgate::PinVoiceActive, 4, {}, nullptr, nullptr};
                std::memcpy(events[1].inlinePayload, &active, 4);
                std::memcpy(events[2].inlinePayload, &inactive, 4);
                plugin->process(64, events);
                EXPECT_EQ(out[9], 0.5f);
                if (failed)
                    EXPECT_EQ(out[10], 0.0f) << "no table, no fade";
                else
                    EXPECT_GT(out[10], 0.49f) << "the fade starts near full gain";
            }
            EXPECT_EQ(plugin->release(), 0);
            if (!failed) break;
        }
        EXPECT_EQ(k, fades ? 2 : 1) << "allocations in open";
    }
}

} // namespace
