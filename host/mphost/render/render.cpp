// mphost render: runs a patch offline and writes its probes as WAV files, one plot, the table
// of module instances and the digests of the probes into an output folder, which appears
// whole or not at all. The probes stream to their files block by block, so that memory does
// not grow with the render's length.
#include "commands.h"
#include "files/file_names.h"

#include "files/wav_file.h"
#include "patch/pin_catalogue.h"
#include "render/comparison.h"
#include "render/output_folder.h"
#include "render/plot.h"
#include "render/tables.h"
#include "run/patch_runner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace mphost::cli {
namespace {

namespace fs = std::filesystem;

// For output, compare, digests, writeDigests and zoom an empty string means the option was not
// given, and renderPatchOrFail tests for that. The plugins and descriptions folders get their
// defaults in addRenderCommand, before the command line is parsed.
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

// Asks the system for the running binary, so that the result depends neither on the working
// directory nor on how the program was called.
std::string executableFolder() {
#ifdef _WIN32
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return fs::path(std::wstring(path, length)).parent_path().u8string();
#else
    return fs::read_symlink("/proc/self/exe").parent_path().u8string();
#endif
}

// Asks about stderr, not stdout, because the progress bar goes to stderr: with stdout sent to a
// file the bar still shows, with stderr sent to a file no carriage returns end up in it.
bool onTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr));
#else
    return isatty(fileno(stderr));
#endif
}

PinCatalogue catalogueFor(const RenderOptions& o) {
    return descriptionCatalogue(o.plugins, o.descriptions);
}

// Reads a patch's WAV sources, all of them together within their budget.
WavReader wavReader() {
    // The count of samples left lives in the closure, hence mutable: each file read lowers what
    // the next may take. With 100 samples left, a file of 60 leaves 40. A copy of the closure
    // counts on by itself.
    return [left = wavSourceBudget](const std::string& path, int channel) mutable {
        std::vector<float> samples = readWavWithin(path, channel, left);
        left -= samples.size();
        return samples;
    };
}

