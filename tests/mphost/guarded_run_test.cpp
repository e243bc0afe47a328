// The validator's guarded run with its source built without optimisation (see
// tests/mphost/CMakeLists.txt), as a Debug build of mphost has it: on i686 a float that passes
// the x87 stack, as one returned by value does there, loses a signalling NaN's bits, so the
// guard zones must keep their patterns as integers from fill to comparison. And the values its
// blocks send to control inputs.
#include "validate/guarded_run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>

// The subject tells a parent validator how far a check has got; this test is no child of one.
void mphost::validate::tellParent(const std::string&) {}

namespace {

using namespace mphost;
using namespace mphost::validate;

// What the guarded runs of every audio module of a library find written outside its outputs,
// over tame blocks of a few lengths.
std::vector<std::string> outsideWrites(const std::string& library) {
    Subject subject(mphost::pluginFileName(library), MP_SOURCE_DIR "/descriptions");
    std::vector<std::string> found;
    for (const PluginDescription* plugin : subject.audioPlugins())
        for (int32_t blockLength : {1, 17, 64}) {
            HostSettings settings;
            settings.blockLength = blockLength;
            GuardedModule module(subject, *plugin, settings);
            BlockSource source(*plugin, Stimulus::Tame, 1, blockLength);
            for (int n = 0; n < 50; ++n)
                module.run(source.next(), false);
            const auto& faults = module.faults(GuardedModule::OutsideWrite);
            found.insert(found.end(), faults.begin(), faults.end());
        }
    return found;
}

TEST(GuardedRun, GoodModulesWriteOnlyTheirOutputs) {
    for (const char* library :
         {"plugins/Fourstage", "plugins/Gatespan", "plugins/Bivox", "plugins/Hushgate"})
        EXPECT_EQ(outsideWrites(library), std::vector<std::string>{}) << library;
}

TEST(GuardedRun, AWriteBeyondTheBlockIsSeen) {
    const std::vector<std::string> found = outsideWrites("broken/BrokenWritesPastEnd");
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front(), "block 0: wrote sample 1 of output 1, outside its buffer of 1");
}

// The values a block source sends to each control input over its first blocks, by pin id.
std::map<int32_t, std::set<float>> valuesSent(const PluginDescription& plugin, Stimulus stimulus) {
    BlockSource source(plugin, stimulus, 7, 16);
    std::map<int32_t, std::set<float>> sent;
    for (int n = 0; n < 40; ++n)
        for (const gmpi::HostEvent& e : source.next().events) {
            if (e.type != gmpi::PinValue || e.size != 4) continue;
            float asFloat;
            int32_t asInteger;
            std::memcpy(&asFloat, e.payload(), 4);
            std::memcpy(&asInteger, e.payload(), 4);
            sent[e.pinId].insert(
                plugin.audioPins[size_t(e.pinId)].datatype == "float" ? asFloat : float(asInteger));
        }
    return sent;
}

TEST(BlockSource, ControlInputsMeetTheirRoundValuesFirst) {
    PluginDescription plugin;
    plugin.id = "Test Ranges";
    plugin.hasAudio = true;
    plugin.audioPins = {{0, "Level", "in", "float", "", "", "", "2", "-3", "5", "", ""},
                        {1, "Steps", "in", "int", "", "", "", "3", "0", "7", "", ""},
                        {2, "Depth", "in", "float", "", "", "", "0.2", "0.1", "0.3", "", ""}};
    const float below = std::nextafter(-3.0f, -INFINITY), above = std::nextafter(5.0f, INFINITY);
    // Each case's values must all be sent; a tame source sends nothing beyond low and high.
    struct Case {
        Stimulus stimulus;
        int32_t pin;
        float low, high;
        std::vector<float> values;
    };
    const Case cases[] = {
        {Stimulus::Tame,
         0,
         -3.0f,
         5.0f,
         {-3.0f, 5.0f, 2.0f, 0.0f, 1.0f, -1.0f, 0.5f, -0.5f, 0.25f, 0.1f, -0.9f, 4.2f, 3.0f,
          std::nextafter(-3.0f, 0.0f), std::nextafter(5.0f, 0.0f)}},
        {Stimulus::Tame, 1, 0.0f, 7.0f, {0.0f, 7.0f, 3.0f, 1.0f, 4.0f, 2.0f, 6.0f}},
        // Bounds that a float holds a little above or below their decimal values.
        {Stimulus::Tame,
         2,
         0.1f,
         0.3f,
         {0.1f, 0.3f, 0.2f, 0.15f, 0.25f, std::nextafter(0.1f, 1.0f), std::nextafter(0.3f, 0.0f)}},
        {Stimulus::Wild, 0, below, above, {-3.0f, 5.0f, 0.5f, below, above}},
        {Stimulus::Wild, 1, -1.0f, 8.0f, {0.0f, 7.0f, -1.0f, 8.0f}},
    };
    for (const Case& c : cases) {
        const std::set<float> sent = valuesSent(plugin, c.stimulus)[c.pin];
        for (float value : c.values)
            EXPECT_TRUE(sent.count(value)) << "pin " << c.pin << " never gets " << value;
        const bool tame = c.stimulus == Stimulus::Tame;
        EXPECT_TRUE(!tame || (*sent.begin() >= c.low && *sent.rbegin() <= c.high))
            << "pin " << c.pin << " gets values beyond its range";
    }
}

} // namespace
