#include "reader_harness.h"

#include "description/module_description.h"
#include "files/wav_file.h"
#include "library/binary_image.h"
#include "patch/pin_catalogue.h"
#include "run/patch_runner.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <stdexcept>
#include <typeinfo>

namespace mpfuzz {
namespace {

namespace fs = std::filesystem;

const char* const moduleLibraries[] = {"Fourstage", "Gatespan", "Bivox", "Hushgate", "Tallystep"};

// Blocks run of each patch read: enough for every source, module and probe to take part, few
// enough that a patch's length costs nothing.
constexpr int64_t blocksRun = 4;

std::string thrown(const std::string& step, const std::exception& e) {
    return step + " let " + typeid(e).name() + " through: " + e.what();
}

// A description's messages grow with the document, not with its square (a module id repeated
// in the message of each of its pins, say): at most this many bytes of them per byte read,
// beyond a megabyte, so that a small document cannot make gigabytes.
constexpr size_t messageBytesPerByte = 256;

std::string readDescription(const std::string& text) {
    const mphost::DescriptionDocument document = mphost::parseDescription(text);
    size_t messageBytes = 0;
    for (const std::string& error : document.errors)
        messageBytes += error.size();
    if (messageBytes > messageBytesPerByte * text.size() + (size_t(1) << 20))
        return "the description's " + std::to_string(text.size()) + " bytes made " +
               std::to_string(document.errors.size()) + " messages of " +
               std::to_string(messageBytes) + " bytes";
    return "";
}

} // namespace

PatchReading::PatchReading(const std::string& pluginFolder, const std::string& descriptionFolder,
                           const std::string& soundFolder)
    : plugins(pluginFolder), sounds(soundFolder) {
    for (const char* library : moduleLibraries)
        libraries.push_back(std::make_unique<mphost::PluginLibrary>(
            pluginFolder + "/" + mphost::pluginFileName(library)));
    // Only the module libraries: a patch naming another library, the path of any shared
    // library on the machine say, would run code that is not the host's.
    catalogue = [known = mphost::descriptionCatalogue(pluginFolder, descriptionFolder)](
                    const std::string& library, const std::string& id) {
        for (const char* name : moduleLibraries)
            if (library == name) return known(library, id);
        throw std::runtime_error("no module library \"" + library + "\"");
    };
    // Only the sound files of the folder: a patch naming another file, a device say, would
    // read what is no fuzz input.
    readWav = [folder = fs::path(soundFolder)](const std::string& path,
                                               int channel) -> std::vector<float> {
        if (fs::path(path).parent_path() != folder)
            throw std::runtime_error(path + ": not a file of " + folder.string());
        return mphost::readWav(path, channel);
    };
}

std::string PatchReading::run(const std::string& text, bool* ran) const {
    if (ran) *ran = false;
    mphost::Patch patch;
    try {
        patch = mphost::parsePatch(text, sounds + "/patch.json", catalogue, readWav);
    } catch (const mphost::PatchError&) {
        return "";
    } catch (const std::exception& e) {
        return thrown("reading the patch", e);
    }
    std::unique_ptr<mphost::PatchRunner> runner;
    try {
        runner = std::make_unique<mphost::PatchRunner>(patch, plugins);
    } catch (const std::runtime_error&) {
        return "";
    } catch (const std::exception& e) {
        return thrown("setting up the patch's run", e);
    }
    try {
        runner->run(blocksRun);
        runner->runSession();
    } catch (const std::exception& e) {
        return thrown("running the patch", e);
    }
    if (ran) *ran = true;
    return "";
}

std::string readDescriptionText(const std::string& text) {
    try {
        return readDescription(text);
    } catch (const std::exception& e) {
        return thrown("reading the description", e);
    }
}

std::string readLibraryImage(const std::string& path) {
    try {
        const mphost::BinaryImage image(path);
        image.exportedSymbols();
        image.importedLibraries();
        if (const auto description = image.elfSection(".gmpxml"))
            return readDescription(*description);
    } catch (const std::runtime_error&) {
        return "";
    } catch (const std::exception& e) {
        return thrown("reading the library file", e);
    }
    return "";
}

std::string readSoundFile(const std::string& fileName, const PatchReading& reading, bool* ran) {
    for (int channel = 0; channel < 3; ++channel) {
        try {
            mphost::readWav(reading.soundFolder() + "/" + fileName, channel);
        } catch (const std::runtime_error&) {
        } catch (const std::exception& e) {
            return thrown("reading channel " + std::to_string(channel), e);
        }
    }
    const nlohmann::json patch = {
        {"sampleRate", 44100},
        {"blockLength", 64},
        {"duration", 256},
        {"modules", {{"gate", {{"library", "Hushgate"}, {"id", "KVD Hushgate"}}}}},
        {"sources", {{"sound", {{"type", "wav"}, {"file", fileName}}}}},
        {"connections", {{{"from", "sound"}, {"to", "gate.Input1"}}}},
        {"probes", {{"sound", "sound"}, {"gate", "gate.Output"}}}};
    return reading.run(patch.dump(), ran);
}

} // namespace mpfuzz
