// Lifecycles repeated many times: each library loaded and unloaded a thousand times, and each
// module created, opened, run and released a million times (fewer under the sanitizers and
// under Wine, where a cycle costs much more) with no allocation left behind.
#include "adsr.h"
#include "bivox.h"
#include "gatespan.h"
#include "hushgate.h"
#include "tallystep_pins.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace gmpi;
using fourstage::Adsr;

namespace {

#if defined(_WIN32)
constexpr long cycles = 20000;
// Each load of a DLL takes a thread-local storage index for the statically linked runtime and
// never gives it back, and a process has 1088 of them: all five libraries' loads together
// stay below that.
constexpr int loads = 200;
#else
constexpr int loads = 1000;
#if defined(__SANITIZE_ADDRESS__)
constexpr long cycles = 10000;
#else
constexpr long cycles = 1000000;
#endif
#endif
constexpr int32_t length = 16;

struct AudioModule {
    const char* library;
    const char16_t* moduleId;
    std::vector<int32_t> audioPins;
    int32_t controlPin; // a float or int control input, given a value every cycle
};

const AudioModule audioModules[] = {
    {"Fourstage",
     u"Kolvandra ADSR",
     {Adsr::Trigger, Adsr::Gate, Adsr::Attack, Adsr::Decay, Adsr::Sustain, Adsr::Release,
      Adsr::OverallLevel, Adsr::Output},
     Adsr::Reset},
    {"Gatespan",
     u"XLQ_Gatespan",
     {Gatespan::Trigger, Gatespan::Time1, Gatespan::Time2, Gatespan::Time3, Gatespan::Output},
     -1},
    {"Bivox",
     u"XLQ_Bivox",
     {Bivox::Trigger, Bivox::Rate, Bivox::Swing, Bivox::OffsetOut, Bivox::LevelOut},
     Bivox::HoldStep},
    {"Hushgate",
     u"KVD Hushgate",
     {Hushgate::PinInput1, Hushgate::PinOutput},
     Hushgate::PinVoiceActive},
};

// The first load of each library stays for the program; the loads test runs before it.
LoadedLibrary& loaded(const char* library) {
    static std::map<std::string, std::unique_ptr<LoadedLibrary>> libraries;
    auto& entry = libraries[library];
    if (!entry) {
        entry = std::make_unique<LoadedLibrary>(library);
        mptest::watchLibraryAllocations(pluginPath(library));
    }
    return *entry;
}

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
    for (const AudioModule& m : audioModules) {
        SCOPED_TRACE(m.library);
        LoadedLibrary& library = loaded(m.library);
        mphost::HostSettings settings;
        settings.blockLength = length;
        settings.recordCalls = false;
        mphost::HostObject host(settings);

        // Buffers and events, made once: a gate or trigger high, a control value.
        std::vector<std::vector<float>> buffers(m.audioPins.size(),
                                                std::vector<float>(length, 0.75f));
        const float value = 1.0f;
        std::vector<HostEvent> events(m.audioPins.size() + 2);
        for (size_t i = 0; i < events.size(); ++i) {
            HostEvent& e = events[i];
            e.time = int32_t(i % 4);
            e.type = i == 0 ? GraphStart : i <= m.audioPins.size() ? StreamStop : PinValue;
            e.pinId = i == 0 ? -1 : i <= m.audioPins.size() ? m.audioPins[i - 1] : m.controlPin;
            e.size = 4;
            std::memcpy(e.inlinePayload, &value, 4);
            e.next = i + 1 < events.size() ? &events[i + 1] : nullptr;
        }
        std::stable_sort(events.begin(), events.end(),
                         [](const HostEvent& a, const HostEvent& b) { return a.time < b.time; });
        for (size_t i = 0; i < events.size(); ++i)
            events[i].next = i + 1 < events.size() ? &events[i + 1] : nullptr;

        const auto live = [&] {
            IMpPlugin* plugin = library.create<IMpPlugin>(m.moduleId, SubTypeAudio, host);
            plugin->open();
            for (size_t i = 0; i < m.audioPins.size(); ++i)
                plugin->assignBuffer(m.audioPins[i], buffers[i].data());
            plugin->process(length, events.data());
            plugin->process(length, nullptr);
            plugin->open();
            plugin->process(length, events.data());
            return plugin->release();
        };
        ASSERT_EQ(live(), 0); // the first life may set up what the library keeps
        const long before = mptest::liveAllocations();
        for (long i = 0; i < cycles; ++i)
            ASSERT_EQ(live(), 0) << "life " << i;
        EXPECT_EQ(mptest::liveAllocations(), before) << "allocations left behind";
        EXPECT_EQ(host.outstandingReferences(), 0);
    }
}

// A GUI object keeps its host's reference for good: the count grows by one per object.
TEST(Lifecycle, AMillionTallystepLives) {
    LoadedLibrary& library = loaded("Tallystep");
    mphost::HostSettings settings;
    settings.recordCalls = false;
    mphost::HostObject host(settings);
    const char16_t list[] = u"range 0,9";
    const int32_t value = 3, released = 0;
    const auto live = [&] {
        auto* gui = library.create<IMpUserInterface>(u"Kolvandra Tallystep", SubTypeGui, host);
        gui->setPinValue(tallystep::ItemList, 0, int32_t(sizeof list - 2), list);
        gui->setPinValue(tallystep::Value, 0, 4, &value);
        gui->setPinValue(tallystep::StepUp, 0, 4, &released);
        gui->announcePin(tallystep::StepUp, 0);
        return gui->release();
    };
    ASSERT_EQ(live(), 0);
    const long before = mptest::liveAllocations();
    for (long i = 0; i < cycles; ++i)
        ASSERT_EQ(live(), 0) << "life " << i;
    EXPECT_EQ(mptest::liveAllocations(), before) << "allocations left behind";
    EXPECT_EQ(host.outstandingReferences(), cycles + 1);
}

} // namespace
