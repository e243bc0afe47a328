/*
 * Writes float samples as WAV or RF64, reads WAV, RF64 and FLAC back as floats, and hashes samples
 * and text. The writer lays down its whole header first, from a frame count given up front; blocks
 * follow, and finish closes the file and reports a failure noted on the way. The reader chooses a
 * format by the file's first bytes and, for WAV, walks the chunks to the audio and picks a
 * decoder. Its reads then move one position forward, shared by all channels, and keep one channel.
 * readWavWithin drives such a reader under a limit on samples.
 */
#include "files/wav_file.h"
#include "files/file_names.h"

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

// The low half goes first, so 0x11223344 becomes the bytes 44 33 22 11. The result points just
// past them, which lets calls chain through one buffer.
uint8_t* put32(uint8_t* at, uint32_t v) {
    return put16(put16(at, v & 0xFFFF), v >> 16);
}

uint8_t* put64(uint8_t* at, uint64_t v) {
    return put32(put32(at, uint32_t(v)), uint32_t(v >> 32));
}

uint8_t* putTag(uint8_t* at, const char* tag) {
    std::memcpy(at, tag, 4);
    return at + 4;
}

// Copies the bit pattern, so that negative zero and NaN payloads survive; converting the value, or
// reading it through a cast pointer, would not be equivalent.
uint32_t bitsOf(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits;
}

uint64_t fnvStep(uint64_t hash, uint8_t byte) {
    return (hash ^ byte) * 0x100000001b3ull;
}

constexpr uint32_t unknown32 = 0xFFFFFFFF; // an RF64 size that ds64 carries
// Made of 12 bytes for RIFF, its size and WAVE, 26 for fmt, 12 for fact and 8 for the data chunk's
// header.
constexpr uint64_t plainHeader = 58;       // RIFF, fmt, fact and data headers
// Its own 8-byte header and a body of 28.
constexpr uint64_t ds64Chunk = 36;

} // namespace

