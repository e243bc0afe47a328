// WAV files as the render writes them (the same bytes as ever for a plain WAV file, RF64 past
// 4 GiB) and sound files as sources read them: our reader gives libsndfile's samples bit for
// bit in every format it reads, a channel must exist, and a file is read to its real end
// whatever its header claims.
#include "files/wav_file.h"

#include <gtest/gtest.h>

#ifdef MPHOST_HAS_SNDFILE
#include <sndfile.h>
#endif
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<float> ramp(size_t count) {
    std::vector<float> samples(count);
    for (size_t k = 0; k < count; ++k)
        samples[k] = float(k) * 0.001f - 0.5f;
    return samples;
}

// Written in blocks of uneven length.
void writeInBlocks(const std::string& path, const std::vector<float>& samples, uint64_t riffLimit) {
    mphost::WavWriter writer(path, 48000, samples.size(), riffLimit);
    for (size_t at = 0; at < samples.size(); at += 77)
        writer.write(samples.data() + at, std::min<size_t>(77, samples.size() - at));
    writer.finish();
}

uint32_t le32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (int k = 3; k >= 0; --k)
        v = v << 8 | uint8_t(bytes[at + size_t(k)]);
    return v;
}

uint64_t le64(const std::string& bytes, size_t at) {
    return le32(bytes, at) | uint64_t(le32(bytes, at + 4)) << 32;
}

TEST(WavFileTest, APlainWavFileKeepsItsBytes) {
    mphost::writeWav("wav_plain.wav", {1.0f, -0.5f}, 44100);
    const std::string expected(
        "RIFF\x3a\0\0\0WAVEfmt \x12\0\0\0\x03\0\x01\0\x44\xac\0\0\x10\xb1\x02\0"
        "\x04\0\x20\0\0\0fact\x04\0\0\0\x02\0\0\0data\x08\0\0\0"
        "\0\0\x80\x3f\0\0\0\xbf",
        66);
    EXPECT_EQ(readFile("wav_plain.wav"), expected);
}

// Past the RIFF limit (lowered here from 4 GiB) the file is RF64 and reads back the same.
TEST(WavFileTest, PastTheRiffLimitTheFileIsRf64) {
    const std::vector<float> samples = ramp(5000);
    const uint64_t riffSize = 50 + 4 * samples.size();
    for (const uint64_t limit : {riffSize, riffSize - 1}) {
        const bool rf64 = limit < riffSize;
        SCOPED_TRACE(rf64 ? "RF64" : "WAV");
        writeInBlocks("wav_rf64.wav", samples, limit);
        const std::string bytes = readFile("wav_rf64.wav");
        ASSERT_EQ(bytes.size(), (rf64 ? 94 : 58) + 4 * samples.size());
        EXPECT_EQ(bytes.substr(0, 4), rf64 ? "RF64" : "RIFF");
        if (rf64) {
            EXPECT_EQ(le32(bytes, 4), 0xFFFFFFFFu);
            EXPECT_EQ(bytes.substr(12, 4), "ds64");
            EXPECT_EQ(le64(bytes, 20), bytes.size() - 8);
            EXPECT_EQ(le64(bytes, 28), 4 * samples.size());
            EXPECT_EQ(le64(bytes, 36), samples.size());
            EXPECT_EQ(bytes.substr(86, 4), "data");
            EXPECT_EQ(le32(bytes, 90), 0xFFFFFFFFu);
        }
#ifdef MPHOST_HAS_SNDFILE
        SF_INFO info{};
        SNDFILE* file = sf_open("wav_rf64.wav", SFM_READ, &info);
        ASSERT_TRUE(file) << sf_strerror(nullptr);
        sf_close(file);
        EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, rf64 ? SF_FORMAT_RF64 : SF_FORMAT_WAV);
        EXPECT_EQ(info.frames, sf_count_t(samples.size()));
        EXPECT_EQ(info.samplerate, 48000);
#endif
        EXPECT_EQ(mphost::readWav("wav_rf64.wav", 0), samples);
    }
}

