/*
 * Makes a library's path absolute, checks the file without loading it, and loads it through the
 * system's loader to find MP_GetFactory. Path handling and checks are shared; loading, unloading
 * and reading the description have a Windows and a dlopen version. The constructor either ends
 * with both a handle and a factory function or throws, so the other methods use them without a
 * test. It does not run checkLibraryFile itself: a caller does that first.
 */
#include "library/plugin_library.h"

#include "files/file_names.h"
#include "library/binary_image.h"

#include <filesystem>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace mphost {

// With /home/u as working directory and no links, "mods/../a.so" becomes "/home/u/a.so". When the
// working directory cannot be had, the path comes back as given.
std::string absoluteLibraryPath(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path given = fs::absolute(fs::u8path(path), error);
    if (error) return path;
    // The folder through the file system, symbolic links and all, so that "link/.." is where
    // the file system says; the file keeps its own name, which its description's file follows.
    const fs::path folder = fs::weakly_canonical(given.parent_path(), error);
    // If the folder cannot be resolved, ".." is removed from the text alone, without looking at
    // links.
    const fs::path resolved = error ? given.lexically_normal() : folder / given.filename();
    return fs::path(resolved).make_preferred().u8string();
}

std::string checkLibraryFile(const std::string& path) {
    const BinaryImage image(path);
    const Platform built = image.platform(), here = hostPlatform();
    // The platform is compared before the kind of file. The advice depends on what differs: in the
    // same file format, another machine or width needs an mphost built for it; in the other
    // format, it needs that system's mphost.
    if (built != here)
        throw std::runtime_error(path + ": a " + built.name() + " library; this mphost (" +
                                 here.name() + ") loads " + here.name() + " libraries; " +
                                 (built.elf == here.elf ? "use an mphost built for " + built.name()
                                  : built.elf           ? std::string("use the Linux mphost")
                                                        : std::string("use mphost.exe")));
    if (!image.isLibrary())
        throw std::runtime_error(path + (built.elf ? ": a program or an object file, not a "
                                                     "shared library"
                                                   : ": a program, not a DLL"));
    return absoluteLibraryPath(path);
}

#ifdef _WIN32
namespace {

// found is the address of findDescription's language, passed through the enumeration as an
// integer.
BOOL CALLBACK takeFirstLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR found) {
    *reinterpret_cast<WORD*>(found) = language;
    return FALSE; // the first is enough
}

// Resource id 1 of type "GMPXML" in any language: 0x1409 (LANG_ENGLISH, SUBLANG_ENGLISH_NZ),
// as this project's libraries store it, else neutral, as a resource compiler's default may
// leave it, else whichever language the library has.
HRSRC findDescription(HMODULE module) {
    const LPCWSTR type = L"GMPXML", name = MAKEINTRESOURCEW(1);
    for (WORD language :
         {MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_NZ), MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL)})
        if (HRSRC found = FindResourceExW(module, type, name, language)) return found;
    // Zero afterwards means that nothing was found: as a language it is the neutral one, already
    // tried above.
    WORD language = 0;
    EnumResourceLanguagesW(module, type, name, takeFirstLanguage,
                           reinterpret_cast<LONG_PTR>(&language));
    return language ? FindResourceExW(module, type, name, language) : nullptr;
}

} // namespace

PluginLibrary::PluginLibrary(const std::string& file) : path(absoluteLibraryPath(file)) {
    // The DLLs it needs are looked for beside it first.
    HMODULE module = LoadLibraryExW(widen(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module)
        throw std::runtime_error(path + ": cannot load (error " + std::to_string(GetLastError()) +
                                 ")");
    handle = module;
    getFactoryFunction = reinterpret_cast<GetFactory>(
        reinterpret_cast<void*>(GetProcAddress(module, "MP_GetFactory")));
    if (!getFactoryFunction) {
        // A constructor that throws gets no destructor call, so the module is released here.
        FreeLibrary(module);
        throw std::runtime_error(path + ": exports no MP_GetFactory");
    }
}

PluginLibrary::~PluginLibrary() {
    FreeLibrary(static_cast<HMODULE>(handle));
}

std::optional<std::string> PluginLibrary::description() const {
    const auto module = static_cast<HMODULE>(handle);
    HRSRC found = findDescription(module);
    if (!found) return std::nullopt;
    HGLOBAL loaded = LoadResource(module, found);
    const void* bytes = loaded ? LockResource(loaded) : nullptr;
    if (!bytes) throw std::runtime_error(path + ": cannot read its description");
    // The resource need not end in a zero, so its length comes from SizeofResource; the copy stays
    // valid after the module is unloaded.
    return std::string(static_cast<const char*>(bytes), SizeofResource(module, found));
}

bool PluginLibrary::isLoaded(const std::string& path) {
    // GetModuleHandleW adds no reference, so there is nothing to release.
    return GetModuleHandleW(widen(absoluteLibraryPath(path)).c_str()) != nullptr;
}

std::string pluginFileName(const std::string& libraryName) {
    return libraryName + ".dll";
}

#else

PluginLibrary::PluginLibrary(const std::string& file) : path(absoluteLibraryPath(file)) {
    // RTLD_NOW makes a missing function fail here and not at its first call; RTLD_LOCAL keeps the
    // library's symbols from resolving those of libraries loaded later.
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw std::runtime_error(dlerror());
    getFactoryFunction = reinterpret_cast<GetFactory>(dlsym(handle, "MP_GetFactory"));
    if (!getFactoryFunction) {
        dlclose(handle);
        throw std::runtime_error(path + ": exports no MP_GetFactory");
    }
}

PluginLibrary::~PluginLibrary() {
    dlclose(handle);
}

std::optional<std::string> PluginLibrary::description() const {
    return BinaryImage(path).elfSection(".gmpxml");
}

bool PluginLibrary::isLoaded(const std::string& path) {
    // RTLD_NOLOAD loads nothing, but a handle it returns counts as one more reference, which
    // dlclose gives back.
    void* existing = dlopen(absoluteLibraryPath(path).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!existing) return false;
    dlclose(existing);
    return true;
}

std::string pluginFileName(const std::string& libraryName) {
    return libraryName + ".so";
}

#endif

int32_t PluginLibrary::getFactory(gmpi::IMpUnknown** factory) const {
    // Starts as null, so a library that fails without writing a factory leaves the caller a null
    // pointer and not a stray one.
    void* result = nullptr;
    const int32_t code = getFactoryFunction(&result);
    *factory = static_cast<gmpi::IMpUnknown*>(result);
    return code;
}

} // namespace mphost