// The probes of a render: their files, and their digests as the samples come.
struct ProbeFiles {
    // Both vectors run parallel to patch.probes: index p is the same probe in all three.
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
        // Held by pointer, so that the vector can grow without moving an open writer. Each writer
        // is told the render's full length before the first sample arrives.
        files.push_back(std::make_unique<WavWriter>(probes.paths.back(), patch.sampleRate,
                                                    uint64_t(patch.duration)));
    }
    // Each digest is carried from block to block: sampleDigest takes the value so far and returns
    // the next, so a whole probe is digested with only one block at hand.
    probes.digests.assign(patch.probes.size(), digestStart);
    std::vector<const float*> blocks(patch.probes.size());

    const bool terminal = onTerminal();
    const auto start = std::chrono::steady_clock::now();
    bool shown = false;
    // The block is handled before more is tested, so the one for which run returns false is still
    // written. The continues below lead back to this same test and cannot skip the end.
    for (bool more = true; more;) {
        more = runner.run(1);
        const int32_t count = runner.lastBlockLength();
        for (size_t p = 0; p < blocks.size(); ++p) {
            blocks[p] = runner.probeBlock(p);
            files[p]->write(blocks[p], size_t(count));
            probes.digests[p] = sampleDigest(blocks[p], size_t(count), probes.digests[p]);
        }
        // Comes after the loop over the probes, when every pointer is that of this block. Without
        // a plot alsoTo is empty, and calling an empty std::function would throw.
        if (alsoTo) alsoTo(blocks, count);
        // The clock is read only every 256 blocks; with blocks of 64 samples at 44100 Hz that is
        // about 0.37 s of sound.
        if (!terminal || runner.blocksDone() % 256 != 0) continue;
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (elapsed < 1.0) continue;
        const double part = double(runner.samplesDone()) / double(patch.duration);
        // A quarter done after 3 s gives 10 of 40 marks and 3 * 0.75 / 0.25 = 9 s left. The part
        // has to stay within 0 and 1, or the count of blanks, 40 - done, would wrap round as a
        // size_t.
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
    // Finished here rather than left to the destructors: the files are complete before compare
    // gets their paths, and an exception from finish can still reach the caller's catch.
    for (auto& file : files)
        file->finish();
    if (shown)
        std::fprintf(stderr, "\rdone [%s] 100%%                    \n",
                     std::string(40, '#').c_str());
    return probes;
}
// Returns 2 when the patch, the zoom or the set-up is refused, 1 when the render or its writing
// fails or the comparison finds a difference, else 0 unless checkDigests changes it. The options
// come by value because an empty output is filled in here.
int renderPatchOrFail(RenderOptions o) {
    Patch patch;
    try {
        patch = readPatch(o.patch, catalogueFor(o), wavReader());
    } catch (const PatchError& e) {
        std::cerr << e.what() << '\n';
        return 2;
    }
    if (!o.zoom.empty()) {
        // Without a colon the whole text is taken as the start and the end becomes -1, which the
        // test below refuses. The end may lie past the duration, the start may not.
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
    // The stem names the default folder, titles the plot and begins every digest's key:
    // patches/echo.json gives out/echo and keys such as echo/left. Patches of the same file name
    // in different folders therefore share all of these.
    const std::string stem = filePath(o.patch).stem().u8string();
    if (o.output.empty()) o.output = "out/" + stem;
    // Created once the patch and the zoom have been accepted. Each return before complete() below
    // leaves the folder uncompleted.
    OutputFolder folder(o.output, o.overwrite);

    // These outlive the try block because toPlot captures them by reference and is called in the
    // next one. The runner is declared before the plot, so it is destroyed after it; the plot
    // holds pointers into the runner.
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
                    // Maps lane numbers to instance numbers, which differ once a GUI has been left
                    // out: with instance 1 a GUI, lanes is {0, 2} and lane 1 shows instance 2.
                    lanes.push_back(i);
                    // Only the address of the event times is kept, so events the runner adds while
                    // rendering are there when the plot is written. The runner must not move these
                    // vectors in the meantime.
                    input.lanes.push_back({patch.instances[i].name, &runner->eventTimes(i)});
                }
            asleep.resize(lanes.size());
            // Its budget holds for a patch wherever it renders, with gnuplot or without.
            plot = std::make_unique<PlotRecording>(std::move(input));
            if (!gnuplotFound()) {
                std::cerr << "no plot: gnuplot not found\n";
                // With plot empty, toPlot stays empty too and the render goes on; the exit status
                // is not affected.
                plot.reset();
            }
        }
        if (plot) {
            // Called by render() right after each block has run, so the sleep states are asked for
            // once per block. The vector asleep is sized beforehand and reused, lane by lane.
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
    Digests digests;
    try {
        const ProbeFiles probes = render(*runner, patch, folder, toPlot);
        for (size_t p = 0; p < patch.probes.size(); ++p)
            digests[stem + "/" + patch.probes[p].name] = hexDigest(probes.digests[p]);
        // Runs after the last block and before moduleTable, which reads the runner's statistics
        // and problems as they stand at that moment.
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
        writeText(folder.file("digests.txt"), digestText(digests));

        if (plot) {
            // The path returned is not needed, as write() puts plot.png into the folder it is
            // given. That is the partial folder, since complete() has not been called yet.
            folder.file("plot.png");
            plot->write(folder.partialPath());
        }
        // A difference sets the status but does not stop here: the folder is still completed, so
        // the files that differ can be looked at.
        if (!o.compare.empty() && !compare(patch, probes.paths, o.compare, o.tolerance, folder))
            status = 1;
        folder.complete();
    } catch (const std::exception& e) {
        std::cerr << o.output << ": " << e.what() << '\n';
        return 1;
    }

    // Reached only once the folder is complete, so a render that failed leaves the digest file as
    // it was. checkDigests gets the status by reference and can change it.
    if (!o.writeDigests.empty()) writeDigests(o.writeDigests, stem, digests);
    if (!o.digests.empty()) checkDigests(o.digests, stem, digests, status);
    return status;
}

// Failures thrown outside the try blocks above, or not caught by them, end here as a message and
// an exit status. Other exceptions pass through to the caller.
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
    // CLI11 keeps references to these fields and runs the callback while parsing, after this
    // function has returned. The callback's copy of the shared pointer keeps them alive until
    // then; status must live as long.
    auto options = std::make_shared<RenderOptions>();
    // Both defaults have to be set before their options are added, because capture_default_str
    // copies the current value into the help text.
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
    // With needs, CLI11 refuses --tolerance when --compare is not given.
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