TEST(WavFileTest, AWriterHoldsItsFileToItsLength) {
    mphost::WavWriter writer("wav_short.wav", 48000, 10);
    writer.write(ramp(9).data(), 9);
    EXPECT_THROW(writer.finish(), std::runtime_error);
    EXPECT_THROW(mphost::WavWriter("no_such_folder/x.wav", 48000, 10), std::runtime_error);
}

#ifdef MPHOST_HAS_SNDFILE
// A stereo file of two ramps: channel 1 is the second, and a channel the file lacks, below 0
// as well, is refused by name.
TEST(WavFileTest, OnlyAChannelTheFileHasIsRead) {
    const std::vector<float> left = ramp(3000), right = ramp(3001);
    std::vector<float> frames;
    for (size_t k = 0; k < left.size(); ++k)
        frames.insert(frames.end(), {left[k], right[k + 1]});
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open("wav_stereo.wav", SFM_WRITE, &info);
    ASSERT_TRUE(file);
    sf_writef_float(file, frames.data(), sf_count_t(left.size()));
    sf_close(file);

    EXPECT_EQ(mphost::readWav("wav_stereo.wav", 0), left);
    EXPECT_EQ(mphost::readWav("wav_stereo.wav", 1),
              std::vector<float>(right.begin() + 1, right.end()));
    for (int channel : {2, -1, -2147483647 - 1}) {
        SCOPED_TRACE(channel);
        try {
            mphost::readWav("wav_stereo.wav", channel);
            ADD_FAILURE() << "read";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "wav_stereo.wav: has 2 channels, no channel " + std::to_string(channel));
        }
    }
}

