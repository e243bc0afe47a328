// What the tests share, over the SDK's test host (mp_test_host.h): where the built libraries
// are, a library loaded by its name, an audio module of a library run by the block driver with
// its allocations counted, and small helpers.
#pragma once

#include "mp_test_host.h"
#include "support/allocation_counter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// The tests run from the build folder, where the module libraries land under plugins/ and
// the libraries built for the tests alone, named MpTest..., under test-plugins/.
inline std::string pluginPath(const std::string& libraryName) {
    const bool forTests = libraryName.rfind("MpTest", 0) == 0;
    return (forTests ? "test-plugins/" : "plugins/") + mphost::pluginFileName(libraryName);
}

// A library of the build, loaded by its name for the length of a test.
struct LoadedLibrary : mptest::LoadedLibrary {
    explicit LoadedLibrary(const std::string& libraryName)
        : mptest::LoadedLibrary(pluginPath(libraryName)) {}
};

namespace mptest {

// A whole file, byte for byte.
inline std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file) << path << " cannot be read";
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A file of the source tree, by its path from the tree's top.
inline std::string readSourceFile(const std::string& relativePath) {
    return readFile(std::string(MP_SOURCE_DIR) + "/" + relativePath);
}

// Filled into result places so that a test sees that null was stored.
inline void* const garbage = reinterpret_cast<void*>(uintptr_t(0x5A5A5A5A));

// A block driver that counts what each process call allocates; a module's processing path
// must leave allocations at 0. A module library must be watched (watchedLibrary) first.
class CountingDriver : public mphost::BlockDriver {
public:
    using BlockDriver::BlockDriver;
    long allocations = 0;

protected:
    void callProcess(int32_t count, const gmpi::HostEvent* events) override {
        AllocationCounter counter;
        BlockDriver::callProcess(count, events);
        allocations += counter.count();
    }
};

// A library loaded once for the whole program, its allocations watched from the start.
inline ::LoadedLibrary& watchedLibrary(const std::string& libraryName) {
    static std::map<std::string, std::unique_ptr<::LoadedLibrary>> loaded;
    std::unique_ptr<::LoadedLibrary>& library = loaded[libraryName];
    if (!library) {
        library = std::make_unique<::LoadedLibrary>(libraryName);
        watchLibraryAllocations(pluginPath(libraryName));
    }
    return *library;
}

// The audio module a run makes: its library and id, and the audio pins the driver feeds and
// records.
struct AudioModule {
    std::string library;
    std::u16string id;
    std::vector<int32_t> inputs, outputs;
};

// One audio module made through its library's factory, on a host of its own or on one that
// several runs share, and driven block by block. On leaving it checks what every run keeps:
// process allocated nothing, the driver saw no report out of place, the last release returns
// 0 and the host has back every reference the module took.
template <typename Host = mphost::HostObject>
class ModuleRun : public AudioModuleRun<Host, CountingDriver> {
    using Run = AudioModuleRun<Host, CountingDriver>;

public:
    explicit ModuleRun(const AudioModule& made, mphost::HostSettings settings = {})
        : Run(watchedLibrary(made.library), made.id, made.inputs, made.outputs, settings) {}
    // On a host that outlives the run.
    ModuleRun(const AudioModule& made, Host& shared)
        : Run(watchedLibrary(made.library), made.id, made.inputs, made.outputs, shared) {}
    ~ModuleRun() {
        EXPECT_EQ(this->driver.allocations, 0);
        for (const std::string& objection : this->finish())
            ADD_FAILURE() << objection;
    }
};

} // namespace mptest
