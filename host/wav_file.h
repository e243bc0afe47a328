// WAV files: probes written as 32-bit float mono (our own writer, the same bytes on every
// platform), and reading any WAV file libsndfile knows, where the build has it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mphost {

// Writes samples as a 32-bit float (WAVE_FORMAT_IEEE_FLOAT) mono file; throws
// std::runtime_error when the file cannot be written.
void writeWav(const std::string& path, const std::vector<float>& samples, float sampleRate);

#ifdef MPHOST_HAS_SNDFILE
// One channel of a WAV file as float samples; throws std::runtime_error saying why it cannot.
std::vector<float> readWav(const std::string& path, int channel);
#endif

// FNV-1a over the samples' bits, little-endian: the same samples give the same digest on
// every platform.
uint64_t sampleDigest(const std::vector<float>& samples);
// The same over text, byte by byte.
uint64_t textDigest(const std::string& text);
std::string hexDigest(uint64_t digest);

} // namespace mphost
