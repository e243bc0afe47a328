// "Kolvandra Tallystep" through its built library: values delivered with setPinValue, steps
// announced with announcePin, and what it sends to the host.
#include "support/allocation_counter.h"
#include "support/gui_test_support.h"
#include "support/test_support.h"
#include "tallystep_pins.h"

#include <optional>
#include <string>

using namespace gmpi;
using namespace guitest;
using mphost::HostCall;

namespace {

constexpr const char16_t* moduleId = u"Kolvandra Tallystep";
constexpr std::optional<int32_t> none = std::nullopt;

enum Direction { Up, Down };

// A list for a test's trace: ASCII as it stands, other units as "?".
std::string traceOf(const std::u16string& text) {
    std::string result;
    for (char16_t unit : text)
        result += unit >= 0x20 && unit < 0x7F ? char(unit) : '?';
    return result;
}

class TallystepTest : public ::testing::Test {
protected:
    ~TallystepTest() override {
        if (gui) gui->release();
    }

    void setValue(int32_t value) { EXPECT_EQ(deliver(gui, tallystep::Value, bytesOf(value)), Ok); }
    void setList(const std::u16string& list) {
        EXPECT_EQ(deliver(gui, tallystep::ItemList, bytesOf(list)), Ok);
    }
    void setBool(int32_t pinId, bool value) {
        EXPECT_EQ(deliver(gui, pinId, bytesOf(int32_t(value))), Ok);
    }

    // Announces a step pin; the value sent, if any. A step sends at most one value, as Value.
    std::optional<int32_t> announce(int32_t pinId) {
        host.calls.clear();
        EXPECT_EQ(gui->announcePin(pinId, 0), Ok);
        if (host.calls.empty()) return none;
        EXPECT_EQ(host.calls.size(), 1u);
        const HostCall& call = host.calls[0];
        EXPECT_EQ(call.kind, HostCall::TransmitPinValue);
        EXPECT_EQ(call.pinId, tallystep::Value);
        EXPECT_EQ(call.voice, 0);
        return intOf(call.bytes);
    }
    std::optional<int32_t> step(Direction direction) {
        return announce(direction == Up ? tallystep::StepUp : tallystep::StepDown);
    }

