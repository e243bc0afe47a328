// What the tests share: where the built libraries are, a library loaded with its factory, an
// audio module of a library run by the block driver, and small helpers.
#pragma once

#include "allocation_counter.h"
#include "block_driver.h"
#include "host_object.h"
#include "plugin_library.h"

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

// A library loaded for the length of a test, with its factory as IMpFactory.
struct LoadedLibrary {
    explicit LoadedLibrary(const std::string& libraryName) : library(pluginPath(libraryName)) {
        gmpi::IMpUnknown* unknown = nullptr;
        EXPECT_EQ(library.getFactory(&unknown), gmpi::Ok);
        EXPECT_EQ(unknown->queryInterface(gmpi::MP_IID_FACTORY, reinterpret_cast<void**>(&factory)),
                  gmpi::Ok);
    }

    // Creates an object through the factory; null on failure.
    template <typename Interface = gmpi::IMpUnknown>
    Interface* create(const char16_t* moduleId, int32_t subType, mphost::HostObject& host) {
        void* object = nullptr;
        factory->createInstance(moduleId, subType, host.unknown(), &object);
        return static_cast<Interface*>(object);
    }

    mphost::PluginLibrary library;
    gmpi::IMpFactory* factory = nullptr;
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

// A sample's bits, for comparisons that tell -0.0 from 0.0 and hold a NaN to its bits.
inline uint32_t bitsOf(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Filled into result places so that a test sees that null was stored.
inline void* const garbage = reinterpret_cast<void*>(uintptr_t(0x5A5A5A5A));

// An object's reference count, read without changing it.
inline int32_t countOf(gmpi::IMpUnknown* object) {
    object->addRef();
    return object->release();
}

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
inline LoadedLibrary& watchedLibrary(const std::string& libraryName) {
    static std::map<std::string, std::unique_ptr<LoadedLibrary>> loaded;
    std::unique_ptr<LoadedLibrary>& library = loaded[libraryName];
    if (!library) {
        library = std::make_unique<LoadedLibrary>(libraryName);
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
template <typename Host = mphost::HostObject> class ModuleRun {
    // Set before the module is made.
    std::unique_ptr<Host> own;
    const int32_t referencesBefore;

public:
    explicit ModuleRun(const AudioModule& made, mphost::HostSettings settings = {})
        : ModuleRun(made, std::make_unique<Host>(settings), nullptr) {}
    // On a host that outlives the run.
    ModuleRun(const AudioModule& made, Host& shared) : ModuleRun(made, nullptr, &shared) {}
    ~ModuleRun() {
        EXPECT_EQ(driver.allocations, 0);
        EXPECT_TRUE(driver.problems().empty()) << driver.problems().front();
        EXPECT_EQ(module->release(), 0);
        EXPECT_EQ(host.outstandingReferences(), referencesBefore);
    }

    Host& host;
    gmpi::IMpPlugin* const module;
    CountingDriver driver;

private:
    ModuleRun(const AudioModule& made, std::unique_ptr<Host> owned, Host* shared)
        : own(std::move(owned)),
          referencesBefore((shared ? *shared : *own).outstandingReferences()),
          host(shared ? *shared : *own), module(create(made, host)),
          driver(host, *module, made.inputs, made.outputs) {}

    static gmpi::IMpPlugin* create(const AudioModule& made, Host& host) {
        auto* plugin =
            watchedLibrary(made.library)
                .template create<gmpi::IMpPlugin>(made.id.c_str(), gmpi::SubTypeAudio, host);
        if (!plugin) throw std::runtime_error(made.library + ": its module is not created");
        return plugin;
    }
};

} // namespace mptest
