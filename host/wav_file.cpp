/*
 * Streams mono float samples to a WAV file, reads one channel out of a sound file, and hashes
 * samples or text. The writer's header goes out first, with sizes worked out from the promised
 * frame count, so nothing is patched later; write then appends blocks, and finish closes the file
 * and checks the count against the promise. A failed write is remembered in a flag and reported by
 * finish. Reading goes through libsndfile in interleaved chunks, under a limit on the samples
 * kept.
 */
#include "wav_file.h"

#include <algorithm>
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
    // The low half goes first: 0x12345678 becomes the bytes 78 56 34 12.
    return put16(put16(at, v & 0xFFFF), v >> 16);
}

uint8_t* put64(uint8_t* at, uint64_t v) {
    return put32(put32(at, uint32_t(v)), uint32_t(v >> 32));
}

uint8_t* putTag(uint8_t* at, const char* tag) {
    std::memcpy(at, tag, 4);
    return at + 4;
}

uint32_t bitsOf(float f) {
    uint32_t bits;
    // Copying the bytes keeps the exact pattern, so -0.0 and 0.0 stay distinct in files and
    // digests.
    std::memcpy(&bits, &f, 4);
    return bits;
}

uint64_t fnvStep(uint64_t hash, uint8_t byte) {
    return (hash ^ byte) * 0x100000001b3ull;
}

constexpr uint32_t unknown32 = 0xFFFFFFFF; // an RF64 size that ds64 carries
// 12 bytes of RIFF header, 26 of fmt, 12 of fact and 8 of data header.
constexpr uint64_t plainHeader = 58;       // RIFF, fmt, fact and data headers
constexpr uint64_t ds64Chunk = 36;

} // namespace

WavWriter::WavWriter(const std::string& path, float sampleRate, uint64_t frames, uint64_t riffLimit)
    : path(path), frames(frames) {
    // Keeps frames * 4, and the header sizes added to it, from wrapping in 64 bits.
    if (frames > UINT64_MAX / 8)
        throw std::runtime_error(path + ": " + std::to_string(frames) +
                                 " samples are more than a WAV file holds");
    const uint64_t dataBytes = frames * 4;
    // The RIFF size leaves out the tag and the size field itself, hence the 8. Three frames give
    // 50 + 12 = 62, compared with riffLimit.
    const bool rf64 = plainHeader - 8 + dataBytes > riffLimit;
    const uint64_t headerBytes = plainHeader + (rf64 ? ds64Chunk : 0);
    // Rounds to the nearest whole rate, 44100.0 passing through 44100.5 to 44100. The cap keeps
    // rate * 4 within 32 bits; a NaN or a rate below one half ends up as 1.
    const double rounded = std::min(double(sampleRate) + 0.5, 4294967295.0 / 4);
    const uint32_t rate = rounded >= 1 ? uint32_t(rounded) : 1;
    uint8_t header[plainHeader + ds64Chunk];
    uint8_t* at = header;
    at = putTag(at, rf64 ? "RF64" : "RIFF");
    at = put32(at, rf64 ? unknown32 : uint32_t(headerBytes - 8 + dataBytes));
    at = putTag(at, "WAVE");
    if (rf64) {
        at = putTag(at, "ds64");
        at = put32(at, 28);
        at = put64(at, headerBytes - 8 + dataBytes); // RIFF size
        at = put64(at, dataBytes);
        at = put64(at, frames); // sample count
        at = put32(at, 0);      // no table of other chunks' sizes
    }
    at = putTag(at, "fmt ");
    at = put32(at, 18);
    at = put16(at, 3); // WAVE_FORMAT_IEEE_FLOAT
    at = put16(at, 1); // mono
    at = put32(at, rate);
    at = put32(at, rate * 4);
    at = put16(at, 4);  // bytes per frame
    at = put16(at, 32); // bits per sample
    at = put16(at, 0);  // no extension
    // A format other than PCM carries a fact chunk with the frame count.
    at = putTag(at, "fact");
    at = put32(at, 4);
    at = put32(at, rf64 ? unknown32 : uint32_t(frames));
    at = putTag(at, "data");
    at = put32(at, rf64 ? unknown32 : uint32_t(dataBytes));
    // Opened after the frame count is checked, so a refused count leaves an existing file as it
    // was.
    file = std::fopen(path.c_str(), "wb");
    if (!file) throw std::runtime_error(path + ": cannot write");
    put(header, size_t(at - header));
}

WavWriter::~WavWriter() {
    // Still open when finish was not reached, as when an exception unwinds.
    if (file) std::fclose(file);
}

void WavWriter::put(const uint8_t* bytes, size_t count) {
    // After the first short write nothing more is written; the flag stays set until finish throws.
    if (!failed && std::fwrite(bytes, 1, count, file) != count) failed = true;
}

