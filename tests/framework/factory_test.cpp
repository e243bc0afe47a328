// The factory and entry point of a built library, seen from the host.
#include "factory.h"
#include "gui_interface.h"
#include "support/allocation_counter.h"
#include "support/test_support.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

using namespace gmpi;

namespace {

using mptest::countOf;
using mptest::garbage;

// Members are built top to bottom and destroyed in reverse: the factory pointer is copied out of
// the loaded library, so loaded must stay declared before it, and the host goes away while the
// library is still there. Each test gets a fresh fixture, so the host's reference counts and
// recorded calls start anew.
class FactoryTest : public ::testing::Test {
protected:
    LoadedLibrary loaded{"MpTestModules"};
    IMpFactory* factory = loaded.factory;
    mphost::HostObject host;
};

// Every identifier the system knows, each with one byte changed, in every position.
std::vector<MpGuid> nearMisses(const MpGuid& iid) {
    std::vector<MpGuid> result;
    // One result for each byte of the identifier. The copy is taken afresh in each round, so a
    // result differs from the original in a single bit; a comparison that skipped some byte would
    // accept one of them.
    for (size_t i = 0; i < sizeof(MpGuid); ++i) {
        MpGuid changed = iid;
        reinterpret_cast<uint8_t*>(&changed)[i] ^= 0x01;
        result.push_back(changed);
    }
    return result;
}

TEST(Identifiers, AreTheBytesHostsSend) {
    // {00000000-0000-C000-0000-000000000046}, little-endian integers first.
    const uint8_t unknownBytes[16] = {0, 0, 0, 0, 0, 0, 0x00, 0xC0, 0, 0, 0, 0, 0, 0, 0, 0x46};
    EXPECT_EQ(std::memcmp(&MP_IID_UNKNOWN, unknownBytes, 16), 0);
    // {2B0DFC7E-A539-49CD-B72D-32FF9DF0D9E4}
    const uint8_t pluginBytes[16] = {0x7E, 0xFC, 0x0D, 0x2B, 0x39, 0xA5, 0xCD, 0x49,
                                     0xB7, 0x2D, 0x32, 0xFF, 0x9D, 0xF0, 0xD9, 0xE4};
    // Integers are stored low byte first, so 2B0DFC7E becomes 7E FC 0D 2B, A539 becomes 39 A5 and
    // 49CD becomes CD 49. The last eight bytes keep their written order.
    EXPECT_EQ(std::memcmp(&MP_IID_PLUGIN, pluginBytes, 16), 0);
    const uint8_t factoryBytes[16] = {0xB7, 0x04, 0x79, 0x9A, 0x7F, 0x7F, 0x61, 0x4D,
                                      0xB5, 0x58, 0xC1, 0xA6, 0x69, 0x5B, 0xB6, 0x38};
    EXPECT_EQ(std::memcmp(&MP_IID_FACTORY, factoryBytes, 16), 0);
}

TEST_F(FactoryTest, GetFactoryTwiceGivesTheSameFactory) {
    IMpUnknown* first = nullptr;
    IMpUnknown* second = nullptr;
    EXPECT_EQ(loaded.library.getFactory(&first), Ok);
    EXPECT_EQ(loaded.library.getFactory(&second), Ok);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    // Compared as raw addresses, because the host gets an IMpUnknown pointer and uses it as an
    // IMpFactory: both must be the same address, with no adjustment between the two types.
    EXPECT_EQ(static_cast<void*>(first), static_cast<void*>(factory));
}

TEST_F(FactoryTest, AnswersForUnknownAndFactoryOnly) {
    void* asUnknown = garbage;
    void* asFactory = garbage;
    EXPECT_EQ(factory->queryInterface(MP_IID_UNKNOWN, &asUnknown), Ok);
    EXPECT_EQ(factory->queryInterface(MP_IID_FACTORY, &asFactory), Ok);
    EXPECT_EQ(asUnknown, asFactory);

    for (const MpGuid& other : {MP_IID_PLUGIN, MP_IID_AUDIO_HOST, MP_IID_USER_INTERFACE}) {
        // Starts from a filler value, so the null check below shows that the refusal itself stored
        // null and did not merely leave the pointer alone.
        void* result = garbage;
        EXPECT_EQ(factory->queryInterface(other, &result), Unsupported);
        EXPECT_EQ(result, nullptr);
    }
    for (const MpGuid& iid : {MP_IID_UNKNOWN, MP_IID_FACTORY}) {
        for (const MpGuid& nearMiss : nearMisses(iid)) {
            void* result = garbage;
            EXPECT_EQ(factory->queryInterface(nearMiss, &result), Unsupported);
            EXPECT_EQ(result, nullptr);
        }
    }
}

// Each round releases twice for one addRef. A real count would be 100 lower after the loop and the
// factory gone; here the answers stay fixed at 16 and 1, and creating an object afterwards shows
// that the factory still works.
TEST_F(FactoryTest, CountsAreConstantAndTheFactoryStaysUsable) {
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(factory->addRef(), 16);
        EXPECT_EQ(factory->release(), 1);
        EXPECT_EQ(factory->release(), 1);
    }
    IMpUnknown* object = loaded.create(u"Test Audio", SubTypeAudio, host);
    ASSERT_NE(object, nullptr);
    object->release();
}

