// Every DLL loaded and freed many times in one process, a module made, run and released in each
// load, with the count of free thread-local storage indexes watched: a process has 1088, so a
// load that keeps one ends the process after about a thousand loads. Tallystep's GUI object is
// made on a host without IMpGuiHost in every other load, so that the library throws and
// catches inside. A load costs some 3 ms under Wine: the suite's run loads each DLL 1200 times,
// past the process's indexes; the long runs, labelled long, 10,000 times (LOAD_CYCLE_LOADS),
// one library each (LOAD_CYCLE_LIBRARY).
#include "library/tls_indexes.h"
#include "support/module_lives.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace {

constexpr int every = 100;

int loadsPerLibrary() {
    const char* given = std::getenv("LOAD_CYCLE_LOADS");
    return given ? std::atoi(given) : 1200;
}

bool chosen(const std::string& library) {
    const char* only = std::getenv("LOAD_CYCLE_LIBRARY");
    return !only || only == library;
}

// Loads and frees the library, calling life with each load; life returns what the last
// release of what it made returns.
void cycle(const char* library, int loads,
           const std::function<int32_t(int, LoadedLibrary&)>& life) {
    SCOPED_TRACE(library);
    const std::string path = pluginPath(library);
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
        if (!chosen(m.library)) continue;
        mphost::HostSettings settings;
        settings.blockLength = mptest::AudioLife::length;
        settings.recordCalls = false;
        mphost::HostObject host(settings);
        mptest::AudioLife life(m);
        cycle(m.library, loadsPerLibrary(),
              [&](int, LoadedLibrary& load) { return life.live(load, host); });
        EXPECT_EQ(host.outstandingReferences(), 0);
    }
}

TEST(LoadCycle, TallystepThrowingInEveryOtherLoad) {
    if (!chosen("Tallystep")) GTEST_SKIP();
    mphost::HostSettings settings;
    settings.recordCalls = false;
    mphost::HostObject host(settings);
    settings.offerGuiHost = false;
    mphost::HostObject withoutGuiHost(settings);
    cycle("Tallystep", loadsPerLibrary(), [&](int i, LoadedLibrary& load) {
        if (i % 2 == 0) return mptest::tallystepGuiLife(load, host);
        // Refused: the object's construction throws, and the factory catches it.
        return mptest::tallystepGuiLife(load, withoutGuiHost) == -1 ? 0 : -1;
    });
}

// The exception state of other threads: one thread throws inside the library and ends while
// it is loaded, another throws and ends only after the library is freed.
TEST(LoadCycle, TallystepThrowingOnOtherThreads) {
    if (!chosen("Tallystep")) GTEST_SKIP();
    mphost::HostSettings settings;
    settings.recordCalls = false;
    settings.offerGuiHost = false;
    mphost::HostObject withoutGuiHost(settings);
    const auto refused = [&](LoadedLibrary& load) {
        return mptest::tallystepGuiLife(load, withoutGuiHost) == -1;
    };
    std::thread outliving; // the last load's
    std::promise<void> freed;
    const auto endOutliving = [&] {
        freed.set_value();
        outliving.join();
    };
    cycle("Tallystep", 300, [&](int i, LoadedLibrary& load) {
        if (i > 0) endOutliving(); // the library of the load before is freed
        bool ended = false, outlives = false;
        std::thread([&] { ended = refused(load); }).join();
        std::promise<void> thrown;
        std::future<void> hasThrown = thrown.get_future();
        freed = std::promise<void>();
        outliving =
            std::thread([&, thrown = std::move(thrown), after = freed.get_future()]() mutable {
                outlives = refused(load);
                thrown.set_value();
                after.wait();
            });
        hasThrown.wait();
        return ended && outlives ? 0 : -1;
    });
    endOutliving();
}

} // namespace
