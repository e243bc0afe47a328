// The library as a file and as something loaded and unloaded.
#include "library/binary_image.h"
#include "validate/catalogue.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#ifdef _WIN32
#include "library/tls_indexes.h"

#include <windows.h>
#elif defined(__SANITIZE_ADDRESS__)
// Under the sanitizer blocks come from its own allocator, which mallinfo2 does not see; it
// counts them itself (GCC ships no header that declares this).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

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

// The memory the process has taken for its own use: on Windows its committed private pages, the
// heaps' and every other allocation's; elsewhere the bytes allocated and not freed, so that a
// block counts whether or not it was ever touched.
size_t memoryInUse() {
#ifdef _WIN32
    size_t committed = 0;
    MEMORY_BASIC_INFORMATION region{};
    for (uintptr_t at = 0; VirtualQuery(reinterpret_cast<const void*>(at), &region,
                                        sizeof region) == sizeof region;) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE)
            committed += region.RegionSize;
        const uintptr_t next = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize;
        if (next <= at) break; // the top of the address space
        at = next;
    }
    return committed;
#elif defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 heap = mallinfo2();
    return heap.uordblks + heap.hblkhd;
#endif
}

#ifdef _WIN32
void requireTlsIndexesFreed(int before, int loads) {
    const int now = freeTlsIndexes();
    require(now >= before, "takes a thread-local storage index at every load and never frees it: " +
                               std::to_string(before - now) + " fewer free after " +
                               std::to_string(loads) + " loads (" + std::to_string(now) + " left)");
}
#endif

// Loads, creates one of each described object, releases them and unloads, round after round:
// each round must unload the library for real, and memory must stay level, and on Windows the
// count of free thread-local storage indexes too. They are measured from the settled round on,
// every few rounds, so that a library that takes much at each load fails before it takes all
// there is. Allowed: a little of the allocator's and the loader's own bookkeeping, far less
// than one lost block a round. A load costs some 4 ms under Wine, where there are fewer rounds.
void reloadsWithoutLeaks(Subject& subject, const Settings&) {
#ifdef _WIN32
    constexpr int rounds = 500;
#else
    constexpr int rounds = 1000;
#endif
    constexpr int settled = 10, every = 10;
    constexpr size_t allowedGrowth = 64 * 1024, allowedPerRound = 128;
    subject.expectLoadable();
    std::vector<PluginDescription> plugins;
    {
        // Without a description only loading and unloading are repeated.
        const PluginLibrary library(subject.path);
        if (const auto found = findDescription(library, subject.path, subject.descriptionsDir))
            plugins = readPlugins(*found);
    }
    size_t before = 0;
#ifdef _WIN32
    int tlsBefore = 0;
#endif
    for (int round = 0; round < rounds; ++round) {
        if (round == settled) {
            before = memoryInUse();
#ifdef _WIN32
            tlsBefore = freeTlsIndexes();
#endif
        }
        {
            PluginLibrary library(subject.path);
            gmpi::IMpUnknown* unknown = nullptr;
            require(library.getFactory(&unknown) == gmpi::Ok && unknown, "MP_GetFactory fails");
            void* factory = nullptr;
            unknown->queryInterface(gmpi::MP_IID_FACTORY, &factory);
            require(factory, "the factory does not answer for IMpFactory");
            // Each object also on a host without its side's service, which it refuses: often
            // by a throw caught inside the library, whose runtime keeps state for it.
            HostSettings withoutServices;
            withoutServices.offerAudioHost = withoutServices.offerGuiHost = false;
            HostObject host, refused(withoutServices);
            for (const PluginDescription& plugin : plugins)
                for (int32_t subType : {gmpi::SubTypeAudio, gmpi::SubTypeGui}) {
                    if (!(subType == gmpi::SubTypeAudio ? plugin.hasAudio : plugin.hasGui))
                        continue;
                    for (HostObject* offered : {&host, &refused}) {
                        void* object = nullptr;
                        static_cast<gmpi::IMpFactory*>(factory)->createInstance(
                            toUtf16(plugin.id).c_str(), subType, offered->unknown(), &object);
                        require(object || offered == &refused, "round " + std::to_string(round) +
                                                                   ": \"" + plugin.id +
                                                                   "\" is not created");
                        if (object) static_cast<gmpi::IMpUnknown*>(object)->release();
                    }
                }
        }
        require(!PluginLibrary::isLoaded(subject.path),
                "round " + std::to_string(round) +
                    ": the library stays loaded after its last close, so its code, its memory "
                    "and whatever it started stay in the host until the host exits");
        const int measured = round + 1 - settled;
        if (measured <= 0 || measured % every != 0) continue;
#ifdef _WIN32
        requireTlsIndexesFreed(tlsBefore, measured);
#endif
        const size_t now = memoryInUse();
        const size_t grown = now > before ? now - before : 0;
        require(grown <= allowedGrowth + allowedPerRound * size_t(measured),
                "memory grows by " + std::to_string(grown / size_t(measured) / 1024) +
                    " KiB per load (" + std::to_string(grown / 1024) + " KiB over " +
                    std::to_string(measured) + " rounds of load, create, release, unload)");
    }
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
         "loading, creating one of each module and unloading 1,000 times (500 on Windows) "
         "unloads the library every time and leaks nothing",
         Basis::Policy, reloadsWithoutLeaks},
    };
}

} // namespace mphost::validate
