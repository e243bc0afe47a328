// mphost render: runs a patch offline and writes its probes as WAV files, one plot, the table
// of module instances and the digests of the probes into an output folder, which appears
// whole or not at all. The probes stream to their files block by block, so that memory does
// not grow with the render's length.
#include "commands.h"
#include "files/file_names.h"

#include "files/wav_file.h"
#include "patch/pin_catalogue.h"
#include "render/plot.h"
#include "run/patch_runner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace mphost::cli {
namespace {

namespace fs = std::filesystem;

struct RenderOptions {
    std::string patch;
    std::string output;
    std::string compare;
    double tolerance = 0;
    bool overwrite = false;
    bool noPlot = false;
    std::string plugins;
    std::string descriptions;
    std::string digests;
    std::string writeDigests;
    std::string zoom; // "from:to", in place of the patch's own
};

// A failure after the patch was read: the message, and the exit status it gives.
struct Failure {
    std::string message;
    int status;
};

std::string executableFolder() {
#ifdef _WIN32
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return fs::path(std::wstring(path, length)).parent_path().u8string();
#else
    return fs::read_symlink("/proc/self/exe").parent_path().u8string();
#endif
}

bool onTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr));
#else
    return isatty(fileno(stderr));
#endif
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream file(filePath(path), std::ios::binary);
    file << text;
    if (!file.flush()) throw Failure{path + ": cannot write", 1};
}

// Windows renames no folder that is a process's working folder: while a render replaces the
// folder it runs in, it steps out to the parent, and back in after (into the new render).
class StepOut {
public:
    explicit StepOut(const fs::path& target) {
        std::error_code error;
        const fs::path working = fs::current_path(error);
        if (error) return;
        const bool inside =
            std::mismatch(target.begin(), target.end(), working.begin(), working.end()).first ==
            target.end();
        if (!inside) return;
        fs::current_path(target.parent_path(), error);
        if (!error) was = working;
    }
    ~StepOut() {
        std::error_code ignored;
        if (!was.empty()) fs::current_path(was, ignored);
    }
    StepOut(const StepOut&) = delete;
    StepOut& operator=(const StepOut&) = delete;

private:
    fs::path was;
};

// A name that stays a file inside its folder, on every platform.
bool plainName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\\' || uint8_t(c) < 0x20) return false;
    return true;
}

// The first few of count names, kept in order, for a message.
class SomeNames {
public:
    void add(const std::string& name) {
        ++count;
        first.insert(name);
        if (first.size() > shown) first.erase(std::prev(first.end()));
    }
    bool empty() const { return count == 0; }
    std::string text() const {
        std::string text;
        for (const std::string& name : first)
            text += (text.empty() ? "\"" : ", \"") + name + "\"";
        if (count > first.size()) text += " and " + std::to_string(count - first.size()) + " more";
        return text;
    }

private:
    static constexpr size_t shown = 3;
    std::set<std::string> first;
    size_t count = 0;
};

// A render's manifest: its first line marks it, then the name of every file the render wrote.
// One larger than any render writes is not taken for one.
constexpr const char* manifestName = "manifest.txt";
constexpr const char* manifestMark = "files written by mphost render:";
constexpr uintmax_t manifestLimit = 16 << 20;

// The files a folder's manifest lists, plain names only; none when it has no manifest.
std::optional<std::set<std::string>> manifestOf(const fs::path& folder) {
    const fs::path path = folder / manifestName;
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(path)) ||
        fs::file_size(path, error) > manifestLimit || error)
        return std::nullopt;
    std::ifstream file(path, std::ios::binary);
    std::string line;
    if (!std::getline(file, line) || line != manifestMark) return std::nullopt;
    std::set<std::string> names;
    while (std::getline(file, line))
        if (plainName(line) && line != manifestName) names.insert(line);
    return names;
}

