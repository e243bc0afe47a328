// The GUI module base and the GUI pins, seen from the host through "Test Gui Pins"
// (tests/support/test_modules/test_gui_pins.h), which sends back what its pins hold.
#include "support/gui_test_support.h"
#include "support/test_modules/test_gui_pins.h"
#include "support/test_support.h"

#include <string>
#include <vector>

using namespace gmpi;
using namespace guitest;
using mphost::HostCall;

namespace {

using mptest::countOf;
using mptest::garbage;

// What a pin's handler sent on announcePin.
struct Report {
    Bytes value;
    // No real report gives -1, so a Report that announce left unfilled matches neither a changed
    // flag of 0 or 1 nor one of the data types expected below.
    int32_t changed = -1;
    int32_t dataType = -1;
};

// GoogleTest builds a new fixture for every test, so no pin value, reference count or recorded
// call carries over from one test to the next.
class GuiBaseTest : public ::testing::Test {
protected:
    // Gives back the one reference the fixture holds. A test that releases it itself must set gui
    // to null, or the object would be released twice.
    ~GuiBaseTest() override {
        if (gui) gui->release();
    }

    // The caller owns the reference in the returned pointer and must release it.
    IMpUserInterface* create() {
        return loaded.create<IMpUserInterface>(u"Test Gui Pins", SubTypeGui, host);
    }

    // Announces a pin with a handler and reads its report: the pin's value, then the two
    // report values.
    Report announce(IMpUserInterface* object, int32_t pinId) {
        // Calls recorded earlier are dropped, so the count below covers this announcement alone.
        host.calls.clear();
        EXPECT_EQ(object->announcePin(pinId, 0), Ok);
        Report report;
        // The calls are indexed below, so any other number must end here. ADD_FAILURE marks the
        // test as failed but does not stop it, and the caller goes on with the default report.
        if (host.calls.size() != 3) {
            ADD_FAILURE() << host.calls.size() << " calls";
            return report;
        }
        for (const HostCall& call : host.calls) {
            EXPECT_EQ(call.kind, HostCall::TransmitPinValue);
            EXPECT_EQ(call.voice, 0);
        }
        EXPECT_EQ(host.calls[0].pinId, pinId);
        EXPECT_EQ(host.calls[1].pinId, testgui::Changed);
        EXPECT_EQ(host.calls[2].pinId, testgui::DataType);
        report.value = host.calls[0].bytes;
        report.changed = intOf(host.calls[1].bytes);
        report.dataType = intOf(host.calls[2].bytes);
        return report;
    }

