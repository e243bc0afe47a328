// Every seed and every kept finding of the fuzz targets (fuzz/corpus/, fuzz/regressions/)
// replayed through the same harnesses against the built libraries, on every platform.
#include "audio_harness.h"
#include "factory_harness.h"
#include "gui_harness.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Each library loaded once for the program, watched by the allocation counter.
LoadedLibrary& loaded(const std::string& library) {
    static std::map<std::string, std::unique_ptr<LoadedLibrary>> libraries;
    auto& entry = libraries[library];
    if (!entry) {
        entry = std::make_unique<LoadedLibrary>(library);
        mptest::watchLibraryAllocations(pluginPath(library));
    }
    return *entry;
}

// The inputs kept for a fuzz target, seeds and findings.
std::vector<fs::path> inputsOf(const std::string& target) {
    std::vector<fs::path> inputs;
    for (const char* folder : {"corpus", "regressions"})
        for (const auto& entry :
             fs::directory_iterator(fs::path(MP_SOURCE_DIR) / "fuzz" / folder / target))
            inputs.push_back(entry.path());
    return inputs;
}

std::vector<uint8_t> bytesOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Runs every input of a target through run, which gives the harness's verdict.
void replay(const std::string& target,
            const std::function<std::string(mpfuzz::Choices& choices)>& run) {
    const std::vector<fs::path> inputs = inputsOf(target);
    EXPECT_FALSE(inputs.empty());
    for (const fs::path& input : inputs) {
        const std::vector<uint8_t> bytes = bytesOf(input);
        mpfuzz::ByteChoices choices(bytes.data(), bytes.size());
        EXPECT_EQ(run(choices), "") << input.filename().string();
    }
}

struct AudioTarget {
    const char* target;
    const char* library;
    const mpfuzz::AudioModuleShape& (*shape)();
};

const AudioTarget audioTargets[] = {
    {"fourstage", "Fourstage", mpfuzz::fourstageShape},
    {"gatespan", "Gatespan", mpfuzz::gatespanShape},
    {"bivox", "Bivox", mpfuzz::bivoxShape},
    {"hushgate", "Hushgate", mpfuzz::hushgateShape},
};

TEST(FuzzReplay, AudioModules) {
    for (const AudioTarget& t : audioTargets) {
        SCOPED_TRACE(t.target);
        gmpi::IMpFactory& factory = *loaded(t.library).factory;
        const mptest::AllocationCounter counter;
        mpfuzz::RunOptions options;
        options.allocations = [&counter] { return counter.count(); };
        replay(t.target, [&](mpfuzz::Choices& choices) {
            return mpfuzz::runAudioModule(t.shape(), factory, choices, options);
        });
    }
}

TEST(FuzzReplay, Tallystep) {
    gmpi::IMpFactory& factory = *loaded("Tallystep").factory;
    replay("tallystep",
           [&](mpfuzz::Choices& choices) { return mpfuzz::runTallystep(factory, choices); });
}

// The factory target's inputs, against each library's factory and the one module it holds.
TEST(FuzzReplay, Factories) {
    const std::pair<const char*, mpfuzz::RegisteredModule> libraries[] = {
        {"Fourstage", {u"Kolvandra ADSR", gmpi::SubTypeAudio}},
        {"Gatespan", {u"XLQ_Gatespan", gmpi::SubTypeAudio}},
        {"Bivox", {u"XLQ_Bivox", gmpi::SubTypeAudio}},
        {"Hushgate", {u"KVD Hushgate", gmpi::SubTypeAudio}},
        {"Tallystep", {u"Kolvandra Tallystep", gmpi::SubTypeGui}},
    };
    for (const auto& [library, module] : libraries) {
        SCOPED_TRACE(library);
        gmpi::IMpFactory& factory = *loaded(library).factory;
        replay("factory", [&, module = module](mpfuzz::Choices& choices) {
            return mpfuzz::runFactory(factory, {module}, choices);
        });
    }
}

} // namespace
