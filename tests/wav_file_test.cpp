// WAV files as the render writes them (the same bytes as ever for a plain WAV file, RF64 past
// 4 GiB) and sound files as sources read them: libsndfile reads back what was written, a
// channel must exist, and a file is read to its real end whatever its header claims.
#include "wav_file.h"

#include <gtest/gtest.h>

#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
        SF_INFO info{};
        SNDFILE* file = sf_open("wav_rf64.wav", SFM_READ, &info);
        ASSERT_TRUE(file) << sf_strerror(nullptr);
        sf_close(file);
        EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, rf64 ? SF_FORMAT_RF64 : SF_FORMAT_WAV);
        EXPECT_EQ(info.frames, sf_count_t(samples.size()));
        EXPECT_EQ(info.samplerate, 48000);
        EXPECT_EQ(mphost::readWav("wav_rf64.wav", 0), samples);
    }
}

TEST(WavFileTest, AWriterHoldsItsFileToItsLength) {
    mphost::WavWriter writer("wav_short.wav", 48000, 10);
    writer.write(ramp(9).data(), 9);
    EXPECT_THROW(writer.finish(), std::runtime_error);
    EXPECT_THROW(mphost::WavWriter("no_such_folder/x.wav", 48000, 10), std::runtime_error);
}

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
