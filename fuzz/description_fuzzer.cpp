// The libFuzzer target of the module description reader and the XML reader beneath it.
#include "reader_fuzzer.h"
#include "reader_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mpfuzz::abortOn("description", mpfuzz::readDescriptionText(
                                       std::string(reinterpret_cast<const char*>(data), size)));
    return 0;
}
