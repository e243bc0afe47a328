// The libFuzzer target of one audio module, its library's sources compiled in: the input's
// bytes decide the host, its blocks and their events (audio_harness.h), and a broken check
// aborts with what broke. MP_FUZZ_SHAPE names the module's shape.
#include "audio_harness.h"
#include "factory.h"

#include <sanitizer/allocator_interface.h>

#include <cstdio>
#include <cstdlib>

namespace {

long allocations = 0;
// Only the thread that runs the inputs counts: libFuzzer's own threads (its watch on the
// process's memory) allocate at any time, also while a module processes.
thread_local bool counting = false;

void allocated(const volatile void*, size_t) {
    if (counting) ++allocations;
}
void freed(const volatile void*) {}

} // namespace

// Each input creates a module and frees it again: with the default quarantine of 256 MB every
// allocation would take fresh pages, which costs half the time of a run.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=16";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    counting = true;
    __sanitizer_install_malloc_and_free_hooks(allocated, freed);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mpfuzz::ByteChoices choices(data, size);
    mpfuzz::RunOptions options;
    options.allocations = [] { return allocations; };
    const mpfuzz::AudioModuleShape& shape = mpfuzz::MP_FUZZ_SHAPE();
    const std::string problem = mpfuzz::runAudioModule(shape, gmpi::theFactory(), choices, options);
    if (!problem.empty()) {
        std::fprintf(stderr, "%s: %s\n", shape.name, problem.c_str());
        std::abort();
    }
    return 0;
}
