#include "wav_file.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#ifdef MPHOST_HAS_SNDFILE
#include <sndfile.h>
#endif

namespace mphost {
namespace {

void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

void putTag(std::vector<uint8_t>& out, const char* tag) {
    out.insert(out.end(), tag, tag + 4);
}

uint32_t bitsOf(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits;
}

} // namespace

void writeWav(const std::string& path, const std::vector<float>& samples, float sampleRate) {
    const uint32_t dataBytes = uint32_t(samples.size() * 4);
    const uint32_t rate = uint32_t(sampleRate + 0.5f);
    std::vector<uint8_t> out;
    out.reserve(58 + dataBytes);
    putTag(out, "RIFF");
    put32(out, 50 + dataBytes);
    putTag(out, "WAVE");
    putTag(out, "fmt ");
    put32(out, 18);
    put16(out, 3); // WAVE_FORMAT_IEEE_FLOAT
    put16(out, 1); // mono
    put32(out, rate);
    put32(out, rate * 4);
    put16(out, 4);  // bytes per frame
    put16(out, 32); // bits per sample
    put16(out, 0);  // no extension
    // A non-PCM format carries a fact chunk with the frame count.
    putTag(out, "fact");
    put32(out, 4);
    put32(out, uint32_t(samples.size()));
    putTag(out, "data");
    put32(out, dataBytes);
    for (float s : samples)
        put32(out, bitsOf(s));
    FILE* file = std::fopen(path.c_str(), "wb");
    const bool written = file && std::fwrite(out.data(), 1, out.size(), file) == out.size();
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
    std::vector<float> samples(static_cast<size_t>(read));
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
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(digest));
    return text;
}

} // namespace mphost
