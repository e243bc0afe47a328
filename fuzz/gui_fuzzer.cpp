// The libFuzzer target of Tallystep's GUI object, its library's sources compiled in.
#include "factory.h"
#include "gui_harness.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mpfuzz::ByteChoices choices(data, size);
    const std::string problem = mpfuzz::runTallystep(gmpi::theFactory(), choices);
    if (!problem.empty()) {
        std::fprintf(stderr, "Tallystep: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
