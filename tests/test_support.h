// What the tests share: where the built libraries are, and a library loaded with its factory.
#pragma once

#include "allocation_counter.h"
#include "block_driver.h"
#include "host_object.h"
#include "plugin_library.h"

#include <gtest/gtest.h>

#include <string>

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

// A block driver that counts what each process call allocates; a module's processing path
// must leave allocations at 0. For a module in a library, call watchLibraryAllocations first.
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

} // namespace mptest
