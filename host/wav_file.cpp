/*
 * Builds a mono float WAV file in memory and writes it in one go, takes one channel out of a file
 * through libsndfile, and hashes samples or text with FNV-1a. put16, put32 and putTag return the
 * position after what they wrote, so writeWav threads one pointer through header and data in file
 * order. bitsOf feeds both the writer and sampleDigest, so the digest covers the same bit patterns
 * that reach the file.
 */
#include "wav_file.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#ifdef MPHOST_HAS_SNDFILE
#include <sndfile.h>
#endif

namespace mphost {
namespace {

// Little-endian, whatever the machine's order.
uint8_t* put16(uint8_t* at, uint32_t v) {
    at[0] = uint8_t(v);
    at[1] = uint8_t(v >> 8);
    return at + 2;
}

uint8_t* put32(uint8_t* at, uint32_t v) {
    return put16(put16(at, v & 0xFFFF), v >> 16);
}

uint8_t* putTag(uint8_t* at, const char* tag) {
    std::memcpy(at, tag, 4);
    return at + 4;
}

uint32_t bitsOf(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits;
}

} // namespace

void writeWav(const std::string& path, const std::vector<float>& samples, float sampleRate) {
    const uint32_t dataBytes = uint32_t(samples.size() * 4);
    // Rounds to the nearest whole rate: 44099.6 becomes 44100.
    const uint32_t rate = uint32_t(sampleRate + 0.5f);
    // The header takes 58 bytes: 12 for RIFF and WAVE, 26 for the fmt chunk, 12 for fact and 8 for
    // the data chunk's tag and size.
    std::vector<uint8_t> out(58 + size_t(dataBytes));
    uint8_t* at = out.data();
    at = putTag(at, "RIFF");
    // The RIFF size leaves out its own tag and size field: 58 - 8 = 50, plus the data.
    at = put32(at, 50 + dataBytes);
    at = putTag(at, "WAVE");
    at = putTag(at, "fmt ");
    at = put32(at, 18);
    at = put16(at, 3); // WAVE_FORMAT_IEEE_FLOAT
    at = put16(at, 1); // mono
    at = put32(at, rate);
    // Bytes per second: 48000 frames of 4 bytes make 192000.
    at = put32(at, rate * 4);
    at = put16(at, 4);  // bytes per frame
    at = put16(at, 32); // bits per sample
    at = put16(at, 0);  // no extension
    // A format other than PCM carries a fact chunk with the frame count.
    at = putTag(at, "fact");
    at = put32(at, 4);
    at = put32(at, uint32_t(samples.size()));
    at = putTag(at, "data");
    at = put32(at, dataBytes);
    for (float s : samples)
        at = put32(at, bitsOf(s));
    FILE* file = std::fopen(path.c_str(), "wb");
    const bool written = file && std::fwrite(out.data(), 1, out.size(), file) == out.size();
    // fclose flushes what is still buffered, so its failure means a failed write too.
    if (file && std::fclose(file) != 0) throw std::runtime_error(path + ": cannot write");
    if (!written) throw std::runtime_error(path + ": cannot write");
}

#ifdef MPHOST_HAS_SNDFILE
std::vector<float> readWav(const std::string& path, int channel) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) throw std::runtime_error(path + ": " + sf_strerror(nullptr));
    if (channel >= info.channels) {
        sf_close(file);
        throw std::runtime_error(path + ": has " + std::to_string(info.channels) +
                                 " channels, no channel " + std::to_string(channel));
    }
    std::vector<float> frames(size_t(info.frames) * size_t(info.channels));
    const sf_count_t read = sf_readf_float(file, frames.data(), info.frames);
    sf_close(file);
    // Sized by the frames really read, so a short read gives a shorter result and no trailing
    // zeros.
    std::vector<float> samples(static_cast<size_t>(read));
    // Frames are interleaved: in a stereo file, channel 1 of frame 3 is at index 3 * 2 + 1 = 7.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = frames[i * size_t(info.channels) + size_t(channel)];
    return samples;
}
#endif

namespace {

constexpr uint64_t fnvStart = 0xcbf29ce484222325ull;

uint64_t fnvStep(uint64_t hash, uint8_t byte) {
    return (hash ^ byte) * 0x100000001b3ull;
}

} // namespace

uint64_t sampleDigest(const std::vector<float>& samples) {
    uint64_t hash = fnvStart;
    for (float s : samples) {
        // Hashing bits, not values, keeps 0.0 and -0.0 apart.
        const uint32_t bits = bitsOf(s);
        for (int k = 0; k < 4; ++k)
            hash = fnvStep(hash, uint8_t(bits >> (8 * k)));
    }
    return hash;
}

uint64_t textDigest(const std::string& text) {
    uint64_t hash = fnvStart;
    for (char c : text)
        hash = fnvStep(hash, uint8_t(c));
    return hash;
}

std::string hexDigest(uint64_t digest) {
    // Sixteen digits, padded with leading zeros, and the terminating 0.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(digest));
    return text;
}

} // namespace mphost