    LoadedLibrary loaded{"Tallystep"};
    mphost::HostObject host;
    IMpUserInterface* gui = loaded.create<IMpUserInterface>(moduleId, SubTypeGui, host);
};

struct StepCase {
    const char16_t* list;
    int32_t value;
    bool wrap;
    Direction direction;
    std::optional<int32_t> sent;
};

TEST_F(TallystepTest, StepsThroughTheList) {
    const StepCase cases[] = {
        // The range form: the integers lo to hi.
        {u"range 0,10", 10, false, Up, none},
        {u"range 0,10", 10, true, Up, 0},
        {u"range 0,10", 0, false, Down, none},
        {u"range 0,10", 0, true, Down, 10},
        {u"range 0,10", 5, false, Up, 6},
        {u"range 0,10", 5, true, Down, 4},
        {u"range 0,10", -3, false, Up, 0},    // from outside, up goes to lo
        {u"range 0,10", -1, false, Down, 10}, // and down to hi
        {u"range 0,10", 11, true, Up, 0},
        {u"range 0,10", 11, false, Down, 10},
        {u"range -5, 5", -5, true, Down, 5},
        {u"range10,20", 0, true, Down, 20}, // the "1" is skipped as the separator: 0 to 20
        {u"range10,20", 1, false, Down, 0},
        {u"range 5,2", 3, true, Up, none}, // no entries
        {u"range 5,2", 5, true, Down, none},
        {u"range 4,4", 0, false, Up, 4},
        {u"range 4,4", 4, true, Up, none},
        {u"range:3,5", 0, false, Up, 3},  // any unit separates
        {u"Range 0,10", 0, false, Up, 1}, // a list of two entries, 0 and 1
        {u"Range 0,10", 1, false, Up, none},
        {u"Range 0,10", 1, true, Up, 0},
        {u" range 0,10", 1, false, Up, none}, // not at the start: a list too
        // «range» alone has no entries; «range » has the one entry 0.
        {u"range", 0, true, Up, none},
        {u"range", 5, true, Down, none},
        {u"range ", 5, false, Up, 0},
        {u"range ", 0, true, Up, none},
        {u"range ", 0, true, Down, none},
        // Without a ",", hi is read from the bounds less their last unit.
        {u"range 10", 0, true, Up, none}, // lo 10, hi 1
        {u"range 10", 10, true, Down, none},
        {u"range -10", -1, false, Up, none}, // lo -10, hi -1
        {u"range -10", 0, false, Down, -1},
        {u"range 5,", 0, true, Up, none}, // hi 0
        // Reading an integer.
        {u"range \t\n\v\f\r7,\t9", 0, false, Up, 7}, // the C locale's white space
        {u"range \t\n\v\f\r7,\t9", 0, false, Down, 9},
        {u"range \u00A07,9", -1, false, Up, 0}, // no other white space: lo is 0
        {u"range \u30007,9", -1, false, Up, 0},
        {u"range +3,+5", 0, false, Up, 3},
        {u"range -,5", 7, false, Up, 0},     // a sign without digits reads 0
        {u"range - 3,5", 7, false, Up, 0},   // no space after the sign
        {u"range 1x9,5", 0, false, Up, 1},   // digits end at the first other unit
        {u"range 0,+-5", 0, true, Up, none}, // hi 0: one entry
        // The full 32-bit range, stepped without walking it.
        {u"range -2147483648,2147483647", 2147483647, false, Up, none},
        {u"range -2147483648,2147483647", 2147483647, true, Up, INT32_MIN},
        {u"range -2147483648,2147483647", INT32_MIN, false, Down, none},
        {u"range -2147483648,2147483647", INT32_MIN, true, Down, 2147483647},
        {u"range -2147483648,2147483647", 0, false, Up, 1},
        {u"range -2147483648,2147483647", 2147483646, false, Up, 2147483647},
        {u"range -2147483648,2147483647", INT32_MIN + 1, false, Down, INT32_MIN},
        // Integers beyond the range saturate.
        {u"range -99999999999,99999999999", 2147483647, true, Up, INT32_MIN},
        {u"range -2147483649,2147483648", INT32_MIN, true, Down, 2147483647},
        {u"range 0,99999999999999999999999999", 2147483647, false, Up, none},
        {u"range 2147483648,2147483649", 0, false, Up, 2147483647}, // one entry

        // The list form: entries count up from 0 unless one gives its own value.
        {u"Off,Low=10,High", 0, false, Up, 10},
        {u"Off,Low=10,High", 10, false, Up, 11},
        {u"Off,Low=10,High", 11, false, Up, none},
        {u"Off,Low=10,High", 11, true, Up, 0},
        {u"Off,Low=10,High", 0, true, Down, 11},
        {u"Off,Low=10,High", 10, false, Down, 0},
        {u"1,2,4,8", 0, false, Up, 1}, // the values are 0 to 3; the names do not count
        {u"1,2,4,8", 3, true, Up, 0},
        {u"1,2,4,8", 3, false, Up, none},
        {u"1,2,4,8", 4, false, Up, 0},
        {u"1,2,4,8", 8, false, Down, 3},
        {u"A=1,B=1,C=2", 1, false, Up, 2},
        {u"A=1,B=1,C=2", 1, false, Down, none},
        {u"A=1,B=1,C=2", 1, true, Down, 2},
        {u"A,B,C", 7, false, Up, 0},
        {u"A,B,C", 7, false, Down, 2},
        // Up leaves from the last entry equal to the value, down from the first.
        {u"A=1,B=3,C=3,D=7", 3, false, Up, 7},
        {u"A=1,B=3,C=3,D=7", 3, false, Down, 1},
        {u"A=5,B=3,C=5,D=1", 5, false, Up, 1},
        {u"A=5,B=3,C=5,D=1", 5, false, Down, none},
        {u"A=5,B=3,C=5,D=1", 5, true, Down, 1},
        {u"A=-3,B,C", -3, false, Up, -2},
        {u"A=-3,B,C", -1, true, Up, -3},
        // Counting on wraps in two's complement; given values saturate.
        {u"A=2147483647,B", 2147483647, false, Up, INT32_MIN},
        {u"A=2147483647,B", INT32_MIN, true, Up, 2147483647},
        {u"A=99999999999,B", 2147483647, false, Up, INT32_MIN},
        {u"A=-99999999999", 0, false, Up, INT32_MIN},
        // Pieces: empty ones are entries, a trailing "," adds none.
        {u"A,,B", 1, false, Up, 2},
        {u",,", 1, false, Up, none}, // two entries, 0 and 1
        {u",,", 1, true, Up, 0},
        {u",", 5, false, Up, 0},
        {u"A,B,", 1, false, Up, none},
        {u"", 0, true, Up, none},
        {u"", 5, true, Down, none},
        // Values after "=".
        {u"=5,B", 0, false, Up, 1}, // an "=" first is part of the name
        {u"A= 5,B", 5, false, Up, 6},
        {u"A=5x,B", 5, false, Up, 6},
        {u"Z=4,A=x,B", 4, false, Up, 0}, // no digits read 0
        {u"A=2=3,B", 2, false, Up, 3},
    };
    ASSERT_NE(gui, nullptr);
    for (const StepCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "«" << traceOf(c.list) << "», value " << c.value << (c.wrap ? ", wrap" : "")
                     << (c.direction == Up ? ", up" : ", down"));
        setList(c.list);
        setValue(c.value);
        setBool(tallystep::Wrap, c.wrap);
        EXPECT_EQ(step(c.direction), c.sent);
    }
}