struct SdkCase {
    // Counted in char16_t units, with the terminator included: the full text has 17 units, so 18
    // is the smallest capacity that holds it, and 17 leaves room for 16.
    int32_t capacity;
    // False when the capacity is zero or negative: then not even a terminator may be stored.
    // Capacity 1 does write, but just the terminator.
    bool writes;
    std::u16string text; // what lands before the terminator
};

TEST_F(FactoryTest, DescribeSdkTruncatesToTheCapacity) {
    const std::u16string full = u"MS Compiler V1600";
    const SdkCase cases[] = {
        {0, false, u""},
        {-1, false, u""},
        {1, true, u""},
        {8, true, u"MS Comp"},
        {17, true, full.substr(0, 16)},
        {18, true, full},
        {200, true, full},
    };
    constexpr char16_t guard = 0xBEEF;
    // The text starts inside the buffer, so that a write ahead of its first unit lands on a guard
    // and shows up in the comparison.
    constexpr size_t before = 8; // guard units before the text
    for (const SdkCase& c : cases) {
        SCOPED_TRACE(c.capacity);
        std::vector<char16_t> buffer(256, guard);
        int32_t version = 0;
        EXPECT_EQ(factory->describeSdk(&version, c.capacity, buffer.data() + before), Ok);
        EXPECT_EQ(version, 30000);

        // The expected picture covers the whole buffer. Units after the terminator must still be
        // guards, even within the capacity, so padding the rest with zeros would fail as well as
        // an overrun.
        std::vector<char16_t> expected(buffer.size(), guard);
        if (c.writes) {
            std::copy(c.text.begin(), c.text.end(), expected.begin() + before);
            expected[before + c.text.size()] = 0;
        }
        EXPECT_EQ(buffer, expected);
    }
}

TEST_F(FactoryTest, DescribeSdkWithoutABufferStoresTheVersionOnly) {
    int32_t version = 0;
    // A missing buffer is no error, even with a positive capacity; the version is still stored.
    EXPECT_EQ(factory->describeSdk(&version, 64, nullptr), Ok);
    EXPECT_EQ(version, 30000);
}

struct CreateCase {
    const char* name;
    const char16_t* moduleId;
    int32_t subType;
    int32_t expected;
};

// The table separates two kinds of failure: Unsupported where nothing is registered under that
// exact id and sub-type, Failed where a creation function is there but yields no object.
TEST_F(FactoryTest, CreateInstanceFailuresStoreNull) {
    const CreateCase cases[] = {
        {"unknown id", u"No Such Module", SubTypeAudio, Unsupported},
        {"empty id", u"", SubTypeAudio, Unsupported},
        {"wrong letter case", u"test audio", SubTypeAudio, Unsupported},
        {"id with a trailing space", u"Test Audio ", SubTypeAudio, Unsupported},
        {"sub-type 2", u"Test Audio", 2, Unsupported},
        {"sub-type -1", u"Test Audio", -1, Unsupported},
        {"no GUI function", u"Test Audio", SubTypeGui, Unsupported},
        {"no audio function", u"Test Gui", SubTypeAudio, Unsupported},
        {"throwing constructor", u"Test Throwing", SubTypeAudio, Failed},
        {"creation function returning null", u"Test Null", SubTypeAudio, Failed},
    };
    for (const CreateCase& c : cases) {
        SCOPED_TRACE(c.name);
        void* result = garbage;
        EXPECT_EQ(factory->createInstance(c.moduleId, c.subType, host.unknown(), &result),
                  c.expected);
        EXPECT_EQ(result, nullptr);
    }
    // Checked after all the cases, so a reference to the host that was kept on any failing path,
    // the throwing constructor's among them, would show here.
    EXPECT_EQ(host.outstandingReferences(), 0);
}

