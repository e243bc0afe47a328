// The validator's guarded run with its source built without optimisation (see
// tests/CMakeLists.txt), as a Debug build of mphost has it: on i686 a float that passes the x87
// stack, as one returned by value does there, loses a signalling NaN's bits, so the guard zones
// must keep their patterns as integers from fill to comparison.
#include "guarded_run.h"

#include <gtest/gtest.h>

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

} // namespace