// A name beside path that nothing has yet: path's name with the suffix, then numbered.
fs::path freeNameBeside(const fs::path& path, const std::string& suffix) {
    for (int k = 1;; ++k) {
        fs::path candidate = path;
        candidate += suffix + (k > 1 ? "-" + std::to_string(k) : "");
        if (!fs::exists(fs::symlink_status(candidate))) return candidate;
    }
}

// The folder a render writes. Its files go into a new folder beside it, which takes its place
// once complete. A previous render there (known by its manifest) is replaced with
// --overwrite: moved aside first, and only the files its manifest lists removed afterwards. A
// folder holding anything else is refused before any work, so nothing a user owns is removed.
class OutputFolder {
public:
    OutputFolder(const std::string& spelled, bool overwrite) : spelled(spelled) {
        try {
            place(overwrite);
        } catch (const fs::filesystem_error& e) {
            throw Failure{spelled + ": " + e.code().message(), 2};
        }
    }
    ~OutputFolder() {
        if (partial.empty()) return;
        std::error_code ignored;
        fs::remove_all(partial, ignored);
    }
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    // The path of a file the render writes, which its manifest lists.
    std::string file(const std::string& name) {
        written.push_back(name);
        return (partial / filePath(name)).u8string();
    }
    std::string partialPath() const { return partial.u8string(); }

    // Writes the manifest and puts the folder in place of the target.
    void complete() {
        std::string manifest = std::string(manifestMark) + "\n";
        for (const std::string& name : written)
            manifest += name + "\n";
        writeText((partial / manifestName).u8string(), manifest);
        const StepOut away(target);
        fs::path aside;
        if (fs::exists(fs::symlink_status(target))) {
            aside = freeNameBeside(target, ".old");
            fs::rename(target, aside);
        }
        try {
            fs::rename(partial, target);
        } catch (const std::exception&) {
            std::error_code ignored;
            if (!aside.empty()) fs::rename(aside, target, ignored);
            throw;
        }
        partial.clear();
        if (!aside.empty()) removeRender(aside);
    }

private:
    // Finds the target whatever its spelling, refuses it when it is in the way, and creates
    // the folder beside it.
    void place(bool overwrite) {
        std::error_code error;
        target = fs::weakly_canonical(fs::absolute(filePath(spelled)), error);
        if (error) throw Failure{spelled + ": " + error.message(), 2};
        if (!target.has_filename()) target = target.parent_path(); // a trailing separator
        const fs::file_status status = fs::symlink_status(target);
        if (fs::exists(status)) {
            if (!fs::is_directory(status))
                throw Failure{spelled + ": is not a folder; a render writes a folder", 2};
            checkPrevious(overwrite);
        }
        if (!target.has_filename())
            throw Failure{spelled + ": a render needs a folder with a name", 2};
        fs::create_directories(target.parent_path(), error);
        for (partial = freeNameBeside(target, ".partial");
             !error && !fs::create_directory(partial, error);)
            partial = freeNameBeside(target, ".partial");
        if (error) throw Failure{partial.u8string() + ": cannot create: " + error.message(), 1};
    }

    // Refuses a folder that holds anything but a previous render, and a previous render
    // without --overwrite.
    void checkPrevious(bool overwrite) const {
        const auto previous = manifestOf(target);
        SomeNames foreign;
        for (const fs::directory_entry& entry : fs::directory_iterator(target)) {
            const std::string name = entry.path().filename().u8string();
            const bool listed = previous && (name == manifestName || previous->count(name));
            if (!listed || !fs::is_regular_file(entry.symlink_status())) foreign.add(name);
        }
        if (!foreign.empty())
            throw Failure{spelled + ": holds " + foreign.text() +
                              ", which no render wrote; a render replaces only a folder of an "
                              "earlier render (with --overwrite) or an empty one",
                          2};
        if (previous && !overwrite)
            throw Failure{spelled + ": holds an earlier render; --overwrite replaces it", 2};
    }

