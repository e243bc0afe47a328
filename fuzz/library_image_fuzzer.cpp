// The libFuzzer target of the library file reader (ELF and PE), its inputs mutated in their
// header fields and tables (image_mutator.h).
#include "image_mutator.h"
#include "reader_fuzzer.h"
#include "reader_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const mpfuzz::ScratchFile file("library");
    mpfuzz::abortOn("library image", mpfuzz::readLibraryImage(file.write(data, size)));
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned seed) {
    return mpfuzz::mutateImage(data, size, maxSize, seed);
}