TEST_F(TallystepTest, EachStepStartsFromTheValueSent) {
    setList(u"Off,Low=10,High");
    EXPECT_EQ(step(Up), 10);
    EXPECT_EQ(step(Up), 11);
    EXPECT_EQ(step(Up), none);
    setBool(tallystep::Wrap, true);
    EXPECT_EQ(step(Up), 0);
    EXPECT_EQ(step(Down), 11);
}

TEST_F(TallystepTest, AStepPinStepsOnlyWhenAnnouncedWhileFalse) {
    setList(u"range 0,10");
    setValue(5);
    EXPECT_EQ(step(Up), 6); // false from the start: no true needs to come first
    setBool(tallystep::StepUp, true);
    EXPECT_EQ(step(Up), none);
    EXPECT_EQ(step(Up), none);
    setBool(tallystep::StepUp, false);
    EXPECT_EQ(step(Up), 7);
    EXPECT_EQ(step(Up), 8); // still false

    EXPECT_EQ(deliver(gui, tallystep::StepDown, {1}), Ok);
    EXPECT_EQ(step(Down), none);
    EXPECT_EQ(deliver(gui, tallystep::StepDown, {0}), Ok);
    EXPECT_EQ(step(Down), 7);
}

TEST_F(TallystepTest, DeliveriesOnlyStoreAndTheOtherPinsHaveNoHandler) {
    setList(u"range 0,10");
    setValue(3);
    setBool(tallystep::Wrap, true);
    setBool(tallystep::StepUp, false);
    for (int32_t pinId : {tallystep::Value, tallystep::ItemList, tallystep::Wrap})
        EXPECT_EQ(announce(pinId), none);
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(step(Up), 4);
}

TEST_F(TallystepTest, IdsBesideThePinsFail) {
    for (int32_t id : {-1, int32_t(tallystep::PinCount), 100}) {
        EXPECT_EQ(deliver(gui, id, bytesOf(0)), Failed);
        EXPECT_EQ(gui->announcePin(id, 0), Failed);
    }
}

struct BytesCase {
    const char* name;
    int32_t pinId;
    Bytes bytes;
    int32_t size;
    bool noData;
    const char16_t* list;
    std::optional<int32_t> up; // what a step up then sends, with Value 2 and Wrap
};

// The pins' byte rules as Tallystep's own pins see them.
TEST_F(TallystepTest, ReadsItsPinsFromTheHostsBytes) {
    const Bytes list = bytesOf(u"1,2,3,4,5,6");
    const BytesCase cases[] = {
        {"Value FF FF FF FF is -1",
         tallystep::Value,
         {0xFF, 0xFF, 0xFF, 0xFF},
         4,
         false,
         u"range -2,5",
         0},
        {"Value 34 12 is 4660", tallystep::Value, {0x34, 0x12}, 2, false, u"range 4660,4670", 4661},
        {"Value of size 0 is 0", tallystep::Value, bytesOf(9), 0, false, u"range 0,10", 1},
        {"ItemList of 10 bytes: «1,2,3»", tallystep::ItemList, list, 10, false, nullptr, 0},
        {"ItemList of 11 bytes: the odd one dropped", tallystep::ItemList, list, 11, false, nullptr,
         0},
        {"ItemList of 12 bytes: a trailing comma", tallystep::ItemList, list, 12, false, nullptr,
         0},
        {"ItemList of 14 bytes: «1,2,3,4»", tallystep::ItemList, list, 14, false, nullptr, 3},
        {"ItemList of size 0 is empty", tallystep::ItemList, list, 0, false, nullptr, none},
        {"ItemList from null is empty", tallystep::ItemList, list, 22, true, nullptr, none},
        {"Wrap as 4-byte 0x100 is true", tallystep::Wrap, bytesOf(0x100), 4, false, u"A,B,C", 0},
        {"Wrap as one byte 2 is true", tallystep::Wrap, {2}, 1, false, u"A,B,C", 0},
        {"Wrap of two bytes 00 01 is false", tallystep::Wrap, {0, 1}, 2, false, u"A,B,C", none},
    };
    for (const BytesCase& c : cases) {
        SCOPED_TRACE(c.name);
        setValue(2);
        setList(c.list ? c.list : u"");
        setBool(tallystep::Wrap, true);
        EXPECT_EQ(deliver(gui, c.pinId, c.bytes, c.size, c.noData), Ok);
        EXPECT_EQ(step(Up), c.up);
    }
}

