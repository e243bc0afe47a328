// The host's readers driven by fuzz inputs: patch files (each patch read is then run for a few
// blocks and its GUI session), module descriptions, library images and sound files. Each reader
// promises one kind of exception for a bad input; any other is a finding, named in the text
// returned (empty when the reader kept its promise). Crashes, overflows, hangs and inputs that
// make a reader allocate gigabytes are the sanitizers' and libFuzzer's to see.
#pragma once

#include "library/plugin_library.h"
#include "patch/patch.h"

#include <memory>
#include <string>
#include <vector>

namespace mpfuzz {

// Patches read and run against the built module libraries, their sound sources taken from one
// folder. The module libraries stay loaded for every patch, so that a run loads none afresh.
class PatchReading {
public:
    // Throws std::runtime_error when a module library cannot be loaded.
    PatchReading(const std::string& pluginFolder, const std::string& descriptionFolder,
                 const std::string& soundFolder);

    // Reads a patch from text as if from a file in the sound folder and runs what it reads;
    // ran, where given, tells whether the patch was good enough to run.
    std::string run(const std::string& text, bool* ran = nullptr) const;
    const std::string& soundFolder() const { return sounds; }

private:
    std::string plugins, sounds;
    mphost::PinCatalogue catalogue;
    mphost::WavReader readWav;
    std::vector<std::unique_ptr<mphost::PluginLibrary>> libraries;
};

// Parses a module description, which throws nothing and says what is wrong in messages that
// grow with the document.
std::string readDescriptionText(const std::string& text);

// Reads a library file the way info and validate do before loading it: its exports, imports
// and carried description.
std::string readLibraryImage(const std::string& path);

// Reads the first channels of a sound file in the reading's sound folder, then reads and runs a
// patch with the file as the source of a module's input and of a probe; ran as for run.
std::string readSoundFile(const std::string& fileName, const PatchReading& reading,
                          bool* ran = nullptr);

} // namespace mpfuzz
