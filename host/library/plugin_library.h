// Loading a module library and reaching its factory.
#pragma once

#include "plugin_interface.h"

#include <optional>
#include <string>

namespace mphost {

class PluginLibrary {
public:
    // Loads the library at file, by its absolute path; throws std::runtime_error saying why
    // when it cannot.
    explicit PluginLibrary(const std::string& file);
    ~PluginLibrary(); // unloads
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    // Calls the library's MP_GetFactory and returns its result.
    int32_t getFactory(gmpi::IMpUnknown** factory) const;

    // The module description the library carries, byte for byte: the resource of type
    // "GMPXML", id 1 of a DLL, read from the loaded module (language 0x1409 first, then
    // neutral, then any); the ELF section ".gmpxml" of a Linux library, read from its file.
    // None when it carries none.
    std::optional<std::string> description() const;

    // Whether the library at path is mapped into this process.
    static bool isLoaded(const std::string& path);

private:
    using GetFactory = int32_t(MP_STDCALL*)(void**);
    std::string path; // absolute
    void* handle = nullptr;
    GetFactory getFactoryFunction = nullptr;
};

// The absolute, normalised form of a library's path. A loader searches its library path for
// a name without a slash, and a relative path names another file once the working directory
// has changed; an absolute one names the same file to every later load.
std::string absoluteLibraryPath(const std::string& path);

// Checks, running nothing of it, that the file at path is a library this host can load: there,
// sound to its last table, a shared library, built for this platform. Returns its absolute
// path; throws std::runtime_error naming the file and what is wrong. Every command that loads
// a library the user names calls it first.
std::string checkLibraryFile(const std::string& path);

// The file name of a module library on this platform, e.g. "Fourstage.so" or "Fourstage.dll".
std::string pluginFileName(const std::string& libraryName);

} // namespace mphost
