// The reference host's host object: its services, switches, records and shared buffers.
#include "run/host_object.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace gmpi;
using mphost::HostCall;
using mphost::HostObject;
using mphost::HostSettings;

namespace {

// Asks for a service as a module would. The caller must name the interface that belongs to the
// iid, since the void pointer is cast unchecked, and must release what it gets.
template <typename Interface> Interface* query(HostObject& host, const MpGuid& iid) {
    // Starts as a non-null address that is never used, so a refusal that leaves the pointer
    // untouched is caught by the check below.
    void* result = reinterpret_cast<void*>(uintptr_t(1));
    const int32_t code = host.unknown()->queryInterface(iid, &result);
    EXPECT_EQ(code == Ok, result != nullptr);
    return static_cast<Interface*>(result);
}

TEST(HostObject, AnswersForItsServicesAndCountsTheReferences) {
    HostObject host;
    auto* audio = query<IMpAudioHost>(host, MP_IID_AUDIO_HOST);
    auto* gui = query<IMpGuiHost>(host, MP_IID_GUI_HOST);
    auto* unknown = query<IMpUnknown>(host, MP_IID_UNKNOWN);
    ASSERT_TRUE(audio && gui && unknown);
    // Asking for the base interface gives the same pointer as unknown(), so two pointers can be
    // compared to tell whether they are one object.
    EXPECT_EQ(unknown, host.unknown());
    EXPECT_EQ(query<IMpUnknown>(host, MP_IID_PLUGIN), nullptr);
    // Three queries succeeded. The refused one adds nothing, and neither does unknown(), which
    // hands out its pointer without counting it.
    EXPECT_EQ(host.outstandingReferences(), 3);
    audio->release();
    gui->release();
    unknown->release();
    EXPECT_EQ(host.outstandingReferences(), 0);
}

TEST(HostObject, SwitchesLeaveServicesOut) {
    HostSettings settings;
    settings.offerAudioHost = false;
    HostObject noAudio(settings);
    EXPECT_EQ(query<IMpAudioHost>(noAudio, MP_IID_AUDIO_HOST), nullptr);
    auto* gui = query<IMpGuiHost>(noAudio, MP_IID_GUI_HOST);
    ASSERT_NE(gui, nullptr);
    gui->release();

    // Back to the defaults first; otherwise the audio service would still be off and the second
    // host would lack both.
    settings = {};
    settings.offerGuiHost = false;
    HostObject noGui(settings);
    EXPECT_EQ(query<IMpGuiHost>(noGui, MP_IID_GUI_HOST), nullptr);
    EXPECT_EQ(noAudio.outstandingReferences() + noGui.outstandingReferences(), 0);
}

TEST(HostObject, ReportsItsSettingsAndRecordsCalls) {
    HostSettings settings;
    settings.sampleRate = 48000.0f;
    settings.blockLength = 96;
    HostObject host(settings);
    // The calls go through the interfaces, as a module makes them, and not through the host's own
    // type.
    IMpAudioHost& audio = host;
    IMpGuiHost& gui = host;

    int32_t blockLength = 0;
    float sampleRate = 0;
    audio.queryBlockLength(&blockLength);
    audio.querySampleRate(&sampleRate);
    EXPECT_EQ(blockLength, 96);
    EXPECT_EQ(sampleRate, 48000.0f);
    // The second query is there for the count below. Queries are counted apart and do not enter
    // the list of calls, which ends with four entries.
    audio.querySampleRate(&sampleRate);
    EXPECT_EQ(host.sampleRateQueries, 2);

    const float value = 0.5f;
    const uint8_t flag = 1;
    audio.sendPinValue(17, 3, sizeof value, &value);
    audio.sendPinStreaming(5, 2, 1);
    audio.requestSleep();
    gui.transmitPinValue(4, 1, &flag, 0);

    // The value is kept as its bytes: 0.5f is 0x3F000000, stored with the lowest byte first. The
    // entries must stand in the order of the calls. transmitPinValue has nothing to match the
    // first number of sendPinValue, so that field stays 0 and its 4 goes to the second.
    const HostCall expected[] = {
        {HostCall::SendPinValue, 17, 3, 0, 0, {0x00, 0x00, 0x00, 0x3F}},
        {HostCall::SendPinStreaming, 5, 2, 1, 0, {}},
        {HostCall::RequestSleep, 0, 0, 0, 0, {}},
        {HostCall::TransmitPinValue, 0, 4, 0, 0, {1}},
    };
    // Guards the indexing below against a shorter list.
    ASSERT_EQ(host.calls.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_TRUE(host.calls[i] == expected[i]) << "call " << i;
}

TEST(HostObject, OperationsNoModuleCallsAreUnsupported) {
    HostObject host;
    IMpAudioHost& audio = host;
    // The calls are made while the list is built, and their codes are compared afterwards.
    for (int32_t code :
         {audio.reserved4(), audio.reserved7(), audio.reserved8(), audio.reserved9(),
          audio.reserved10(), audio.reserved11(), audio.reserved12(), audio.reserved13()})
        EXPECT_EQ(code, Unsupported);
}

// What one obtainSharedBuffer call returned and stored, kept together so that the results of
// several calls can be compared.
struct Obtained {
    int32_t code;
    void* address;
    int32_t needsFill;
};

Obtained obtain(HostObject& host, const char16_t* name, float rate, int32_t size) {
    // The address 1 and the flag -1 are values no correct call stores. If a call leaves an output
    // untouched, the tests that expect null or 0 see it.
    Obtained o{0, reinterpret_cast<void*>(uintptr_t(1)), -1};
    o.code = static_cast<IMpAudioHost&>(host).obtainSharedBuffer(name, &o.address, rate, size,
                                                                 &o.needsFill);
    return o;
}

TEST(SharedBuffers, TheFirstCallerFillsAndTheOthersShare) {
    HostObject host;
    const Obtained first = obtain(host, u"Table", 44100.0f, 64);
    // Both ASSERTs must come before the bytes are read, as a refused call gives no block to read.
    ASSERT_EQ(first.code, Ok);
    ASSERT_NE(first.address, nullptr);
    EXPECT_NE(first.needsFill, 0);
    const auto* bytes = static_cast<const uint8_t*>(first.address);
    // A new block is all zeros before its first caller fills it. An ASSERT here stops at the first
    // wrong byte instead of reporting up to 64.
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(bytes[i], 0) << "byte " << i;

    const Obtained second = obtain(host, u"Table", 44100.0f, 64);
    EXPECT_EQ(second.code, Ok);
    EXPECT_EQ(second.address, first.address);
    EXPECT_EQ(second.needsFill, 0);

    // A request for 16 bytes fits in the 64 already there, so it shares that block and the count
    // stays at 1.
    const Obtained smaller = obtain(host, u"Table", 44100.0f, 16);
    EXPECT_EQ(smaller.address, first.address);
    EXPECT_EQ(host.sharedBufferCount(), 1u);
}

TEST(SharedBuffers, NameAndRateBitsEachMakeANewBuffer) {
    HostObject host;
    // A NaN is unequal to itself, so a search that compared rates as floats would make a new
    // buffer on each call.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Obtained a = obtain(host, u"Table", 44100.0f, 8);
    const Obtained b = obtain(host, u"Table", 48000.0f, 8);
    // Differs from the first only in the case of one letter, which is enough for a buffer of its
    // own.
    const Obtained c = obtain(host, u"table", 44100.0f, 8);
    // -0 and 0 are equal as floats but differ in the sign bit, so they get separate buffers.
    const Obtained d = obtain(host, u"Table", -0.0f, 8);
    const Obtained e = obtain(host, u"Table", 0.0f, 8);
    const Obtained n1 = obtain(host, u"Table", nan, 8);
    const Obtained n2 = obtain(host, u"Table", nan, 8);
    for (const Obtained& o : {a, b, c, d, e, n1})
        EXPECT_NE(o.needsFill, 0);
    EXPECT_EQ(n2.address, n1.address); // a NaN rate still finds its own buffer
    EXPECT_EQ(n2.needsFill, 0);
    // Seven calls, six buffers: only the second NaN request finds one that is already there.
    EXPECT_EQ(host.sharedBufferCount(), 6u);
}

TEST(SharedBuffers, RefusalsStoreNull) {
    HostObject host;
    ASSERT_EQ(obtain(host, u"Table", 44100.0f, 8).code, Ok);
    // A larger block than the one earlier callers hold cannot be given.
    const Obtained larger = obtain(host, u"Table", 44100.0f, 9);
    EXPECT_EQ(larger.code, Failed);
    EXPECT_EQ(larger.address, nullptr);
    EXPECT_EQ(larger.needsFill, 0);

    // Uses a new name, so the refusal comes from the negative size and not from a block that is
    // too small.
    const Obtained negative = obtain(host, u"Other", 44100.0f, -4);
    EXPECT_EQ(negative.code, Failed);
    EXPECT_EQ(negative.address, nullptr);

    HostSettings settings;
    settings.offerSharedBuffers = false;
    HostObject without(settings);
    const Obtained none = obtain(without, u"Table", 44100.0f, 8);
    // With the switch off the code is Unsupported, not Failed, so a module can tell a host without
    // the service from a refused request.
    EXPECT_EQ(none.code, Unsupported);
    EXPECT_EQ(none.address, nullptr);
    EXPECT_EQ(none.needsFill, 0);
}

TEST(SharedBuffers, AnEmptyBlockStillHasAnAddress) {
    HostObject host;
    const Obtained empty = obtain(host, u"Empty", 44100.0f, 0);
    EXPECT_EQ(empty.code, Ok);
    // A null address is left to mean a refusal, even when there are no bytes to give.
    EXPECT_NE(empty.address, nullptr);
}

} // namespace