    // Removes the files a render's manifest lists, then the folder if nothing else is in it.
    void removeRender(const fs::path& folder) const {
        std::error_code ignored;
        for (const std::string& name : manifestOf(folder).value_or(std::set<std::string>{}))
            if (fs::is_regular_file(fs::symlink_status(folder / filePath(name))))
                fs::remove(folder / filePath(name), ignored);
        if (manifestOf(folder)) fs::remove(folder / manifestName, ignored);
        if (!fs::remove(folder, ignored))
            std::cerr << folder.u8string()
                      << ": the earlier render, kept: it holds files no render wrote\n";
    }

    std::string spelled;
    fs::path target, partial;
    std::vector<std::string> written;
};

PinCatalogue catalogueFor(const RenderOptions& o) {
    return descriptionCatalogue(o.plugins, o.descriptions);
}

// Reads a patch's WAV sources, all of them together within their budget.
WavReader wavReader() {
    return [left = wavSourceBudget](const std::string& path, int channel) mutable {
        std::vector<float> samples = readWavWithin(path, channel, left);
        left -= samples.size();
        return samples;
    };
}

// The probes of a render: their files, and their digests as the samples come.
struct ProbeFiles {
    std::vector<std::string> paths;
    std::vector<uint64_t> digests;
};

// What else a block's probe samples go to: the probes' samples, and their count.
using BlockSink = std::function<void(const std::vector<const float*>&, int32_t)>;

// Runs the patch block by block: each block's probe samples go to their files, into their
// digests and to alsoTo, if given. A progress bar shows on a terminal once the render takes
// over a second.
ProbeFiles render(PatchRunner& runner, const Patch& patch, OutputFolder& folder,
                  const BlockSink& alsoTo) {
    ProbeFiles probes;
    std::vector<std::unique_ptr<WavWriter>> files;
    for (const Probe& probe : patch.probes) {
        probes.paths.push_back(folder.file(probe.name + ".wav"));
        files.push_back(std::make_unique<WavWriter>(probes.paths.back(), patch.sampleRate,
                                                    uint64_t(patch.duration)));
    }
    probes.digests.assign(patch.probes.size(), digestStart);
    std::vector<const float*> blocks(patch.probes.size());

    const bool terminal = onTerminal();
    const auto start = std::chrono::steady_clock::now();
    bool shown = false;
    for (bool more = true; more;) {
        more = runner.run(1);
        const int32_t count = runner.lastBlockLength();
        for (size_t p = 0; p < blocks.size(); ++p) {
            blocks[p] = runner.probeBlock(p);
            files[p]->write(blocks[p], size_t(count));
            probes.digests[p] = sampleDigest(blocks[p], size_t(count), probes.digests[p]);
        }
        if (alsoTo) alsoTo(blocks, count);
        if (!terminal || runner.blocksDone() % 256 != 0) continue;
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (elapsed < 1.0) continue;
        const double part = double(runner.samplesDone()) / double(patch.duration);
        const int done = int(40 * part);
        // The time left, at the pace so far.
        const double left = part > 0 ? elapsed * (1 - part) / part : 0;
        std::fprintf(stderr, "\rrendering [%s%s] %3d%%, %.0f s left ",
                     std::string(size_t(done), '#').c_str(),
                     std::string(size_t(40 - done), ' ').c_str(), int(100 * part), left);
        shown = true;
    }
    // Finishing the files can take a while after the last block: the bar says so.
    if (shown)
        std::fprintf(stderr, "\rwriting files [%s] 100%%            ",
                     std::string(40, '#').c_str());
    for (auto& file : files)
        file->finish();
    if (shown)
        std::fprintf(stderr, "\rdone [%s] 100%%                    \n",
                     std::string(40, '#').c_str());
    return probes;
}

std::string pad(std::string text, size_t width) {
    if (text.size() < width) text += std::string(width - text.size(), ' ');
    return text;
}

