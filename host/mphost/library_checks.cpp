// The library as a file and as something loaded and unloaded.
#include "binary_image.h"
#include "catalogue.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#ifdef _WIN32
#include <windows.h>

#include <psapi.h>
#else
#include <unistd.h>
#endif

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

namespace {

#ifdef __SANITIZE_ADDRESS__
// The sanitizer's quarantine keeps freed memory resident; its leak check says more.
constexpr bool sanitized = true;
bool leaksFound() {
    return __lsan_do_recoverable_leak_check() != 0;
}
#else
constexpr bool sanitized = false;
bool leaksFound() {
    return false;
}
#endif

} // namespace

namespace mphost::validate {
namespace {

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text.empty() ? "nothing" : text;
}

void exportsOneFunction(Subject& subject, const Settings&) {
    const auto exported = BinaryImage(subject.path).exportedSymbols();
    require(exported == std::vector<std::string>{"MP_GetFactory"}, "exports " + joined(exported));
}

// The system's own libraries: the C and C++ runtimes of Linux (and the sanitizers' where a
// library is built with them), and Windows' own DLLs.
bool isSystemLibrary(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    const char* exact[] = {
        "libc.so.6",       "libm.so.6",  "libstdc++.so.6",       "libgcc_s.so.1", "libdl.so.2",
        "libpthread.so.0", "librt.so.1", "ld-linux-x86-64.so.2", "kernel32.dll",  "msvcrt.dll",
        "ntdll.dll",       "user32.dll", "advapi32.dll",         "ucrtbase.dll"};
    const char* prefixes[] = {"libasan.so.", "libubsan.so.", "api-ms-win-"};
    for (const char* e : exact)
        if (name == e) return true;
    for (const char* p : prefixes)
        if (name.rfind(p, 0) == 0) return true;
    return false;
}

void needsOnlyTheSystem(Subject& subject, const Settings&) {
    std::vector<std::string> others;
    for (const std::string& name : BinaryImage(subject.path).importedLibraries())
        if (!isSystemLibrary(name)) others.push_back(name);
    require(others.empty(), "needs " + joined(others));
}

void loadsResolved(Subject& subject, const Settings&) {
    // The host core loads with every symbol bound at once (RTLD_NOW), so a missing one fails
    // here rather than at its first call.
    try {
        subject.library();
    } catch (const std::exception& e) {
        throw CheckFailure(std::string("does not load: ") + e.what());
    }
    require(subject.directoryChange().empty(), subject.directoryChange());
    gmpi::IMpUnknown* factory = nullptr;
    const int32_t result = subject.library().getFactory(&factory);
    require(result == gmpi::Ok && factory,
            "MP_GetFactory returns " + std::to_string(result) + (factory ? "" : " and no factory"));
}

size_t residentBytes() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters{};
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return counters.WorkingSetSize;
#else
    unsigned long size = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%lu %lu", &size, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return size_t(resident) * size_t(sysconf(_SC_PAGESIZE));
#endif
}

void reloadsWithoutLeaks(Subject& subject, const Settings&) {
    std::vector<PluginDescription> plugins;
    try {
        plugins = subject.plugins();
    } catch (const CheckSkipped&) {
        // Without a description only loading and unloading are repeated.
    }
    constexpr int rounds = 1000, settled = 100;
    // Growth allowed over the rounds after the first ones: a few pages of the allocator's and
    // the loader's own bookkeeping, far less than one lost block a round.
    constexpr size_t allowedGrowth = 256 * 1024;
    size_t before = 0;
    for (int round = 0; round < rounds; ++round) {
        if (round == settled) before = residentBytes();
        PluginLibrary library(subject.path);
        gmpi::IMpUnknown* unknown = nullptr;
        require(library.getFactory(&unknown) == gmpi::Ok && unknown, "MP_GetFactory fails");
        void* factory = nullptr;
        unknown->queryInterface(gmpi::MP_IID_FACTORY, &factory);
        require(factory, "the factory does not answer for IMpFactory");
        HostObject host;
        for (const PluginDescription& plugin : plugins)
            for (int32_t subType : {gmpi::SubTypeAudio, gmpi::SubTypeGui}) {
                if (!(subType == gmpi::SubTypeAudio ? plugin.hasAudio : plugin.hasGui)) continue;
                void* object = nullptr;
                static_cast<gmpi::IMpFactory*>(factory)->createInstance(
                    toUtf16(plugin.id).c_str(), subType, host.unknown(), &object);
                require(object, "round " + std::to_string(round) + ": \"" + plugin.id +
                                    "\" is not created");
                static_cast<gmpi::IMpUnknown*>(object)->release();
            }
    }
    require(!leaksFound(), "LeakSanitizer finds leaks (above)");
    const size_t after = residentBytes();
    require(sanitized || after <= before + allowedGrowth,
            "resident memory grows by " + std::to_string((after - before) / 1024) + " KiB over " +
                std::to_string(rounds - settled) + " rounds of load, create, release, unload");
}

} // namespace

std::vector<Check> libraryChecks() {
    return {
        {"library.exports", "a module library exports MP_GetFactory and nothing else",
         Basis::Contract, exportsOneFunction},
        {"library.imports",
         "a module library needs only the system's own libraries (on Windows, only Windows' "
         "own DLLs)",
         Basis::Policy, needsOnlyTheSystem},
        {"library.load",
         "the library loads with every symbol resolved and MP_GetFactory gives its factory",
         Basis::Contract, loadsResolved},
        {"library.reload",
         "loading, creating one of each module and unloading 1,000 times leaks nothing",
         Basis::Policy, reloadsWithoutLeaks},
    };
}

} // namespace mphost::validate