// A null result place gets the failure code, nothing written through it and nothing made
// that could never be released.
TEST_F(FactoryTest, NullResultPlacesFailWithoutWritingThroughThem) {
    EXPECT_EQ(factory->createInstance(u"Test Audio", SubTypeAudio, host.unknown(), nullptr),
              Failed);
    EXPECT_EQ(host.outstandingReferences(), 0);
    const int32_t references = countOf(factory);
    EXPECT_EQ(factory->queryInterface(MP_IID_FACTORY, nullptr), Failed);
    EXPECT_EQ(countOf(factory), references);
    std::array<char16_t, 8> text;
    text.fill(u'#');
    // The buffer and its capacity are good here; the null version place alone makes the call fail,
    // and it must do so before any text is written.
    EXPECT_EQ(factory->describeSdk(nullptr, int32_t(text.size()), text.data()), Failed);
    EXPECT_EQ(text[0], u'#');
}

TEST_F(FactoryTest, AnAudioModuleNeedsTheAudioService) {
    mphost::HostSettings settings;
    settings.offerAudioHost = false;
    mphost::HostObject withoutAudio(settings);
    void* result = garbage;
    // The same module is created further down with a host that does offer the service, so this
    // failure comes from the missing service and not from the module's id.
    EXPECT_EQ(factory->createInstance(u"Test Base", SubTypeAudio, withoutAudio.unknown(), &result),
              Failed);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(withoutAudio.outstandingReferences(), 0);

    auto* plugin = loaded.create<IMpPlugin>(u"Test Base", SubTypeAudio, host);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(countOf(plugin), 1);
    // The living object holds one reference to its host and gives it back when its own count
    // reaches zero.
    EXPECT_EQ(host.outstandingReferences(), 1);
    EXPECT_EQ(plugin->release(), 0);
    EXPECT_EQ(host.outstandingReferences(), 0);
}

TEST_F(FactoryTest, CreatesDistinctObjectsWithCountOne) {
    auto* first = loaded.create<IMpPlugin>(u"Test Audio", SubTypeAudio, host);
    auto* second = loaded.create<IMpPlugin>(u"Test Audio", SubTypeAudio, host);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(countOf(first), 1);
    EXPECT_EQ(countOf(second), 1);
    EXPECT_EQ(host.outstandingReferences(), 2); // each holds its audio host

    EXPECT_EQ(first->release(), 0);
    EXPECT_EQ(second->release(), 0);
    EXPECT_EQ(host.outstandingReferences(), 0);
}

TEST_F(FactoryTest, ModuleObjectsAnswerForTheirOwnInterfaceOnly) {
    auto* plugin = loaded.create<IMpPlugin>(u"Test Audio", SubTypeAudio, host);
    ASSERT_NE(plugin, nullptr);
    void* asUnknown = garbage;
    void* asPlugin = garbage;
    EXPECT_EQ(plugin->queryInterface(MP_IID_UNKNOWN, &asUnknown), Ok);
    EXPECT_EQ(plugin->queryInterface(MP_IID_PLUGIN, &asPlugin), Ok);
    EXPECT_EQ(asUnknown, static_cast<void*>(plugin));
    EXPECT_EQ(asPlugin, static_cast<void*>(plugin));
    // One reference from creation and one from each of the two successful queries. The refused
    // queries below must leave it at 3, and three releases then end the object.
    EXPECT_EQ(countOf(plugin), 3);

    std::vector<MpGuid> refused = nearMisses(MP_IID_PLUGIN);
    refused.push_back(MP_IID_FACTORY);
    for (const MpGuid& iid : refused) {
        void* result = garbage;
        EXPECT_EQ(plugin->queryInterface(iid, &result), Unsupported);
        EXPECT_EQ(result, nullptr);
    }
    EXPECT_EQ(countOf(plugin), 3);

    plugin->release();
    plugin->release();
    EXPECT_EQ(plugin->release(), 0);
}

