// Lifecycles repeated many times: each library loaded and unloaded a thousand times, and each
// module created, opened, run and released a million times (fewer under the sanitizers and
// under Wine, where a cycle costs much more) with no allocation left behind.
#include "support/module_lives.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

using namespace gmpi;

namespace {

#if defined(_WIN32)
constexpr long cycles = 20000;
#elif defined(__SANITIZE_ADDRESS__)
constexpr long cycles = 10000;
#else
constexpr long cycles = 1000000;
#endif
constexpr int loads = 1000;

// Each load builds a factory that must work; each unload takes the library out again.
TEST(Lifecycle, LoadAndUnloadAThousandTimes) {
    struct Library {
        const char* name;
        const char16_t* moduleId;
        int32_t subType;
    };
    const Library libraries[] = {{"Fourstage", u"Kolvandra ADSR", SubTypeAudio},
                                 {"Gatespan", u"XLQ_Gatespan", SubTypeAudio},
                                 {"Bivox", u"XLQ_Bivox", SubTypeAudio},
                                 {"Hushgate", u"KVD Hushgate", SubTypeAudio},
                                 {"Tallystep", u"Kolvandra Tallystep", SubTypeGui}};
    for (const Library& library : libraries) {
        SCOPED_TRACE(library.name);
        const std::string path = pluginPath(library.name);
        for (int i = 0; i < loads; ++i) {
            {
                LoadedLibrary load(library.name);
                mphost::HostObject host;
                IMpUnknown* object = load.create(library.moduleId, library.subType, host);
                ASSERT_NE(object, nullptr) << "load " << i;
                object->release();
            }
            ASSERT_FALSE(mphost::PluginLibrary::isLoaded(path)) << "after unload " << i;
        }
    }
}

TEST(Lifecycle, AMillionAudioModuleLives) {
    for (const mptest::AudioLifeModule& m : mptest::audioLifeModules()) {
        SCOPED_TRACE(m.library);
        LoadedLibrary& library = mptest::watchedLibrary(m.library);
        mphost::HostSettings settings;
        settings.blockLength = mptest::AudioLife::length;
        settings.recordCalls = false;
        mphost::HostObject host(settings);
        mptest::AudioLife life(m);
        ASSERT_EQ(life.live(library, host), 0); // the first life may set up what the library keeps
        const long before = mptest::liveAllocations();
        for (long i = 0; i < cycles; ++i)
            ASSERT_EQ(life.live(library, host), 0) << "life " << i;
        EXPECT_EQ(mptest::liveAllocations(), before) << "allocations left behind";
        EXPECT_EQ(host.outstandingReferences(), 0);
    }
}

// A GUI object keeps its host's reference for good: the count grows by one per object.
TEST(Lifecycle, AMillionTallystepLives) {
    LoadedLibrary& library = mptest::watchedLibrary("Tallystep");
    mphost::HostSettings settings;
    settings.recordCalls = false;
    mphost::HostObject host(settings);
    const auto live = [&] { return mptest::tallystepGuiLife(library, host); };
    ASSERT_EQ(live(), 0);
    const long before = mptest::liveAllocations();
    for (long i = 0; i < cycles; ++i)
        ASSERT_EQ(live(), 0) << "life " << i;
    EXPECT_EQ(mptest::liveAllocations(), before) << "allocations left behind";
    EXPECT_EQ(host.outstandingReferences(), cycles + 1);
}

} // namespace
