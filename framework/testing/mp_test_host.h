// A small host for a module library's own tests: the library loaded by its path, an audio
// module made through its factory on a host object that records every call the module makes,
// and driven block by block by a block driver (the reference host's own, mphost's): events
// at absolute sample indices, input buffers following their signals, sleep honoured, each
// output's samples kept. It needs no test framework; what it objects to it throws or returns.
//
//   mptest::LoadedLibrary library(argv[1]);               // e.g. build/Slew.so
//   mptest::AudioModuleRun<> run(library, u"Example Slew", {Slew::Input}, {Slew::Output});
//   run.driver.streamStop(10, Slew::Input, 1.0f);        // a new constant from sample 10 on
//   run.driver.run(4);                                    // four blocks
//   float sample = run.driver.output(Slew::Output)[20];
//   std::vector<std::string> objections = run.finish(); // empty when all is well
//
// A GUI object is made the same way, library.create<gmpi::IMpUserInterface>(id,
// gmpi::SubTypeGui, host), on an mphost::HostObject, whose calls record what it transmits.
#pragma once

#include "library/plugin_library.h"
#include "run/block_driver.h"
#include "run/host_object.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace mptest {

// A library loaded for the length of a test, with its factory as IMpFactory. Throws
// std::runtime_error naming the file when it does not load or gives no factory.
struct LoadedLibrary {
    explicit LoadedLibrary(const std::string& path) : library(path) {
        gmpi::IMpUnknown* unknown = nullptr;
        if (library.getFactory(&unknown) != gmpi::Ok || !unknown ||
            unknown->queryInterface(gmpi::MP_IID_FACTORY, reinterpret_cast<void**>(&factory)) !=
                gmpi::Ok)
            throw std::runtime_error(path + ": MP_GetFactory gives no IMpFactory");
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

// A sample's bits, for comparisons that tell -0.0 from 0.0 and hold a NaN to its bits.
inline uint32_t bitsOf(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// An object's reference count, read without changing it.
inline int32_t countOf(gmpi::IMpUnknown* object) {
    object->addRef();
    return object->release();
}

// One audio module made through its library's factory, on a host of its own or on one that
// several runs share, and driven block by block by a Driver (a BlockDriver or one derived
// from it) that feeds the audio inputs and records the audio outputs given by pin id.
template <typename Host = mphost::HostObject, typename Driver = mphost::BlockDriver>
class AudioModuleRun {
    // Set before the module is made.
    std::unique_ptr<Host> own;
    const int32_t referencesBefore;

public:
    AudioModuleRun(LoadedLibrary& library, const std::u16string& id, std::vector<int32_t> inputs,
                   std::vector<int32_t> outputs, mphost::HostSettings settings = {})
        : AudioModuleRun(library, id, std::move(inputs), std::move(outputs),
                         std::make_unique<Host>(settings), nullptr) {}
    // On a host that outlives the run.
    AudioModuleRun(LoadedLibrary& library, const std::u16string& id, std::vector<int32_t> inputs,
                   std::vector<int32_t> outputs, Host& shared)
        : AudioModuleRun(library, id, std::move(inputs), std::move(outputs), nullptr, &shared) {}
    AudioModuleRun(const AudioModuleRun&) = delete;
    AudioModuleRun& operator=(const AudioModuleRun&) = delete;
    ~AudioModuleRun() {
        if (module) module->release();
    }

    // Ends the run and returns what a careful host objects to: a report at a position outside
    // its block, a last release that does not destroy the module, references to the host
    // that the module did not give back. Empty when all is well.
    std::vector<std::string> finish() {
        std::vector<std::string> objections = driver.problems();
        const int32_t count = module->release();
        module = nullptr;
        if (count != 0)
            objections.push_back("the last release returns " + std::to_string(count) + ", not 0");
        if (host.outstandingReferences() != referencesBefore)
            objections.push_back("the module keeps " +
                                 std::to_string(host.outstandingReferences() - referencesBefore) +
                                 " references to the host");
        return objections;
    }

    Host& host;
    gmpi::IMpPlugin* module;
    Driver driver;

private:
    AudioModuleRun(LoadedLibrary& library, const std::u16string& id, std::vector<int32_t> inputs,
                   std::vector<int32_t> outputs, std::unique_ptr<Host> owned, Host* shared)
        : own(std::move(owned)),
          referencesBefore((shared ? *shared : *own).outstandingReferences()),
          host(shared ? *shared : *own), module(create(library, id, host)),
          driver(host, *module, std::move(inputs), std::move(outputs)) {}

    static gmpi::IMpPlugin* create(LoadedLibrary& library, const std::u16string& id, Host& host) {
        auto* plugin =
            library.template create<gmpi::IMpPlugin>(id.c_str(), gmpi::SubTypeAudio, host);
        if (!plugin)
            throw std::runtime_error("the audio object of " + narrow(id) + " is not created");
        return plugin;
    }
    static std::string narrow(const std::u16string& text) {
        return std::string(text.begin(), text.end());
    }
};

} // namespace mptest
