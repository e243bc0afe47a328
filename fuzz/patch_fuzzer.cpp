// The libFuzzer target of the patch reader, each patch read run for a few blocks against the
// built module libraries (reader_harness.h). With MP_FUZZ_JSON_MUTATOR inputs are mutated as
// JSON documents (json_mutator.h), else as bytes.
#include "reader_fuzzer.h"
#include "reader_harness.h"
#ifdef MP_FUZZ_JSON_MUTATOR
#include "json_mutator.h"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const mpfuzz::PatchReading reading(MP_PLUGIN_DIR, MP_SOURCE_DIR "/descriptions",
                                              MP_SOURCE_DIR "/fuzz/corpus/wav_source");
    mpfuzz::abortOn("patch", reading.run(std::string(reinterpret_cast<const char*>(data), size)));
    return 0;
}

#ifdef MP_FUZZ_JSON_MUTATOR
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned seed) {
    return mpfuzz::mutateJson(data, size, maxSize, seed);
}
#endif