void WavWriter::write(const float* samples, size_t count) {
    uint8_t bytes[4096];
    for (size_t done = 0; done < count;) {
        // The buffer holds 1024 samples, so 2500 go out as 1024, 1024 and 452.
        const size_t part = std::min(count - done, sizeof bytes / 4);
        uint8_t* at = bytes;
        for (size_t k = 0; k < part; ++k)
            at = put32(at, bitsOf(samples[done + k]));
        put(bytes, part * 4);
        done += part;
    }
    written += count;
}

void WavWriter::finish() {
    // Closing flushes what is still buffered, so a full disk may show up here first.
    const bool closed = std::fclose(file) == 0;
    // Cleared before any throw, so the destructor does not close the file twice. finish must
    // therefore not be called again.
    file = nullptr;
    if (failed || !closed) throw std::runtime_error(path + ": cannot write");
    if (written != frames)
        throw std::runtime_error(path + ": " + std::to_string(written) + " samples written of " +
                                 std::to_string(frames));
}

void writeWav(const std::string& path, const std::vector<float>& samples, float sampleRate) {
    WavWriter writer(path, sampleRate, samples.size());
    writer.write(samples.data(), samples.size());
    writer.finish();
}

#ifdef MPHOST_HAS_SNDFILE
namespace {

constexpr size_t chunkSamples = 1 << 16; // per chunk read, over all channels

} // namespace

SoundFileReader::SoundFileReader(const std::string& path) : path(path) {
    SF_INFO info{};
    file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) throw std::runtime_error(path + ": " + sf_strerror(nullptr));
    channelCount = info.channels;
    rate = info.samplerate;
    const size_t width = size_t(channelCount);
    // A whole number of frames: three channels give 21845 frames, 65535 values. At least one frame
    // fits however many channels there are.
    frames.resize(std::max<size_t>(1, chunkSamples / width) * width);
}

SoundFileReader::~SoundFileReader() {
    sf_close(static_cast<SNDFILE*>(file));
}

// Returns fewer than count at the end of the file or on a read error. The position moves on for
// all channels together, so a later call with another channel continues from there.
size_t SoundFileReader::read(int channel, float* out, size_t count) {
    if (channel < 0 || channel >= channelCount)
        throw std::runtime_error(path + ": has " + std::to_string(channelCount) +
                                 " channels, no channel " + std::to_string(channel));
    const size_t width = size_t(channelCount);
    size_t done = 0;
    while (done < count) {
        const size_t want = std::min(count - done, frames.size() / width);
        const sf_count_t got =
            sf_readf_float(static_cast<SNDFILE*>(file), frames.data(), sf_count_t(want));
        if (got <= 0) break;
        for (size_t k = 0; k < size_t(got); ++k)
            out[done + k] = frames[k * width + size_t(channel)];
        done += size_t(got);
    }
    return done;
}

std::vector<float> readWavWithin(const std::string& path, int channel, size_t budget) {
    SoundFileReader reader(path);
    std::vector<float> samples;
    for (;;) {
        const size_t at = samples.size();
        // With the budget used up, one more sample is tried: a file of exactly budget samples is
        // accepted, a longer one throws.
        if (at == budget) {
            float past;
            if (reader.read(channel, &past, 1) == 0) return samples;
            throw std::runtime_error(path + ": holds more than the " + std::to_string(budget) +
                                     " samples left of the " + std::to_string(wavSourceBudget) +
                                     " a patch's WAV sources hold together");
        }
        // Grows by a chunk at most, so memory follows what the file really holds. A budget of
        // 100000 asks for 65536, then 34464.
        samples.resize(at + std::min(chunkSamples, budget - at));
        const size_t read = reader.read(channel, samples.data() + at, samples.size() - at);
        samples.resize(at + read);
        if (read == 0) return samples;
    }
}

std::vector<float> readWav(const std::string& path, int channel) {
    return readWavWithin(path, channel, wavSourceBudget);
}
#endif

// Passing one block's result as the next block's digest gives the same value as hashing both in
// one go.
uint64_t sampleDigest(const float* samples, size_t count, uint64_t digest) {
    for (size_t k = 0; k < count; ++k) {
        const uint32_t bits = bitsOf(samples[k]);
        for (int b = 0; b < 4; ++b)
            digest = fnvStep(digest, uint8_t(bits >> (8 * b)));
    }
    return digest;
}

uint64_t sampleDigest(const std::vector<float>& samples) {
    return sampleDigest(samples.data(), samples.size());
}

uint64_t textDigest(const std::string& text) {
    uint64_t hash = digestStart;
    for (char c : text)
        hash = fnvStep(hash, uint8_t(c));
    return hash;
}

std::string hexDigest(uint64_t digest) {
    // Sixteen digits, padded with zeros, and the terminator: 255 gives 00000000000000ff.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(digest));
    return text;
}

} // namespace mphost
