// The libFuzzer target of the sound file reader (the host's own for WAV and RF64, libsndfile for
// FLAC), directly and as the source of a patch run against the built module libraries.
#include "reader_fuzzer.h"
#include "reader_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const mpfuzz::ScratchFile file("sound");
    static const mpfuzz::PatchReading reading(MP_PLUGIN_DIR, MP_SOURCE_DIR "/descriptions",
                                              file.folder());
    file.write(data, size);
    mpfuzz::abortOn("sound file", mpfuzz::readSoundFile("sound", reading));
    return 0;
}