TEST_F(FactoryTest, GuiSubTypeGivesAGuiObject) {
    auto* gui = loaded.create<IMpUserInterface>(u"Test Gui", SubTypeGui, host);
    ASSERT_NE(gui, nullptr);
    EXPECT_EQ(countOf(gui), 1);
    void* asGui = nullptr;
    EXPECT_EQ(gui->queryInterface(MP_IID_USER_INTERFACE, &asGui), Ok);
    EXPECT_EQ(asGui, static_cast<void*>(gui));
    // Gives back the reference taken by the query; the one from creation keeps the object alive
    // for the pin calls.
    gui->release();

    const int32_t value = -7;
    EXPECT_EQ(gui->setPinValue(0, 0, 4, &value), Ok);
    EXPECT_EQ(gui->announcePin(0, 0), Ok);
    ASSERT_EQ(host.calls.size(), 1u);
    EXPECT_EQ(host.calls[0].kind, mphost::HostCall::TransmitPinValue);
    // The two pin calls together reach the host once, with the value's four bytes: -7 is
    // 0xFFFFFFF9, stored low byte first.
    EXPECT_EQ(host.calls[0].bytes, std::vector<uint8_t>({0xF9, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(gui->release(), 0);
    EXPECT_EQ(host.outstandingReferences(), 0);
}

TEST_F(FactoryTest, RegisteringAgainReplacesOnlyThatSubType) {
    auto* audio = loaded.create<IMpPlugin>(u"Test Both", SubTypeAudio, host);
    ASSERT_NE(audio, nullptr);
    // The answer tells which creation function built the object, which the pointer alone could not
    // show.
    EXPECT_EQ(audio->receiveMessage(0, 0, 0), 2); // built by the second function
    audio->release();

    IMpUnknown* gui = loaded.create(u"Test Both", SubTypeGui, host);
    ASSERT_NE(gui, nullptr);
    void* asGui = nullptr;
    EXPECT_EQ(gui->queryInterface(MP_IID_USER_INTERFACE, &asGui), Ok);
    // Two releases, one for the query and one for the creation.
    gui->release();
    gui->release();
}

TEST_F(FactoryTest, ObjectsOutliveTheFactoryReference) {
    auto* plugin = loaded.create<IMpPlugin>(u"Test Audio", SubTypeAudio, host);
    ASSERT_NE(plugin, nullptr);
    // Released before the plugin is used, so that opening and releasing it cannot depend on this
    // reference.
    factory->release();
    EXPECT_EQ(plugin->open(), Ok);
    EXPECT_EQ(plugin->release(), 0);
}

TEST_F(FactoryTest, TheAllocationCounterSeesIntoTheLibrary) {
    mptest::watchLibraryAllocations(pluginPath("MpTestModules"));
    auto* plugin = loaded.create<IMpPlugin>(u"Test Audio", SubTypeAudio, host);
    ASSERT_NE(plugin, nullptr);
    {
        mptest::AllocationCounter counter;
        plugin->open();
        // This comes before the check for zero on purpose: it proves that the counter sees
        // allocations made inside the library, without which a count of 0 during process would
        // mean nothing.
        EXPECT_GE(counter.count(), 1);
    }
    {
        mptest::AllocationCounter counter;
        plugin->process(64, nullptr);
        EXPECT_EQ(counter.count(), 0);
    }
    plugin->release();
}

TEST_F(FactoryTest, AnAllocationMadeToFailFailsInsideTheLibrary) {
    mptest::watchLibraryAllocations(pluginPath("MpTestModules"));
    auto* plugin = loaded.create<IMpPlugin>(u"Test Audio", SubTypeAudio, host);
    ASSERT_NE(plugin, nullptr);
    {
        // The size given is 64 bytes, 16 floats of 4 bytes each. The guard lasts until the end of
        // this block, so the second open runs with allocation back to normal and shows that a
        // failed open can be tried again.
        const mptest::FailingAllocations noScratch(16 * sizeof(float));
        EXPECT_EQ(plugin->open(), Failed);
    }
    EXPECT_EQ(plugin->open(), Ok);
    plugin->release();
}

TEST(Contract, APayloadAtDataWinsOverTheInlineBytes) {
    // Zero initialisation leaves data null, and that makes payload() answer with the inline bytes.
    HostEvent event{};
    event.size = 4;
    event.inlinePayload[0] = 1;
    EXPECT_EQ(event.payload(), static_cast<const void*>(event.inlinePayload));
    const int32_t outside = 7;
    // The size is still 4, so the pointer alone decides the choice. The const_cast is needed to
    // store the address; the test compares addresses and does not write through it.
    event.data = const_cast<int32_t*>(&outside);
    EXPECT_EQ(event.payload(), static_cast<const void*>(&outside));
}

TEST(LibraryLifetime, UnloadingUnmapsTheLibrary) {
    const std::string path = pluginPath("MpTestModules");
    {
        LoadedLibrary loaded("MpTestModules");
        mphost::HostObject host;
        IMpUnknown* object = loaded.create(u"Test Audio", SubTypeAudio, host);
        ASSERT_NE(object, nullptr);
        // The object must go before the block ends, because its code lives in the library that is
        // unloaded there.
        object->release();
        // Without this check the one after the block could pass merely because the path was never
        // recognised as loaded.
        EXPECT_TRUE(mphost::PluginLibrary::isLoaded(path));
    }
    // The factory's exit handler has run; under LeakSanitizer a factory left behind would
    // show as a leak at exit.
    EXPECT_FALSE(mphost::PluginLibrary::isLoaded(path));
}

TEST(LibraryLifetime, AMissingLibrarySaysWhy) {
    // The failure leaves the constructor as an exception, so no library object comes into being.
    // The check accepts std::runtime_error or a type derived from it and does not look at the
    // message.
    EXPECT_THROW(mphost::PluginLibrary library(pluginPath("NoSuchLibrary")), std::runtime_error);
}

} // namespace
