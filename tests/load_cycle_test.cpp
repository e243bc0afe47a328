// Every DLL loaded and freed many times in one process, a module made, run and released in each
// load, with the count of free thread-local storage indexes watched: a process has 1088, so a
// load that keeps one ends the process after about a thousand loads. Tallystep's GUI object is
// made on a host without IMpGuiHost in every other load, so that the library throws and
// catches inside. A load costs some 3 ms under Wine: the suite's run loads each DLL 1200 times,
// past the process's indexes; the long run, labelled long, 10,000 times (LOAD_CYCLE_LOADS).
#include "module_lives.h"
#include "tls_indexes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace {

constexpr int every = 100;

int loadsPerLibrary() {
    const char* given = std::getenv("LOAD_CYCLE_LOADS");
    return given ? std::atoi(given) : 1200;
}

// Loads and frees the library, calling life with each load; life returns what the last
// release of what it made returns.
void cycle(const char* library, const std::function<int32_t(int, LoadedLibrary&)>& life) {
    SCOPED_TRACE(library);
    const std::string path = pluginPath(library);
    const int loads = loadsPerLibrary();
    int first = 0;
    for (int i = 0; i < loads; ++i) {
        {
            LoadedLibrary load(library);
            ASSERT_EQ(life(i, load), 0) << "load " << i;
        }
        ASSERT_FALSE(mphost::PluginLibrary::isLoaded(path)) << "after free " << i;
        if (i == 0) first = mphost::freeTlsIndexes();
        if ((i + 1) % every == 0) {
            ASSERT_EQ(mphost::freeTlsIndexes(), first)
                << "TLS indexes kept after " << i + 1 << " loads";
        }
    }
}

TEST(LoadCycle, AudioLibraries) {
    for (const mptest::AudioLifeModule& m : mptest::audioLifeModules()) {
        mphost::HostSettings settings;
        settings.blockLength = mptest::AudioLife::length;
        settings.recordCalls = false;
        mphost::HostObject host(settings);
        mptest::AudioLife life(m);
        cycle(m.library, [&](int, LoadedLibrary& load) { return life.live(load, host); });
        EXPECT_EQ(host.outstandingReferences(), 0);
    }
}

TEST(LoadCycle, TallystepThrowingInEveryOtherLoad) {
    mphost::HostSettings settings;
    settings.recordCalls = false;
    mphost::HostObject host(settings);
    settings.offerGuiHost = false;
    mphost::HostObject withoutGuiHost(settings);
    cycle("Tallystep", [&](int i, LoadedLibrary& load) {
        if (i % 2 == 0) return mptest::tallystepGuiLife(load, host);
        // Refused: the object's construction throws, and the factory catches it.
        return mptest::tallystepGuiLife(load, withoutGuiHost) == -1 ? 0 : -1;
    });
}

} // namespace
