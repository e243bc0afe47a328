/*
 * Compares a render's probe files with reference WAV files sample by sample, and its digests with
 * a text file of golden ones. compare first checks that a pair can be compared at all, then has
 * differenceOf look for a difference, and runs it again, with a writer, just for a probe that
 * differs. checkDigests reads through the same readDigests as writeDigests, so both take the
 * file's lines alike. Findings are printed as they come; the verdict is compare's return value or
 * checkDigests' status.
 */
#include "render/comparison.h"

#include "files/file_names.h"
#include "files/wav_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>

namespace mphost::cli {
namespace {

// A digest file read: empty when there is none.
Digests readDigests(const std::string& path) {
    Digests digests;
    std::ifstream file(filePath(path));
    std::string line;
    while (std::getline(file, line)) {
        // Split at the last space, so a name may hold spaces itself: "a b/out 12ab" gives "a
        // b/out" and "12ab". A line without a space is dropped, and of two lines with one name the
        // later counts.
        const size_t space = line.rfind(' ');
        if (space != std::string::npos) digests[line.substr(0, space)] = line.substr(space + 1);
    }
    return digests;
}

struct Difference {
    int64_t first = -1; // the first sample that differs; -1 for none
    double largest = 0;
    int64_t length = 0, referenceLength = 0;
};

// A probe's file against its reference, chunk by chunk, each read to its end (the shorter
// taken on as 0); writes the probe minus the reference over the probe's length into
// difference, where given.
Difference differenceOf(const std::string& probe, const std::string& reference, double tolerance,
                        WavWriter* difference) {
    SoundFileReader ours(probe), theirs(reference);
    constexpr size_t chunk = 1 << 14;
    std::vector<float> a(chunk), b(chunk), d(chunk);
    Difference result;
    for (int64_t at = 0;; at += int64_t(chunk)) {
        const size_t gotA = ours.read(0, a.data(), chunk);
        const size_t gotB = theirs.read(0, b.data(), chunk);
        const size_t count = std::max(gotA, gotB);
        if (count == 0) break;
        // Past what was read the buffers still hold the previous chunk; zeros there let the longer
        // file's tail be compared with silence.
        std::fill(a.begin() + ptrdiff_t(gotA), a.begin() + ptrdiff_t(count), 0.0f);
        std::fill(b.begin() + ptrdiff_t(gotB), b.begin() + ptrdiff_t(count), 0.0f);
        for (size_t k = 0; k < count; ++k) {
            d[k] = a[k] - b[k];
            const double gap = std::fabs(double(a[k]) - double(b[k]));
            // With a tolerance the test is turned round so that a NaN gap, for which <= is false,
            // counts as a difference. Without one the bits must match: 0.0 and -0.0 differ though
            // their gap is 0, and two NaNs of the same bits do not.
            const bool differs =
                tolerance > 0 ? !(gap <= tolerance) : std::memcmp(&a[k], &b[k], sizeof a[k]) != 0;
            if (differs && result.first < 0) result.first = at + int64_t(k);
            if (!(gap <= result.largest)) result.largest = gap;
        }
        if (difference) difference->write(d.data(), gotA);
        result.length += int64_t(gotA);
        result.referenceLength += int64_t(gotB);
    }
    // A tail of zeros passes the sample test, so unequal lengths are caught here: 100 samples
    // against 120 whose last 20 are zeros differ from sample 100.
    if (result.length != result.referenceLength && result.first < 0)
        result.first = std::min(result.length, result.referenceLength);
    return result;
}

} // namespace

bool compare(const Patch& patch, const std::vector<std::string>& probePaths,
             const std::string& against, double tolerance, OutputFolder& into) {
    bool same = true;
    for (size_t p = 0; p < patch.probes.size(); ++p) {
        const std::string& name = patch.probes[p].name;
        const std::string reference = against + "/" + name + ".wav";
        std::string mismatch;
        try {
            const SoundFileReader ours(probePaths[p]), theirs(reference);
            if (theirs.sampleRate() != ours.sampleRate())
                mismatch = "reference is " + std::to_string(theirs.sampleRate()) +
                           " Hz, this render " + std::to_string(ours.sampleRate()) + " Hz";
            if (theirs.channels() != 1)
                mismatch += (mismatch.empty() ? "" : "; ") + std::string("reference has ") +
                            std::to_string(theirs.channels()) + " channels, this render 1";
        } catch (const std::exception& e) {
            std::cout << "probe " << name << ": no reference: " << e.what() << '\n';
            same = false;
            continue;
        }
        if (!mismatch.empty()) {
            std::cout << "probe " << name << ": " << mismatch << '\n';
            same = false;
            continue;
        }
        // The first pass writes nothing: it decides whether a difference file is wanted, and gives
        // the length its writer takes at the start.
        const Difference d = differenceOf(probePaths[p], reference, tolerance, nullptr);
        if (d.first < 0) {
            std::cout << "probe " << name << ": same\n";
            continue;
        }
        same = false;
        // file() gives a path in the folder still being written and lists the name for its
        // manifest, so this has to come before that folder is completed.
        WavWriter difference(into.file(name + ".diff.wav"), patch.sampleRate, uint64_t(d.length));
        differenceOf(probePaths[p], reference, tolerance, &difference);
        difference.finish();
        std::cout << "probe " << name << ": differs from sample " << d.first << " ("
                  << double(d.first) * 1000.0 / double(patch.sampleRate)
                  << " ms) on; largest difference " << d.largest;
        if (d.length != d.referenceLength)
            std::cout << "; reference is " << d.referenceLength << " samples long, this render "
                      << d.length;
        std::cout << "; differences in " << name << ".diff.wav\n";
    }
    return same;
}

std::string digestText(const Digests& digests) {
    std::string text;
    for (const auto& [name, digest] : digests)
        text += name + " " + digest + "\n";
    return text;
}

void writeDigests(const std::string& path, const std::string& stem, const Digests& digests) {
    Digests all = readDigests(path);
    // The slash keeps stem "lead" from taking "lead2/out" with it. The old entries go first
    // because insert leaves a name that is already there as it is.
    for (auto it = all.begin(); it != all.end();)
        it = it->first.rfind(stem + "/", 0) == 0 ? all.erase(it) : std::next(it);
    all.insert(digests.begin(), digests.end());
    writeText(path, digestText(all));
}

void checkDigests(const std::string& path, const std::string& stem, const Digests& digests,
                  int& status) {
    const Digests golden = readDigests(path);
    for (const auto& [name, digest] : digests) {
        const auto found = golden.find(name);
        if (found == golden.end()) {
            std::cout << name << ": no golden digest in " << path << '\n';
            status = 1;
        } else if (found->second != digest) {
            std::cout << name << ": digest " << digest << ", golden " << found->second << '\n';
            status = 1;
        }
    }
    // The other direction finds a probe that is gone from the patch. The file may hold other
    // patches' digests too, so just those of stem count.
    for (const auto& [name, digest] : golden)
        if (name.rfind(stem + "/", 0) == 0 && !digests.count(name)) {
            std::cout << name << ": golden digest of a probe the patch lacks\n";
            status = 1;
        }
    if (status == 0) std::cout << "digests: all " << digests.size() << " as golden\n";
}

} // namespace mphost::cli
