// Every seed and every kept finding of the fuzz targets (fuzz/corpus/, fuzz/regressions/)
// replayed through the same harnesses against the built libraries, on every platform.
#include "audio_harness.h"
#include "factory_harness.h"
#include "gui_harness.h"
#include "reader_harness.h"
#include "support/test_support.h"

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

const fs::path fuzzFolder = fs::path(MP_SOURCE_DIR) / "fuzz";

// The inputs kept for a fuzz target, seeds and findings; a target that takes the seeds of
// another has no folder of its own in corpus/.
std::vector<fs::path> inputsOf(const std::string& target) {
    std::vector<fs::path> inputs;
    for (const char* folder : {"corpus", "regressions"})
        if (fs::is_directory(fuzzFolder / folder / target))
            for (const auto& entry : fs::directory_iterator(fuzzFolder / folder / target))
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
        gmpi::IMpFactory& factory = *mptest::watchedLibrary(t.library).factory;
        const mptest::AllocationCounter counter;
        mpfuzz::RunOptions options;
        options.allocations = [&counter] { return counter.count(); };
        replay(t.target, [&](mpfuzz::Choices& choices) {
            return mpfuzz::runAudioModule(t.shape(), factory, choices, options);
        });
    }
}

TEST(FuzzReplay, Tallystep) {
    gmpi::IMpFactory& factory = *mptest::watchedLibrary("Tallystep").factory;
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
        gmpi::IMpFactory& factory = *mptest::watchedLibrary(library).factory;
        replay("factory", [&, module = module](mpfuzz::Choices& choices) {
            return mpfuzz::runFactory(factory, {module}, choices);
        });
    }
}

// The readers' targets, each input read as its target reads it: patches and sound files run
// against the built libraries, a patch's sounds taken from the sound seeds, a sound file's patch
// finding it beside the patch. The seeds of patches and sounds are good: each runs.
void replayFiles(const std::string& target,
                 const std::function<std::string(const fs::path&, bool* ran)>& read,
                 const std::function<bool(const fs::path&)>& mustRun = nullptr) {
    const std::vector<fs::path> inputs = inputsOf(target);
    EXPECT_FALSE(inputs.empty());
    for (const fs::path& input : inputs) {
        SCOPED_TRACE(target + "/" + input.filename().string());
        bool ran = false;
        EXPECT_EQ(read(input, &ran), "");
        EXPECT_TRUE(ran || !mustRun || !mustRun(input));
    }
}

#ifdef MPHOST_HAS_SNDFILE
constexpr bool readsFlac = true;
#else
constexpr bool readsFlac = false; // WAV files only: FLAC is read through libsndfile
#endif

bool isSeed(const fs::path& input) {
    return input.parent_path().parent_path().filename() == "corpus";
}

mpfuzz::PatchReading readingFrom(const fs::path& soundFolder) {
    return mpfuzz::PatchReading("plugins", (fs::path(MP_SOURCE_DIR) / "descriptions").string(),
                                soundFolder.string());
}

TEST(FuzzReplay, Patches) {
    const mpfuzz::PatchReading reading = readingFrom(fuzzFolder / "corpus" / "wav_source");
    // Where no FLAC file can be read, neither can a patch with FLAC sources.
    const auto mustRun = [](const fs::path& input) {
        return isSeed(input) &&
               (readsFlac || mptest::readFile(input.string()).find(".flac") == std::string::npos);
    };
    for (const char* target : {"patch", "patch_bytes"})
        replayFiles(
            target,
            [&](const fs::path& input, bool* ran) {
                return reading.run(mptest::readFile(input.string()), ran);
            },
            mustRun);
}

TEST(FuzzReplay, Descriptions) {
    replayFiles("description", [](const fs::path& input, bool*) {
        return mpfuzz::readDescriptionText(mptest::readFile(input.string()));
    });
}

TEST(FuzzReplay, LibraryImages) {
    replayFiles("library_image", [](const fs::path& input, bool*) {
        return mpfuzz::readLibraryImage(input.string());
    });
}

TEST(FuzzReplay, SoundFiles) {
    replayFiles(
        "wav_source",
        [](const fs::path& input, bool* ran) {
            return mpfuzz::readSoundFile(input.filename().string(),
                                         readingFrom(input.parent_path()), ran);
        },
        [](const fs::path& input) {
            return isSeed(input) && (readsFlac || input.extension() != ".flac");
        });
}

} // namespace