    // The order of these members matters. The initializer of gui uses loaded and host, so both
    // must be declared before it. On the way out the destructor body releases gui first, and only
    // then are host and loaded destroyed, so the object's last calls still find its host and its
    // code.
    LoadedLibrary loaded{"MpTestModules"};
    mphost::HostObject host;
    IMpUserInterface* gui = create();
};

TEST_F(GuiBaseTest, PinsStartEmptyAndReportTheirDataTypes) {
    ASSERT_NE(gui, nullptr);
    const Report intPin = announce(gui, testgui::IntPin);
    // With nothing delivered yet, the int pin sends four zero bytes, the bool pin one, and the
    // text pin none at all.
    EXPECT_EQ(intPin.value, Bytes(4, 0));
    EXPECT_EQ(intPin.dataType, 8);
    const Report boolPin = announce(gui, testgui::BoolPin);
    EXPECT_EQ(boolPin.value, Bytes{0});
    EXPECT_EQ(boolPin.dataType, 4);
    const Report textPin = announce(gui, testgui::TextPin);
    EXPECT_EQ(textPin.value, Bytes{});
    EXPECT_EQ(textPin.dataType, 1);
}

struct StoreCase {
    const char* name;
    int32_t pinId;
    Bytes before; // delivered first, if not empty
    Bytes bytes;  // then these, with size
    // Passed to the pin separately from the bytes, so a case can claim fewer bytes than it
    // supplies, or a negative size.
    int32_t size;
    bool noData; // null instead of the bytes
    Bytes held;  // what the pin then sends
    // Whether the last delivery altered the held value, not whether the pin ever changed.
    bool changed;
};

TEST_F(GuiBaseTest, PinsStoreTheHostsBytesByTheirRules) {
    using namespace testgui;
    const Bytes hello = bytesOf(u"Hello");
    Bytes helloAndAByte = hello;
    // Hello is 5 units of 2 bytes, so this eleventh byte is half a unit.
    helloAndAByte.push_back('!');
    // Short ints are filled up with zeros from the top: 34 12 gives 0x1234, which is 4660, and 01
    // 02 83 gives 0x830201 although the top bit of 83 is set. For bools the size picks the rule:
    // 0x100 in 4 bytes is 00 01 00 00 and true as an integer, while 00 01 in 2 bytes is false
    // because only the first byte counts.
    const StoreCase cases[] = {
        {"int FF FF FF FF is -1",
         IntPin,
         {},
         {0xFF, 0xFF, 0xFF, 0xFF},
         4,
         false,
         bytesOf(-1),
         true},
        {"int 34 12 is 4660", IntPin, {}, {0x34, 0x12}, 2, false, bytesOf(4660), true},
        {"int one byte", IntPin, {}, {0x05}, 1, false, bytesOf(5), true},
        {"int three bytes are zero-extended",
         IntPin,
         {},
         {0x01, 0x02, 0x83},
         3,
         false,
         bytesOf(0x830201),
         true},
        {"int bytes past the fourth are not read",
         IntPin,
         {},
         {0x78, 0x56, 0x34, 0x12, 0xFF},
         5,
         false,
         bytesOf(0x12345678),
         true},
        {"int the same again", IntPin, bytesOf(-1), bytesOf(-1), 4, false, bytesOf(-1), false},
        {"int size 0 reads nothing", IntPin, bytesOf(7), {0x05}, 0, false, bytesOf(0), true},
        {"int negative size reads nothing", IntPin, bytesOf(7), bytesOf(5), -4, false, bytesOf(0),
         true},
        {"int null reads nothing", IntPin, bytesOf(7), {}, 4, true, bytesOf(0), true},

        {"bool 4-byte 2 is true", BoolPin, {}, bytesOf(2), 4, false, {1}, true},
        {"bool 4-byte 2 given twice", BoolPin, bytesOf(2), bytesOf(2), 4, false, {1}, false},
        {"bool 4 bytes are one integer", BoolPin, {}, bytesOf(0x100), 4, false, {1}, true},
        {"bool 4-byte 0 is false", BoolPin, {1}, bytesOf(0), 4, false, {0}, true},
        {"bool one byte 2 is true", BoolPin, {}, {2}, 1, false, {1}, true},
        {"bool other sizes read the first byte", BoolPin, {1}, {0, 1}, 2, false, {0}, true},
        {"bool five bytes read the first", BoolPin, {}, {1, 0, 0, 0, 0}, 5, false, {1}, true},
        {"bool size 0 is false", BoolPin, {1}, {1}, 0, false, {0}, true},
        {"bool null is false", BoolPin, {1}, {}, 1, true, {0}, true},

        {"text 10 bytes hold 5 units", TextPin, {}, hello, 10, false, hello, true},
        {"text an odd size drops its last byte",
         TextPin,
         {},
         helloAndAByte,
         11,
         false,
         hello,
         true},
        {"text units are little-endian",
         TextPin,
         {},
         {0x3A, 0x04, 0x41, 0x00},
         4,
         false,
         {0x3A, 0x04, 0x41, 0x00},
         true},
        {"text the same again", TextPin, hello, hello, 10, false, hello, false},
        {"text one unit differs", TextPin, hello, bytesOf(u"Hellp"), 10, false, bytesOf(u"Hellp"),
         true},
        {"text shorter", TextPin, hello, bytesOf(u"Hell"), 8, false, bytesOf(u"Hell"), true},
        {"text longer", TextPin, bytesOf(u"Hell"), hello, 10, false, hello, true},
        {"text size 0 is empty", TextPin, hello, hello, 0, false, {}, true},
        {"text negative size is empty", TextPin, hello, hello, -2, false, {}, true},
        {"text null is empty", TextPin, hello, {}, 10, true, {}, true},
        {"text empty again", TextPin, {}, {}, 0, false, {}, false},
    };
    for (const StoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each case, so a case without an earlier delivery starts from zero or
        // empty text.
        IMpUserInterface* object = create();
        ASSERT_NE(object, nullptr);
        if (!c.before.empty()) {
            EXPECT_EQ(deliver(object, c.pinId, c.before), Ok);
        }
        EXPECT_EQ(deliver(object, c.pinId, c.bytes, c.size, c.noData), Ok);
        // Announced once, after both deliveries, so the flag tells of the second: for -1 given
        // twice it is false, although the first -1 replaced 0.
        const Report report = announce(object, c.pinId);
        EXPECT_EQ(report.value, c.held);
        EXPECT_EQ(report.changed, c.changed);
        // The release makes the object send a Destroyed call to the host, which the clear in the
        // next announce removes.
        object->release();
    }
}

TEST_F(GuiBaseTest, AValueWaitsForItsAnnouncementAndEveryAnnouncementRunsTheHandler) {
    EXPECT_EQ(deliver(gui, testgui::IntPin, bytesOf(42)), Ok);
    EXPECT_EQ(deliver(gui, testgui::TextPin, bytesOf(u"abc")), Ok);
    // Delivery alone stores the value and sends nothing; the handlers run on announcement.
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(announce(gui, testgui::IntPin).value, bytesOf(42));
    EXPECT_EQ(announce(gui, testgui::IntPin).value, bytesOf(42)); // again, with no delivery
    EXPECT_EQ(announce(gui, testgui::TextPin).value, bytesOf(u"abc"));
}

TEST_F(GuiBaseTest, APinWithoutHandlerTakesValuesAndAnnouncementsSilently) {
    EXPECT_EQ(deliver(gui, testgui::SilentPin, bytesOf(9)), Ok);
    EXPECT_EQ(gui->announcePin(testgui::SilentPin, 0), Ok);
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(GuiBaseTest, TheFirstPinRegisteredUnderAnIdKeepsIt) {
    EXPECT_EQ(deliver(gui, testgui::IntPin, bytesOf(3)), Ok);
    // A second handler running under this id would add calls, and announce accepts exactly three.
    const Report report = announce(gui, testgui::IntPin); // no Impostor among the calls
    EXPECT_EQ(report.value, bytesOf(3));
    EXPECT_EQ(report.dataType, 8);
}

TEST_F(GuiBaseTest, IdsNotRegisteredFailWithoutEffect) {
    for (int32_t id : {-1, 4, 99, 104, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(deliver(gui, id, bytesOf(1)), Failed);
        EXPECT_EQ(gui->announcePin(id, 0), Failed);
    }
    EXPECT_TRUE(host.calls.empty());
    // Still the initial 0, so none of the refused deliveries of 1 ended up in this pin.
    EXPECT_EQ(announce(gui, testgui::IntPin).value, bytesOf(0));
}

TEST_F(GuiBaseTest, VoicesAreAcceptedAndIgnored) {
    const Bytes five = bytesOf(5);
    // Called directly because the helpers leave no choice of voice: the value goes in on voice 7
    // and is announced on voice -3, yet the pin sends the same 5.
    EXPECT_EQ(gui->setPinValue(testgui::IntPin, 7, 4, five.data()), Ok);
    host.calls.clear();
    EXPECT_EQ(gui->announcePin(testgui::IntPin, -3), Ok);
    ASSERT_FALSE(host.calls.empty());
    EXPECT_EQ(host.calls[0].bytes, five);
}

TEST_F(GuiBaseTest, TheHooksReturnOkWhateverTheirArguments) {
    EXPECT_EQ(gui->hostHook1(), Ok);
    EXPECT_EQ(gui->hostHook3(), Ok);
    for (int32_t a : {0, 1, -1, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(gui->hostHook2(a, ~a, 7), Ok);
        EXPECT_EQ(gui->hostHook4(a), Ok);
    }
    EXPECT_TRUE(host.calls.empty());
    // Still the fixture's reference alone, so no hook kept one.
    EXPECT_EQ(countOf(gui), 1);
}

TEST_F(GuiBaseTest, AnswersForUnknownAndUserInterfaceOnly) {
    // Starting from garbage rather than null shows that the call itself writes the result.
    void* asUnknown = garbage;
    void* asGui = garbage;
    EXPECT_EQ(gui->queryInterface(MP_IID_UNKNOWN, &asUnknown), Ok);
    // Each successful query adds a reference, here from 1 to 2 and then to 3.
    EXPECT_EQ(countOf(gui), 2);
    EXPECT_EQ(gui->queryInterface(MP_IID_USER_INTERFACE, &asGui), Ok);
    EXPECT_EQ(countOf(gui), 3);
    EXPECT_EQ(asUnknown, static_cast<void*>(gui));
    EXPECT_EQ(asGui, static_cast<void*>(gui));

    std::vector<MpGuid> refused{MP_IID_PLUGIN, MP_IID_FACTORY, MP_IID_GUI_HOST};
    for (size_t i = 0; i < sizeof(MpGuid); ++i) { // one byte off, in every position
        MpGuid nearMiss = MP_IID_USER_INTERFACE;
        // Flipping one bit in each byte in turn catches a comparison that skips part of the
        // identifier.
        reinterpret_cast<uint8_t*>(&nearMiss)[i] ^= 0x01;
        refused.push_back(nearMiss);
    }
    for (const MpGuid& iid : refused) {
        void* result = garbage;
        EXPECT_EQ(gui->queryInterface(iid, &result), Unsupported);
        EXPECT_EQ(result, nullptr);
    }
    // The refused queries added no reference. The two releases below undo the two that succeeded,
    // leaving the last to the fixture.
    EXPECT_EQ(countOf(gui), 3);
    gui->release();
    gui->release();
}

TEST_F(GuiBaseTest, ReleasingTheFactorysReferenceDestroysTheObject) {
    EXPECT_EQ(countOf(gui), 1);
    EXPECT_EQ(gui->addRef(), 2);
    EXPECT_EQ(gui->release(), 1);
    // Going from 2 to 1 destroys nothing; the Destroyed call comes only when the count reaches 0.
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(gui->release(), 0);
    // Keeps the fixture's destructor from releasing the destroyed object.
    gui = nullptr;
    ASSERT_EQ(host.calls.size(), 1u);
    EXPECT_EQ(host.calls[0].pinId, testgui::Destroyed);
}

TEST_F(GuiBaseTest, EachObjectKeepsOneHostReference) {
    constexpr int32_t n = 3;
    for (int32_t i = 0; i < n; ++i) {
        IMpUserInterface* object = create();
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(object->release(), 0);
    }
    // The references of the three released objects still count here, so with the fixture's the
    // total is 3 + 1 = 4.
    EXPECT_EQ(host.outstandingReferences(), n + 1); // and the fixture's object
}

TEST_F(GuiBaseTest, AHostWithoutTheGuiServiceGetsNoObject) {
    mphost::HostSettings settings;
    settings.offerGuiHost = false;
    mphost::HostObject bare(settings);
    void* result = garbage;
    // Goes to the factory directly, since the test needs both the status and the written pointer.
    EXPECT_EQ(loaded.factory->createInstance(u"Test Gui Pins", SubTypeGui, bare.unknown(), &result),
              Failed);
    EXPECT_EQ(result, nullptr);
    // The failed creation leaves no reference on the host behind.
    EXPECT_EQ(bare.outstandingReferences(), 0);

    // Set again, because the first call left null here and the check below would otherwise prove
    // nothing.
    result = garbage;
    EXPECT_EQ(loaded.factory->createInstance(u"Test Gui Pins", SubTypeGui, nullptr, &result),
              Failed);
    EXPECT_EQ(result, nullptr);
}

} // namespace