// A FLAC file of 1000 frames whose header claims 1.5 billion gives its 1000 frames, without
// room for the claim: in a child whose address space (natively) is 1 GiB.
TEST(WavFileTest, AFileIsReadToItsRealEndWhateverItsHeaderClaims) {
    const std::vector<float> samples = ramp(1000);
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open("wav_claim.flac", SFM_WRITE, &info);
    ASSERT_TRUE(file) << sf_strerror(nullptr);
    sf_writef_float(file, samples.data(), sf_count_t(samples.size()));
    sf_close(file);
    // STREAMINFO follows "fLaC" and its block header; the total sample count is its last
    // 36 bits before the MD5 sum, from the low half of byte 13 on.
    std::string bytes = readFile("wav_claim.flac");
    ASSERT_EQ(bytes.substr(0, 4), "fLaC");
    const uint64_t claim = 1500000000;
    bytes[8 + 13] = char((uint8_t(bytes[8 + 13]) & 0xF0) | uint8_t(claim >> 32));
    for (int k = 0; k < 4; ++k)
        bytes[size_t(8 + 14 + k)] = char(uint8_t(claim >> (24 - 8 * k)));
    std::ofstream("wav_claim.flac", std::ios::binary) << bytes;
    SF_INFO claimed{};
    sf_close(sf_open("wav_claim.flac", SFM_READ, &claimed));
    ASSERT_EQ(claimed.frames, sf_count_t(claim));

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
#if !defined(__SANITIZE_ADDRESS__)
        const rlimit limit{rlim_t(1) << 30, rlim_t(1) << 30};
        setrlimit(RLIMIT_AS, &limit);
#endif
        try {
            _exit(mphost::readWav("wav_claim.flac", 0).size() == samples.size() ? 0 : 1);
        } catch (...) {
            _exit(2);
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// libsndfile's writes in each format it shares with our reader, 3 channels of random samples
// over several chunks: our reader gives libsndfile's samples bit for bit.
const struct {
    const char* name;
    int format;
} sharedFormats[] = {
    {"8-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_U8},
    {"16-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
    {"24-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
    {"32-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_32},
    {"float", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
    {"double", SF_FORMAT_WAV | SF_FORMAT_DOUBLE},
    {"extensible 16-bit", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16},
    {"extensible 24-bit", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24},
    {"extensible float", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT},
    {"RF64 float", SF_FORMAT_RF64 | SF_FORMAT_FLOAT},
    {"RF64 24-bit", SF_FORMAT_RF64 | SF_FORMAT_PCM_24},
};

// The samples of the fixtures in tests/support/sound too: random integers from the extremes
// on, or random floats of both signs in (0.5, 1), bits as they come, and NaN and infinities.
void writeWithLibsndfile(const std::string& path, int format, int channels, int frames) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_TRUE(file) << path << ": " << sf_strerror(nullptr);
    sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    const int type = format & SF_FORMAT_SUBMASK;
    std::vector<int> ints(size_t(frames * channels));
    std::vector<float> floats(ints.size());
    uint32_t x = 12345;
    for (size_t k = 0; k < ints.size(); ++k) {
        x = x * 1664525u + 1013904223u;
        ints[k] = k == 0 ? INT32_MIN : k == 1 ? INT32_MAX : int32_t(x);
        const uint32_t bits = k == 2 ? 0x7FC00001u : k == 3 ? 0xFF800000u : (x >> 9) | 0x3F000000u;
        std::memcpy(&floats[k], &bits, 4);
        if (k % 3 == 1) floats[k] = -floats[k];
    }
    if (type == SF_FORMAT_FLOAT || type == SF_FORMAT_DOUBLE)
        sf_writef_float(file, floats.data(), frames);
    else
        sf_writef_int(file, ints.data(), frames);
    sf_close(file);
}

// One channel as libsndfile reads it.
std::vector<float> libsndfileChannel(const std::string& path, int channel) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_TRUE(file) << path << ": " << sf_strerror(nullptr);
    if (!file) return {};
    std::vector<float> frames(size_t(info.frames * info.channels));
    EXPECT_EQ(sf_readf_float(file, frames.data(), info.frames), info.frames);
    sf_close(file);
    std::vector<float> samples;
    for (size_t k = size_t(channel); k < frames.size(); k += size_t(info.channels))
        samples.push_back(frames[k]);
    return samples;
}

// Bits, so that NaNs compare too.
std::vector<uint32_t> bitsOf(const std::vector<float>& samples) {
    std::vector<uint32_t> bits(samples.size());
    std::memcpy(bits.data(), samples.data(), 4 * samples.size());
    return bits;
}

TEST(WavFileTest, OurReaderGivesLibsndfilesSamples) {
    for (const auto& f : sharedFormats) {
        SCOPED_TRACE(f.name);
        writeWithLibsndfile("wav_shared.wav", f.format, 3, 70001);
        for (int channel = 0; channel < 3; ++channel) {
            const std::vector<float> ours = mphost::readWav("wav_shared.wav", channel);
            EXPECT_EQ(ours.size(), 70001u);
            EXPECT_EQ(bitsOf(ours), bitsOf(libsndfileChannel("wav_shared.wav", channel)));
        }
    }
}

#endif

// Files libsndfile wrote (as writeWithLibsndfile does, 64 frames), kept as fixtures for the
// platforms without it: every channel of each reads as the digest says, which natively
// libsndfile's samples hold too; one channel past the last is refused by name.
TEST(WavFileTest, LibsndfilesFilesReadTheSameEverywhere) {
    const struct {
        const char* file;
        int channels;
        const char* digest; // of the channels one after the other
    } fixtures[] = {
        {"pcm_u8_mono.wav", 1, "c2adbaffe941bcb6"},
        {"pcm16_stereo.wav", 2, "0aa3811a71b7086e"},
        {"pcm24_3ch.wav", 3, "f71794c9476317d4"},
        {"pcm32_mono.wav", 1, "e8a5bb80d7ecd8c1"},
        {"float_stereo.wav", 2, "1e9ed9aeaf699579"},
        {"double_mono.wav", 1, "efe33dd9d44ad05e"},
        {"wavex_pcm24_6ch.wav", 6, "6084402be420f185"},
        {"wavex_float_stereo.wav", 2, "1e9ed9aeaf699579"},
        {"rf64_float_mono.wav", 1, "efe33dd9d44ad05e"},
    };
    for (const auto& f : fixtures) {
        SCOPED_TRACE(f.file);
        const std::string path = MP_SOURCE_DIR "/tests/support/sound/" + std::string(f.file);
        uint64_t ours = mphost::digestStart;
        for (int channel = 0; channel < f.channels; ++channel) {
            const std::vector<float> samples = mphost::readWav(path, channel);
            EXPECT_EQ(samples.size(), 64u);
            ours = mphost::sampleDigest(samples.data(), samples.size(), ours);
        }
        EXPECT_EQ(mphost::hexDigest(ours), f.digest);
#ifdef MPHOST_HAS_SNDFILE
        uint64_t theirs = mphost::digestStart;
        for (int channel = 0; channel < f.channels; ++channel) {
            const std::vector<float> samples = libsndfileChannel(path, channel);
            theirs = mphost::sampleDigest(samples.data(), samples.size(), theirs);
        }
        EXPECT_EQ(mphost::hexDigest(theirs), f.digest);
#endif
        try {
            mphost::readWav(path, f.channels);
            ADD_FAILURE() << "read";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), path + ": has " + std::to_string(f.channels) +
                                                 " channels, no channel " +
                                                 std::to_string(f.channels));
        }
    }
}

// A chunk as RIFF has it: tag, size, body and a pad byte after an odd size; the size may be
// given as something else than the body's.
std::string chunk(const std::string& tag, const std::string& body, int64_t size = -1) {
    std::string bytes = tag;
    const uint32_t n = size < 0 ? uint32_t(body.size()) : uint32_t(size);
    for (int k = 0; k < 4; ++k)
        bytes += char(uint8_t(n >> (8 * k)));
    return bytes + body + (body.size() % 2 ? std::string(1, '\0') : "");
}

std::string le(uint32_t v, int bytes) {
    std::string text;
    for (int k = 0; k < bytes; ++k)
        text += char(uint8_t(v >> (8 * k)));
    return text;
}

std::string fmt(uint32_t format, uint32_t channels, uint32_t rate, uint32_t bits,
                uint32_t blockAlign) {
    return chunk("fmt ", le(format, 2) + le(channels, 2) + le(rate, 4) + le(rate * blockAlign, 4) +
                             le(blockAlign, 2) + le(bits, 2));
}

std::string riff(const std::string& chunks) {
    return "RIFF" + le(uint32_t(4 + chunks.size()), 4) + "WAVE" + chunks;
}

// 16-bit stereo: 0, the largest, the smallest and 1 left; 0, the largest negated, the smallest
// and -1 right.
const std::string frames16 = std::string("\0\0\0\0\xff\x7f\x01\x80\0\x80\0\x80\x01\0\xff\xff", 16);
const std::vector<float> left16 = {0.0f, 32767 / 32768.0f, -1.0f, 1 / 32768.0f};
const std::vector<float> right16 = {0.0f, -32767 / 32768.0f, -1.0f, -1 / 32768.0f};
// The tail of WAVE_FORMAT_EXTENSIBLE's sub-format GUID after the format.
const std::string subFormatTail("\0\0\0\0\x10\0\x80\0\0\xaa\0\x38\x9b\x71", 14);

// WAV files our reader reads to the end of their data, whatever the header claims, and the
// ones it refuses, saying why.
TEST(WavFileTest, AWavFileIsReadToTheEndOfItsData) {
    const std::string format = fmt(1, 2, 44100, 16, 4);
    const struct {
        const char* name;
        std::string bytes;
        size_t frames; // of left16, or 0 for a file refused
        const char* says;
    } cases[] = {
        {"plain", riff(format + chunk("data", frames16)), 4, ""},
        {"chunks of odd size before and after",
         riff(chunk("LIST", "odd") + format + chunk("junk", "x") + chunk("data", frames16) +
              chunk("LIST", "after the data")),
         4, ""},
        {"a data size past the file's end", riff(format + chunk("data", frames16, 0xFFFFFFF0)), 4,
         ""},
        {"a data size within the file", riff(format + chunk("data", frames16, 8) + "more"), 2, ""},
        {"a partial last frame", riff(format + chunk("data", frames16)).substr(0, 44 + 14), 3, ""},
        {"an RF64 data size past the file's end",
         "RF64" + le(0xFFFFFFFF, 4) + "WAVE" +
             chunk("ds64", le(0, 4) + le(0, 4) + le(0, 4) + le(0x100, 4) + std::string(12, '\0')) +
             format + chunk("data", frames16, 0xFFFFFFFF),
         4, ""},
        {"extensible",
         riff(chunk("fmt ", le(0xFFFE, 2) + le(2, 2) + le(44100, 4) + le(44100 * 4, 4) + le(4, 2) +
                                le(16, 2) + le(22, 2) + le(16, 2) + le(3, 4) + le(1, 2) +
                                subFormatTail) +
              chunk("data", frames16)),
         4, ""},
        {"not a WAV file", "RIFX" + riff(format).substr(4), 0, "neither a WAV nor a FLAC file"},
        {"no fmt chunk", riff(chunk("data", frames16)), 0, "a data chunk before the fmt chunk"},
        {"no data chunk", riff(format), 0, "no data chunk"},
        {"a fmt chunk cut short", riff(format).substr(0, 30), 0, "ends within a chunk"},
        {"ADPCM", riff(fmt(2, 2, 44100, 4, 2) + chunk("data", frames16)), 0,
         "a WAV file of format 2 and 4 bits a sample, which this reader does not read"},
        {"a frame of another size", riff(fmt(1, 2, 44100, 16, 6) + chunk("data", frames16)), 0,
         "a fmt chunk of 2 channels and 6 bytes a frame"},
        {"no channels", riff(fmt(1, 0, 44100, 16, 0) + chunk("data", frames16)), 0,
         "a fmt chunk of 0 channels"},
        {"a sample rate of 0", riff(fmt(1, 2, 0, 16, 4) + chunk("data", frames16)), 0,
         "a sample rate of 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream("wav_case.wav", std::ios::binary) << c.bytes;
        try {
            const ptrdiff_t frames = ptrdiff_t(c.frames);
            EXPECT_EQ(mphost::readWav("wav_case.wav", 0),
                      std::vector<float>(left16.begin(), left16.begin() + frames));
            EXPECT_EQ(mphost::readWav("wav_case.wav", 1),
                      std::vector<float>(right16.begin(), right16.begin() + frames));
            EXPECT_NE(c.frames, 0u);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(c.frames, 0u);
            EXPECT_EQ(std::string(e.what()).rfind(std::string("wav_case.wav: ") + c.says, 0), 0u)
                << e.what();
        }
    }
}

#ifndef MPHOST_HAS_SNDFILE
// Where the build has no libsndfile, a FLAC file is named as one this build does not read.
TEST(WavFileTest, AFlacFileIsReadOnlyWhereLibsndfileIs) {
    std::ofstream("wav_flac.flac", std::ios::binary) << std::string("fLaC\0\0\0\x22", 8);
    try {
        mphost::readWav("wav_flac.flac", 0);
        ADD_FAILURE() << "read";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "wav_flac.flac: a FLAC file; this build reads FLAC only "
                                         "on Linux (WAV files everywhere)");
    }
}
#endif

// A source holds at most what is left of its patch's budget; all of it fits.
TEST(WavFileTest, ASourceIsHeldToItsBudget) {
    const std::vector<float> samples = ramp(100000);
    mphost::writeWav("wav_budget.wav", samples, 44100);
    EXPECT_EQ(mphost::readWavWithin("wav_budget.wav", 0, samples.size()), samples);
    try {
        mphost::readWavWithin("wav_budget.wav", 0, samples.size() - 1);
        ADD_FAILURE() << "read";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "wav_budget.wav: holds more than the 99999 samples left "
                                         "of the 33554432 a patch's WAV sources hold together");
    }
}

TEST(WavFileTest, DigestsBlockByBlockAreTheDigestOfTheWhole) {
    const std::vector<float> samples = ramp(1000);
    uint64_t digest = mphost::digestStart;
    for (size_t at = 0; at < samples.size(); at += 64)
        digest = mphost::sampleDigest(samples.data() + at,
                                      std::min<size_t>(64, samples.size() - at), digest);
    EXPECT_EQ(digest, mphost::sampleDigest(samples));
    EXPECT_EQ(mphost::hexDigest(mphost::sampleDigest({})), "cbf29ce484222325");
    EXPECT_EQ(mphost::hexDigest(mphost::sampleDigest({1.0f})),
              mphost::hexDigest(mphost::textDigest(std::string("\0\0\x80\x3f", 4))));
}

} // namespace