WavWriter::WavWriter(const std::string& path, float sampleRate, uint64_t frames, uint64_t riffLimit)
    : path(path), frames(frames) {
    // Dividing by 8 rather than 4 leaves room to add the headers below without passing 64 bits.
    if (frames > UINT64_MAX / 8)
        throw std::runtime_error(path + ": " + std::to_string(frames) +
                                 " samples are more than a WAV file holds");
    const uint64_t dataBytes = frames * 4;
    // The RIFF size leaves out its own tag and size field, hence the 8. At the default limit,
    // 1073741811 frames give 4294967294 and stay plain; one more frame makes the file RF64.
    const bool rf64 = plainHeader - 8 + dataBytes > riffLimit;
    const uint64_t headerBytes = plainHeader + (rf64 ? ds64Chunk : 0);
    // Rounds to the nearest integer and keeps rate * 4, the bytes per second, within 32 bits.
    // Zero, a negative rate and NaN all fail the comparison below and become 1.
    const double rounded = std::min(double(sampleRate) + 0.5, 4294967295.0 / 4);
    const uint32_t rate = rounded >= 1 ? uint32_t(rounded) : 1;
    uint8_t header[plainHeader + ds64Chunk];
    uint8_t* at = header;
    at = putTag(at, rf64 ? "RF64" : "RIFF");
    at = put32(at, rf64 ? unknown32 : uint32_t(headerBytes - 8 + dataBytes));
    at = putTag(at, "WAVE");
    if (rf64) {
        at = putTag(at, "ds64");
        // Three 64-bit sizes and the 32-bit table length make 28 bytes.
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
    // Opened only now, so a frame count refused above neither creates nor truncates a file.
    file = openFile(path, "wb");
    if (!file) throw std::runtime_error(path + ": cannot write");
    put(header, size_t(at - header));
}

// Closes a file that finish never reached, as when an exception unwinds. Errors from this close go
// unreported, so a caller that wants to know must call finish.
WavWriter::~WavWriter() {
    if (file) std::fclose(file);
}

// A failure is remembered rather than thrown, and later bytes are dropped; finish turns it into an
// exception.
void WavWriter::put(const uint8_t* bytes, size_t count) {
    if (!failed && std::fwrite(bytes, 1, count, file) != count) failed = true;
}

void WavWriter::write(const float* samples, size_t count) {
    uint8_t bytes[4096];
    for (size_t done = 0; done < count;) {
        // The buffer takes 1024 samples at a time: 2500 samples go out as 1024, 1024 and 452.
        const size_t part = std::min(count - done, sizeof bytes / 4);
        uint8_t* at = bytes;
        for (size_t k = 0; k < part; ++k)
            at = put32(at, bitsOf(samples[done + k]));
        put(bytes, part * 4);
        done += part;
    }
    // Counts the samples handed in, even after a failed write. Nothing here holds them to the
    // header's count; finish compares the two.
    written += count;
}

// To be called once, after the last write: it expects an open file and leaves none behind.
void WavWriter::finish() {
    // Closing flushes what stdio still buffers, so a full disk may show up only here.
    const bool closed = std::fclose(file) == 0;
    // Cleared before anything can throw, or the destructor would close the file a second time.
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

namespace {

constexpr size_t chunkBytes = 1 << 18; // per chunk read, over all channels
constexpr size_t chunkSamples = 1 << 16;

uint32_t get16(const uint8_t* at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8;
}

uint32_t get32(const uint8_t* at) {
    return get16(at) | get16(at + 2) << 16;
}

uint64_t get64(const uint8_t* at) {
    return get32(at) | uint64_t(get32(at + 4)) << 32;
}

// libsndfile's scale: the integer over 2^(bits - 1), rounded once to float.
float fromUnsigned8(const uint8_t* at) {
    // Eight-bit WAV samples are unsigned with silence at 128: 0 gives -1, 128 gives 0 and 255
    // gives 0.9921875.
    return float(int(at[0]) - 128) * (1.0f / 0x80);
}

float fromPcm16(const uint8_t* at) {
    // The cast to 16 signed bits restores the sign: bytes 00 80 are 0x8000, read as -32768, which
    // gives -1.
    return float(int16_t(uint16_t(get16(at)))) * (1.0f / 0x8000);
}

float fromPcm24(const uint8_t* at) {
    // The three bytes fill the top of a 32-bit word, so their sign bit becomes the word's. That
    // multiplies the value by 256, hence the divisor 2^31: FF FF FF becomes -256 and then -2^-23.
    const uint32_t high = uint32_t(at[0]) << 8 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 24;
    return float(int32_t(high)) * (1.0f / 0x80000000u);
}

float fromPcm32(const uint8_t* at) {
    // Only the conversion to float rounds, since scaling by a power of two is exact here. The
    // largest input, 0x7FFFFFFF, rounds up to 1.
    return float(int32_t(get32(at))) * (1.0f / 0x80000000u);
}

float fromFloat32(const uint8_t* at) {
    const uint32_t bits = get32(at);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

float fromFloat64(const uint8_t* at) {
    const uint64_t bits = get64(at);
    double d;
    std::memcpy(&d, &bits, 8);
    return float(d);
}

constexpr uint16_t formatPcm = 1, formatFloat = 3, formatExtensible = 0xFFFE;
// The tail of WAVE_FORMAT_EXTENSIBLE's sub-format GUID after its first two bytes, the format.
constexpr uint8_t subFormatTail[14] = {0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};

// Moves on by count bytes, reading them: no seek offsets, whose width differs between
// platforms, and never past the file's end.
bool skip(FILE* file, uint64_t count) {
    uint8_t discard[1 << 14];
    while (count > 0) {
        const size_t part = size_t(std::min<uint64_t>(count, sizeof discard));
        if (std::fread(discard, 1, part, file) != part) return false;
        count -= part;
    }
    return true;
}

} // namespace

void SoundFileReader::CloseFlac::operator()(void* flac) const {
#ifdef MPHOST_HAS_SNDFILE
    // The handle is held as a void pointer, so the class can be declared without libsndfile's
    // header; the cast gives it back its type.
    sf_close(static_cast<SNDFILE*>(flac));
#else
    (void)flac;
#endif
}

SoundFileReader::SoundFileReader(const std::string& path) : path(path) {
    file.reset(openFile(path, "rb"));
    if (!file) throw std::runtime_error(path + ": cannot open");
    uint8_t head[12];
    // These 12 bytes are consumed, which leaves the file at the first chunk, where openWav starts.
    const size_t got = std::fread(head, 1, sizeof head, file.get());
    if (got >= 4 && std::memcmp(head, "fLaC", 4) == 0) {
        openFlac();
        return;
    }
    // The length is tested first, here and below, so that bytes the read did not fill are not
    // compared.
    const bool rf64 = got == sizeof head && std::memcmp(head, "RF64", 4) == 0;
    if (got < sizeof head || (!rf64 && std::memcmp(head, "RIFF", 4) != 0) ||
        std::memcmp(head + 8, "WAVE", 4) != 0)
        throw std::runtime_error(path + ": neither a WAV nor a FLAC file");
    openWav(rf64);
}

// The chunks up to "data": ds64 first in RF64, "fmt " before "data", any others skipped.
void SoundFileReader::openWav(bool rf64) {
    // Stays 0 if no ds64 chunk comes before the data; a data size of 0xFFFFFFFF in RF64 then means
    // no samples.
    uint64_t rf64DataBytes = 0;
    bool formatRead = false;
    for (;;) {
        uint8_t header[8];
        if (std::fread(header, 1, 8, file.get()) != 8)
            throw std::runtime_error(path + ": no data chunk");
        const uint64_t size = get32(header + 4);
        if (std::memcmp(header, "data", 4) == 0) {
            if (!formatRead) throw std::runtime_error(path + ": a data chunk before the fmt chunk");
            // In a plain WAV file 0xFFFFFFFF is taken as a length like any other, and reading
            // stops where the file really ends.
            dataLeft = rf64 && size == 0xFFFFFFFF ? rf64DataBytes : size;
            // Rounded down to whole frames: with 6-byte frames the buffer holds 43690 of them,
            // 262140 bytes.
            bytes.resize(std::max<size_t>(1, chunkBytes / frameBytes) * frameBytes);
            return;
        }
        // Forty bytes reach the end of an extensible fmt chunk, the longest one used here; the
        // rest of a longer chunk is skipped.
        uint8_t body[40] = {};
        const size_t kept = size_t(std::min<uint64_t>(size, sizeof body));
        // Chunks are padded to an even length that their size does not count, so a 27-byte chunk
        // is followed by one more byte to skip.
        if (std::fread(body, 1, kept, file.get()) != kept ||
            !skip(file.get(), size - kept + (size & 1)))
            throw std::runtime_error(path + ": ends within a chunk before its data");
        if (rf64 && std::memcmp(header, "ds64", 4) == 0 && size >= 28) {
            rf64DataBytes = get64(body + 8);
        } else if (std::memcmp(header, "fmt ", 4) == 0) {
            if (size < 16) throw std::runtime_error(path + ": a fmt chunk too short");
            uint32_t format = get16(body);
            channelCount = int(get16(body + 2));
            const uint32_t sampleRate = get32(body + 4), blockAlign = get16(body + 12),
                           bits = get16(body + 14);
            // The extensible form keeps the real format in the sub-format's first two bytes. With
            // an unfamiliar tail the format stays 0xFFFE, which no decoder matches, and the file
            // is refused.
            if (format == formatExtensible && size >= 40 &&
                std::memcmp(body + 26, subFormatTail, sizeof subFormatTail) == 0)
                format = get16(body + 24);
            // Rounded up to whole bytes: 12-bit samples take 2 bytes and go through the 16-bit
            // decoder.
            sampleBytes = (bits + 7) / 8;
            static const struct {
                uint32_t format, bytes;
                Decode decode;
            } decoders[] = {{formatPcm, 1, fromUnsigned8}, {formatPcm, 2, fromPcm16},
                            {formatPcm, 3, fromPcm24},     {formatPcm, 4, fromPcm32},
                            {formatFloat, 4, fromFloat32}, {formatFloat, 8, fromFloat64}};
            decode = nullptr;
            for (const auto& d : decoders)
                if (d.format == format && d.bytes == sampleBytes) decode = d.decode;
            if (!decode)
                throw std::runtime_error(path + ": a WAV file of format " + std::to_string(format) +
                                         " and " + std::to_string(bits) +
                                         " bits a sample, which this reader does not read "
                                         "(it reads PCM of 8 to 32 bits and float of 32 or 64)");
            // Frames must be packed without gaps: two channels of 3 bytes need 6. readWavFrames
            // relies on this to find a channel inside a frame, and on frameBytes not being 0.
            if (channelCount == 0 || blockAlign != sampleBytes * uint32_t(channelCount))
                throw std::runtime_error(path + ": a fmt chunk of " + std::to_string(channelCount) +
                                         " channels and " + std::to_string(blockAlign) +
                                         " bytes a frame");
            if (sampleRate == 0 || sampleRate > INT32_MAX)
                throw std::runtime_error(path + ": a sample rate of " + std::to_string(sampleRate));
            rate = int(sampleRate);
            frameBytes = blockAlign;
            formatRead = true;
        }
    }
}

void SoundFileReader::openFlac() {
    // Our handle is closed first, since libsndfile opens the file again by its path.
    file.reset();
#ifdef MPHOST_HAS_SNDFILE
    SF_INFO info{};
    flac.reset(sf_open(path.c_str(), SFM_READ, &info));
    // With no handle to ask, a null pointer fetches the error of the failed open.
    if (!flac) throw std::runtime_error(path + ": " + sf_strerror(nullptr));
    channelCount = info.channels;
    rate = info.samplerate;
    const size_t width = size_t(channelCount);
    frames.resize(std::max<size_t>(1, chunkSamples / width) * width);
#else
    throw std::runtime_error(path + ": a FLAC file; this build reads FLAC only on Linux "
                                    "(WAV files everywhere)");
#endif
}

// Each call moves all channels on together. Asking for channel 1 after channel 0 gives the frames
// that follow, not the same ones again; that takes a second reader.
size_t SoundFileReader::read(int channel, float* out, size_t count) {
    if (channel < 0 || channel >= channelCount)
        throw std::runtime_error(path + ": has " + std::to_string(channelCount) +
                                 " channels, no channel " + std::to_string(channel));
    return flac ? readFlacFrames(channel, out, count) : readWavFrames(channel, out, count);
}

// Whole frames, up to the data chunk's end or the file's, whichever comes first.
size_t SoundFileReader::readWavFrames(int channel, float* out, size_t count) {
    const size_t offset = size_t(channel) * sampleBytes;
    size_t done = 0;
    while (done < count) {
        // Division drops an incomplete last frame: 10 bytes left at 4 bytes a frame give 2 frames,
        // and the 2 bytes over end the loop.
        const uint64_t left = std::min<uint64_t>(count - done, dataLeft / frameBytes);
        const size_t want = size_t(std::min<uint64_t>(left, bytes.size() / frameBytes));
        if (want == 0) break;
        const size_t got = std::fread(bytes.data(), frameBytes, want, file.get());
        for (size_t k = 0; k < got; ++k)
            out[done + k] = decode(bytes.data() + k * frameBytes + offset);
        done += got;
        dataLeft -= got * frameBytes;
        // The file ended or failed before its declared length. Clearing the rest makes later calls
        // return 0 without trying again.
        if (got < want) dataLeft = 0;
    }
    return done;
}

size_t SoundFileReader::readFlacFrames(int channel, float* out, size_t count) {
#ifdef MPHOST_HAS_SNDFILE
    const size_t width = size_t(channelCount);
    size_t done = 0;
    while (done < count) {
        const size_t want = std::min(count - done, frames.size() / width);
        // Counts in frames, not single floats, so the buffer must hold want times width values.
        const sf_count_t got =
            sf_readf_float(static_cast<SNDFILE*>(flac.get()), frames.data(), sf_count_t(want));
        if (got <= 0) break;
        for (size_t k = 0; k < size_t(got); ++k)
            out[done + k] = frames[k * width + size_t(channel)];
        done += size_t(got);
    }
    return done;
#else
    (void)channel, (void)out, (void)count;
    return 0;
#endif
}

std::vector<float> readWavWithin(const std::string& path, int channel, size_t budget) {
    SoundFileReader reader(path);
    std::vector<float> samples;
    for (;;) {
        const size_t at = samples.size();
        // At the limit, one more frame is tried to tell a file that just fits from one that is too
        // long. An empty file thus fits a budget of 0.
        if (at == budget) {
            float past;
            if (reader.read(channel, &past, 1) == 0) return samples;
            throw std::runtime_error(path + ": holds more than the " + std::to_string(budget) +
                                     " samples left of the " + std::to_string(wavSourceBudget) +
                                     " a patch's WAV sources hold together");
        }
        // Grows by what is really read, not by the length a header claims. A budget of 100000 is
        // filled as 65536 and then 34464 samples.
        samples.resize(at + std::min(chunkSamples, budget - at));
        const size_t read = reader.read(channel, samples.data() + at, samples.size() - at);
        samples.resize(at + read);
        if (read == 0) return samples;
    }
}

std::vector<float> readWav(const std::string& path, int channel) {
    return readWavWithin(path, channel, wavSourceBudget);
}

uint64_t sampleDigest(const float* samples, size_t count, uint64_t digest) {
    for (size_t k = 0; k < count; ++k) {
        const uint32_t bits = bitsOf(samples[k]);
        // Shifting takes the low byte first whatever the machine's order. Bits are hashed, not
        // values, so 0.0 and -0.0 give different digests.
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
    // Sixteen digits and the terminating zero; small digests are padded with zeros, so the text
    // has a fixed length.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(digest));
    return text;
}

} // namespace mphost