TEST_F(TallystepTest, WalksALongListInOnePass) {
    constexpr int32_t count = 100000;
    std::u16string list = u"First";
    for (int32_t i = 1; i < count; ++i)
        list += u",E";
    setList(list);

    const StepCase cases[] = {
        {nullptr, count - 1, true, Up, 0},     {nullptr, count - 1, false, Up, none},
        {nullptr, 0, true, Down, count - 1},   {nullptr, 50000, false, Up, 50001},
        {nullptr, 50000, false, Down, 49999},  {nullptr, count, false, Up, 0},
        {nullptr, -1, false, Down, count - 1},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.value);
        setValue(c.value);
        setBool(tallystep::Wrap, c.wrap);
        EXPECT_EQ(step(c.direction), c.sent);
    }
}

// The range form is never built, and the list form walks the text where it lies: a step
// allocates nothing, whatever the list, whether it sends or not. (What the host allocates
// to record a sent value is the host's, and not counted.)
TEST_F(TallystepTest, AStepAllocatesNothing) {
    mptest::watchLibraryAllocations(pluginPath("Tallystep"));
    std::u16string longList = u"A";
    for (int i = 1; i < 100000; ++i)
        longList += u",B";
    const StepCase cases[] = {
        {u"range -2147483648,2147483647", 2147483647, false, Up, none},
        {u"range -2147483648,2147483647", INT32_MIN, false, Down, none},
        {u"range -2147483648,2147483647", 0, false, Up, 1},
        {u"range -2147483648,2147483647", 2147483647, true, Up, INT32_MIN},
        {longList.c_str(), 99999, false, Up, none},
        {longList.c_str(), 0, false, Down, none},
        {longList.c_str(), 99998, false, Up, 99999},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.value);
        setList(c.list);
        setValue(c.value);
        setBool(tallystep::Wrap, c.wrap);
        std::optional<int32_t> sent;
        long allocations;
        {
            mptest::AllocationCounter counter;
            sent = announce(c.direction == Up ? tallystep::StepUp : tallystep::StepDown);
            allocations = counter.count();
        }
        EXPECT_EQ(allocations, 0);
        EXPECT_EQ(sent, c.sent);
    }
}

TEST_F(TallystepTest, AnswersForUnknownAndUserInterfaceOnly) {
    void* asUnknown = nullptr;
    void* asPlugin = reinterpret_cast<void*>(uintptr_t(1));
    EXPECT_EQ(gui->queryInterface(MP_IID_UNKNOWN, &asUnknown), Ok);
    EXPECT_EQ(asUnknown, static_cast<void*>(gui));
    EXPECT_EQ(gui->queryInterface(MP_IID_PLUGIN, &asPlugin), Unsupported);
    EXPECT_EQ(asPlugin, nullptr);
    EXPECT_EQ(gui->release(), 1);
}

TEST(TallystepLibrary, GivesAGuiObjectForItsIdAndSubType1Only) {
    LoadedLibrary loaded("Tallystep");
    mphost::HostObject host;
    const std::pair<const char16_t*, int32_t> refused[] = {
        {moduleId, SubTypeAudio},
        {moduleId, 2},
        {u"kolvandra tallystep", SubTypeGui},
        {u"Kolvandra Tallystep ", SubTypeGui},
    };
    for (const auto& [id, subType] : refused) {
        void* result = reinterpret_cast<void*>(uintptr_t(1));
        EXPECT_EQ(loaded.factory->createInstance(id, subType, host.unknown(), &result),
                  Unsupported);
        EXPECT_EQ(result, nullptr);
    }

    mphost::HostSettings settings;
    settings.offerGuiHost = false;
    mphost::HostObject bare(settings);
    void* result = reinterpret_cast<void*>(uintptr_t(1));
    EXPECT_EQ(loaded.factory->createInstance(moduleId, SubTypeGui, bare.unknown(), &result),
              Failed);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(bare.outstandingReferences(), 0);
}

// The GUI base keeps its IMpGuiHost reference for good: the host's check allows exactly one
// per GUI object it made, and no other.
TEST(TallystepLibrary, EachObjectKeepsExactlyOneHostReference) {
    LoadedLibrary loaded("Tallystep");
    mphost::HostObject host;
    constexpr int32_t n = 4;
    for (int32_t i = 0; i < n; ++i) {
        auto* gui = loaded.create<IMpUserInterface>(moduleId, SubTypeGui, host);
        ASSERT_NE(gui, nullptr);
        EXPECT_EQ(gui->release(), 0); // the factory's reference was the only one
    }
    EXPECT_EQ(host.outstandingReferences(), n);
}

} // namespace
