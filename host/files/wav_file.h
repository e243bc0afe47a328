// WAV files: probes written as 32-bit float mono (our own writer, the same bytes on every
// platform), block by block; and sound files read in chunks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace mphost {

// A 32-bit float (WAVE_FORMAT_IEEE_FLOAT) mono file of a length given up front, written in
// blocks of any length. A file whose RIFF size would pass what 32 bits hold (4 GiB) is RF64
// (EBU Tech 3306): 'RF64' and a 'ds64' chunk carrying the 64-bit sizes.
class WavWriter {
public:
    // Creates the file and writes its header; throws std::runtime_error when it cannot.
    // riffLimit is the largest RIFF size a plain WAV file takes: lowered only to test RF64.
    WavWriter(const std::string& path, float sampleRate, uint64_t frames,
              uint64_t riffLimit = UINT32_MAX);
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    void write(const float* samples, size_t count);
    // Closes the file; throws std::runtime_error when it could not be written whole, or holds
    // another number of samples than its header says.
    void finish();

private:
    void put(const uint8_t* bytes, size_t count);

    std::string path;
    FILE* file = nullptr;
    uint64_t frames = 0, written = 0;
    bool failed = false;
};

// The same for samples held whole.
void writeWav(const std::string& path, const std::vector<float>& samples, float sampleRate);

// A sound file read in chunks to its real end, whatever its header claims: WAV and RF64 by
// our own reader (PCM of 8, 16, 24 or 32 bits, float of 32 or 64, plain or
// WAVE_FORMAT_EXTENSIBLE, any number of channels), the same on every platform; FLAC through
// libsndfile, where the build has it.
class SoundFileReader {
public:
    // Opens the file; throws std::runtime_error saying why it cannot.
    explicit SoundFileReader(const std::string& path);
    ~SoundFileReader() = default;
    SoundFileReader(const SoundFileReader&) = delete;
    SoundFileReader& operator=(const SoundFileReader&) = delete;

    int channels() const { return channelCount; }
    int sampleRate() const { return rate; }
    // Reads up to count frames, keeping one channel (from 0, below channels()); returns the
    // frames read, 0 at the end.
    size_t read(int channel, float* out, size_t count);

private:
    // One sample of the file's format as a float, as libsndfile gives it.
    using Decode = float (*)(const uint8_t* bytes);
    struct CloseFile {
        void operator()(FILE* file) const { std::fclose(file); }
    };
    struct CloseFlac {
        void operator()(void* flac) const;
    };

    void openWav(bool rf64);
    void openFlac();
    size_t readWavFrames(int channel, float* out, size_t count);
    size_t readFlacFrames(int channel, float* out, size_t count);

    std::string path;
    std::unique_ptr<FILE, CloseFile> file;
    std::unique_ptr<void, CloseFlac> flac; // SNDFILE
    int channelCount = 0, rate = 0;
    Decode decode = nullptr;
    size_t sampleBytes = 0, frameBytes = 0;
    uint64_t dataLeft = 0;      // of the data chunk, as its header says: the file may end sooner
    std::vector<uint8_t> bytes; // one chunk of whole frames
    std::vector<float> frames;  // one chunk of FLAC frames, interleaved
};

// The most samples the WAV sources of a patch hold together: 2^25 floats, 128 MiB, 12.6
// minutes at 44.1 kHz.
constexpr size_t wavSourceBudget = size_t(1) << 25;

// One channel of a sound file as float samples; throws std::runtime_error saying why it
// cannot: no such channel, or more samples than budget (than wavSourceBudget for readWav).
std::vector<float> readWavWithin(const std::string& path, int channel, size_t budget);
std::vector<float> readWav(const std::string& path, int channel);

constexpr uint64_t digestStart = 0xcbf29ce484222325ull; // FNV-1a's offset basis

// FNV-1a over the samples' bits, little-endian, continuing from digest: the same samples give
// the same digest on every platform, whether they come at once or block by block.
uint64_t sampleDigest(const float* samples, size_t count, uint64_t digest = digestStart);
uint64_t sampleDigest(const std::vector<float>& samples);
// The same over text, byte by byte.
uint64_t textDigest(const std::string& text);
std::string hexDigest(uint64_t digest);

} // namespace mphost