std::string padLeft(const std::string& text, size_t width) {
    return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

std::string moduleTable(const Patch& patch, const PatchRunner& runner) {
    size_t nameWidth = 8, idWidth = 6;
    for (const ModuleInstance& m : patch.instances) {
        nameWidth = std::max(nameWidth, m.name.size());
        idWidth = std::max(idWidth, m.moduleId.size());
    }
    std::ostringstream out;
    const int64_t blocks = runner.blocksDone();
    out << patch.instances.size() << " module instances, " << blocks << " blocks of "
        << patch.blockLength << " samples at " << patch.sampleRate << " Hz\n"
        << pad("instance", nameWidth + 2) << pad("module", idWidth + 2)
        << padLeft("samples processed", 18) << padLeft("blocks asleep", 15)
        << padLeft("CPU us/block", 14) << '\n';
    double totalMicroseconds = 0;
    char cpu[32];
    for (size_t i = 0; i < patch.instances.size(); ++i) {
        const ModuleInstance& m = patch.instances[i];
        out << pad(m.name, nameWidth + 2) << pad(m.moduleId, idWidth + 2);
        if (m.pins.gui) {
            out << padLeft("GUI", 18) << '\n';
            continue;
        }
        const InstanceStats& s = runner.stats(i);
        const double perBlock = blocks ? s.process.nanoseconds() / 1000.0 / double(blocks) : 0;
        totalMicroseconds += perBlock;
        std::snprintf(cpu, sizeof cpu, "%.3f", perBlock);
        out << padLeft(std::to_string(s.samplesProcessed), 18)
            << padLeft(std::to_string(s.blocksAsleep), 15) << padLeft(cpu, 14) << '\n';
    }
    std::snprintf(cpu, sizeof cpu, "%.3f", totalMicroseconds);
    out << pad("all", nameWidth + 2 + idWidth + 2) << padLeft("", 33) << padLeft(cpu, 14) << '\n';
    for (const std::string& problem : runner.problems())
        out << "host objects: " << problem << '\n';
    return out.str();
}

std::string sessionTable(const std::vector<SessionRow>& rows) {
    size_t width = 6;
    for (const SessionRow& row : rows)
        width = std::max(width, row.action.size());
    std::ostringstream out;
    out << pad("step", 6) << pad("action", width + 2) << "sent\n";
    for (size_t i = 0; i < rows.size(); ++i)
        out << pad(std::to_string(i + 1), 6) << pad(rows[i].action, width + 2)
            << (rows[i].sent.empty() ? "-" : rows[i].sent) << '\n';
    return out.str();
}

// Digest files: a line "<patch>/<probe> <digest>" per probe, sorted.
std::map<std::string, std::string> readDigests(const std::string& path) {
    std::map<std::string, std::string> digests;
    std::ifstream file(filePath(path));
    std::string line;
    while (std::getline(file, line)) {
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
        std::fill(a.begin() + ptrdiff_t(gotA), a.begin() + ptrdiff_t(count), 0.0f);
        std::fill(b.begin() + ptrdiff_t(gotB), b.begin() + ptrdiff_t(count), 0.0f);
        for (size_t k = 0; k < count; ++k) {
            d[k] = a[k] - b[k];
            const double gap = std::fabs(double(a[k]) - double(b[k]));
            const bool differs =
                tolerance > 0 ? !(gap <= tolerance) : std::memcmp(&a[k], &b[k], sizeof a[k]) != 0;
            if (differs && result.first < 0) result.first = at + int64_t(k);
            if (!(gap <= result.largest)) result.largest = gap;
        }
        if (difference) difference->write(d.data(), gotA);
        result.length += int64_t(gotA);
        result.referenceLength += int64_t(gotB);
    }
    if (result.length != result.referenceLength && result.first < 0)
        result.first = std::min(result.length, result.referenceLength);
    return result;
}

// Compares each probe with the file of its name in the folder to compare with; writes the
// differences beside the probe. True when every probe is within the tolerance.
bool compare(const Patch& patch, const ProbeFiles& probes, const RenderOptions& o,
             OutputFolder& into) {
    bool same = true;
    for (size_t p = 0; p < patch.probes.size(); ++p) {
        const std::string& name = patch.probes[p].name;
        const std::string reference = o.compare + "/" + name + ".wav";
        std::string mismatch;
        try {
            const SoundFileReader ours(probes.paths[p]), theirs(reference);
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
        const Difference d = differenceOf(probes.paths[p], reference, o.tolerance, nullptr);
        if (d.first < 0) {
            std::cout << "probe " << name << ": same\n";
            continue;
        }
        same = false;
        WavWriter difference(into.file(name + ".diff.wav"), patch.sampleRate, uint64_t(d.length));
        differenceOf(probes.paths[p], reference, o.tolerance, &difference);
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

int renderPatchOrFail(RenderOptions o) {
    Patch patch;
    try {
        patch = readPatch(o.patch, catalogueFor(o), wavReader());
    } catch (const PatchError& e) {
        std::cerr << e.what() << '\n';
        return 2;
    }
    if (!o.zoom.empty()) {
        const size_t colon = o.zoom.find(':');
        const double from = samplesOf(o.zoom.substr(0, colon), patch.sampleRate);
        const double to =
            colon == std::string::npos ? -1 : samplesOf(o.zoom.substr(colon + 1), patch.sampleRate);
        if (from < 0 || to <= from || from >= double(patch.duration)) {
            std::cerr << "--zoom " << o.zoom << ": a zoom is FROM:TO such as 398ms:408ms, "
                      << "starting within the duration and ending after it starts\n";
            return 2;
        }
        patch.zoomFrom = std::llround(from);
        // Past the end the plot has nothing to draw.
        patch.zoomTo = std::max(patch.zoomFrom + 1,
                                int64_t(std::llround(std::min(to, double(patch.duration)))));
    }
    const std::string stem = filePath(o.patch).stem().u8string();
    if (o.output.empty()) o.output = "out/" + stem;
    OutputFolder folder(o.output, o.overwrite);

    std::unique_ptr<PatchRunner> runner;
    BlockSink toPlot;
    std::unique_ptr<PlotRecording> plot;
    std::vector<size_t> lanes; // the instances the plot draws a lane for
    std::vector<uint8_t> asleep;
    try {
        runner = std::make_unique<PatchRunner>(patch, o.plugins);
        if (!o.noPlot && !patch.probes.empty()) {
            PlotInput input;
            input.sampleRate = patch.sampleRate;
            input.blockLength = patch.blockLength;
            input.duration = patch.duration;
            input.zoomFrom = patch.zoomFrom;
            input.zoomTo = patch.zoomTo;
            input.stack = patch.stackTraces;
            input.title = stem;
            for (const Probe& probe : patch.probes) {
                input.traces.push_back(probe.name);
                input.kinds.push_back(probeKind(patch, probe));
            }
            for (size_t i = 0; i < patch.instances.size(); ++i)
                if (!patch.instances[i].pins.gui) {
                    lanes.push_back(i);
                    input.lanes.push_back({patch.instances[i].name, &runner->eventTimes(i)});
                }
            asleep.resize(lanes.size());
            // Its budget holds for a patch wherever it renders, with gnuplot or without.
            plot = std::make_unique<PlotRecording>(std::move(input));
            if (!gnuplotFound()) {
                std::cerr << "no plot: gnuplot not found\n";
                plot.reset();
            }
        }
        if (plot) {
            toPlot = [&](const std::vector<const float*>& blocks, int32_t count) {
                for (size_t lane = 0; lane < lanes.size(); ++lane)
                    asleep[lane] = runner->asleep(lanes[lane]);
                plot->addBlock(blocks, count, asleep);
            };
        }
    } catch (const std::exception& e) {
        std::cerr << o.patch << ": " << e.what() << '\n';
        return 2;
    }
    int status = 0;
    std::map<std::string, std::string> digests;
    try {
        const ProbeFiles probes = render(*runner, patch, folder, toPlot);
        for (size_t p = 0; p < patch.probes.size(); ++p)
            digests[stem + "/" + patch.probes[p].name] = hexDigest(probes.digests[p]);
        const std::vector<SessionRow> session = runner->runSession();
        const std::string table = moduleTable(patch, *runner);
        writeText(folder.file("table.txt"), table);
        std::cout << table;
        if (!session.empty()) {
            const std::string text = sessionTable(session);
            writeText(folder.file("session.txt"), text);
            std::cout << '\n' << text;
            digests[stem + "/session.txt"] = hexDigest(textDigest(text));
        }
        std::string digestText;
        for (const auto& [name, digest] : digests)
            digestText += name + " " + digest + "\n";
        writeText(folder.file("digests.txt"), digestText);

        if (plot) {
            folder.file("plot.png");
            plot->write(folder.partialPath());
        }
        if (!o.compare.empty() && !compare(patch, probes, o, folder)) status = 1;
        folder.complete();
    } catch (const std::exception& e) {
        std::cerr << o.output << ": " << e.what() << '\n';
        return 1;
    }

    if (!o.writeDigests.empty()) {
        auto all = readDigests(o.writeDigests);
        for (auto it = all.begin(); it != all.end();)
            it = it->first.rfind(stem + "/", 0) == 0 ? all.erase(it) : std::next(it);
        all.insert(digests.begin(), digests.end());
        std::string text;
        for (const auto& [name, digest] : all)
            text += name + " " + digest + "\n";
        writeText(o.writeDigests, text);
    }
    if (!o.digests.empty()) {
        const auto golden = readDigests(o.digests);
        for (const auto& [name, digest] : digests) {
            const auto found = golden.find(name);
            if (found == golden.end()) {
                std::cout << name << ": no golden digest in " << o.digests << '\n';
                status = 1;
            } else if (found->second != digest) {
                std::cout << name << ": digest " << digest << ", golden " << found->second << '\n';
                status = 1;
            }
        }
        for (const auto& [name, digest] : golden)
            if (name.rfind(stem + "/", 0) == 0 && !digests.count(name)) {
                std::cout << name << ": golden digest of a probe the patch lacks\n";
                status = 1;
            }
        if (status == 0) std::cout << "digests: all " << digests.size() << " as golden\n";
    }
    return status;
}

int renderPatch(const RenderOptions& o) {
    try {
        return renderPatchOrFail(o);
    } catch (const Failure& f) {
        std::cerr << f.message << '\n';
        return f.status;
    }
}

} // namespace

void addRenderCommand(CLI::App& app, int& status) {
    auto options = std::make_shared<RenderOptions>();
    options->plugins = executableFolder() + "/plugins";
    options->descriptions = MP_SOURCE_DIR "/descriptions";
    CLI::App* render =
        app.add_subcommand("render", "Runs a patch offline: its probes as WAV files, a plot and "
                                     "a table of its module instances");
    render->add_option("patch", options->patch, "The patch file (JSON)")->required();
    render->add_option("-o,--output", options->output,
                       "The output folder (default: out/<patch name>)");
    CLI::Option* compare = render->add_option(
        "--compare", options->compare, "A folder of WAV files, one per probe, to compare with");
    render
        ->add_option("--tolerance", options->tolerance,
                     "The largest difference taken as equal (default: bit for bit)")
        ->needs(compare);
    render->add_flag("--overwrite", options->overwrite, "Replace an existing output folder");
    render->add_flag("--no-plot", options->noPlot, "Draw no plot");
    render->add_option("--zoom", options->zoom,
                       "A stretch the plot draws again, enlarged, as FROM:TO (398ms:408ms; "
                       "in place of the patch's)");
    render->add_option("--plugins", options->plugins, "Where the module libraries are")
        ->capture_default_str();
    render
        ->add_option("--descriptions", options->descriptions,
                     "Where descriptions of libraries that carry none are")
        ->capture_default_str();
    render->add_option("--digests", options->digests,
                       "Check the probes' digests against this file's; exit status 1 if one "
                       "differs");
    render->add_option("--write-digests", options->writeDigests,
                       "Put the probes' digests into this file, replacing the patch's old ones");
    render->callback([options, &status] { status = renderPatch(*options); });
}

} // namespace mphost::cli
