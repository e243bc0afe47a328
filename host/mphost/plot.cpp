/*
 * Turns sampled traces and per-block sleep flags into plain text tables, writes a gnuplot script
 * that refers to them by relative name, and runs gnuplot as a child process in that folder.
 * writePlot leads: tables first, then the script, which must be closed before the child starts
 * because gnuplot reads it from disk. A lane's index is its y position in the tables and in the
 * script's axis range, so the two must agree. The intermediate files are deleted only after
 * gnuplot has succeeded.
 */
#include "plot.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace mphost::cli {
namespace {

constexpr int64_t maxRows = 4000; // per trace; longer traces are drawn as their min and max

// Names as gnuplot data: a double-quoted column, with what could end it replaced.
std::string quoted(const std::string& name) {
    std::string text = "\"";
    // The cast keeps UTF-8 text whole: as a signed char, a byte from 0x80 up would be negative and
    // pass for a control character.
    for (char c : name)
        text += (c == '"' || c == '\\' || uint8_t(c) < 0x20) ? '_' : c;
    return text + "\"";
}

// Time in ms, then per trace its samples from first to last, as min and max per bucket.
void writeTraces(const PlotInput& input, int64_t first, int64_t last, const std::string& path) {
    std::ofstream out(path);
    out << "ms";
    for (const PlotTrace& t : input.traces)
        out << ' ' << quoted(t.name);
    out << '\n';
    // Rounded up, so there are at most maxRows buckets: 10000 samples give (10000 + 3999) / 4000 =
    // 3 per bucket, hence 3334 buckets. An empty range would give 0 and the loop would never
    // advance, hence the lower bound of 1.
    const int64_t bucket = std::max<int64_t>(1, (last - first + maxRows - 1) / maxRows);
    const double msPerSample = 1000.0 / double(input.sampleRate);
    char number[32];
    for (int64_t start = first; start < last; start += bucket) {
        const int64_t end = std::min(last, start + bucket);
        // Both rows of a bucket carry the same time, so the line runs vertically from min to max
        // and a single-sample peak stays visible.
        for (int pass = 0; pass < (bucket > 1 ? 2 : 1); ++pass) {
            std::snprintf(number, sizeof number, "%.4f", double(start) * msPerSample);
            out << number;
            for (const PlotTrace& t : input.traces) {
                const auto& s = *t.samples;
                // Traces may differ in length; one that has ended fills its column with 0, which
                // keeps the columns of the others in place.
                const int64_t stop = std::min<int64_t>(end, int64_t(s.size()));
                float v = start < stop ? s[size_t(start)] : 0.0f;
                for (int64_t k = start; k < stop; ++k)
                    v = pass == 0 ? std::min(v, s[size_t(k)]) : std::max(v, s[size_t(k)]);
                std::snprintf(number, sizeof number, "%.7g", double(v));
                out << ' ' << number;
            }
            out << '\n';
        }
    }
}

// Per lane: its name as a tick label, then its sleep periods as segments and its events as
// points, each in its own data block.
void writeLanes(const PlotInput& input, const std::string& folder) {
    const double msPerSample = 1000.0 / double(input.sampleRate);
    std::ofstream names(folder + "/lanes.dat"), sleep(folder + "/sleep.dat"),
        events(folder + "/events.dat");
    // A first row of nothing, so that no file is without data.
    sleep << "NaN NaN NaN\n";
    events << "NaN NaN\n";
    for (size_t lane = 0; lane < input.lanes.size(); ++lane) {
        const PlotLane& l = input.lanes[lane];
        names << lane << ' ' << quoted(l.name) << '\n';
        const auto& asleep = *l.asleep;
        // Joins neighbouring sleeping blocks into one segment. With flags 0 1 1 0, blocks of 64
        // and 48000 Hz, from is 1 and b stops at 3: start 1.333 ms, length 2.667 ms. A lane still
        // asleep at the end gets its segment too.
        for (size_t b = 0; b < asleep.size();) {
            if (!asleep[b]) {
                ++b;
                continue;
            }
            const size_t from = b;
            while (b < asleep.size() && asleep[b])
                ++b;
            sleep << double(int64_t(from) * input.blockLength) * msPerSample << ' ' << lane << ' '
                  << double(int64_t(b - from) * input.blockLength) * msPerSample << '\n';
        }
        for (int64_t t : *l.events)
            events << double(t) * msPerSample << ' ' << lane << '\n';
    }
}

void runGnuplot(const std::string& folder) {
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("cannot start gnuplot");
    if (child == 0) {
        // The script names its files relative to the folder, so the child moves there; the
        // parent's working directory stays as it was.
        if (chdir(folder.c_str()) == 0) {
            std::freopen("gnuplot.log", "w", stderr);
            execlp("gnuplot", "gnuplot", "plot.gp", static_cast<char*>(nullptr));
        }
        // Reached when chdir or exec failed. _exit leaves the stdio buffers copied from the parent
        // unflushed, so nothing is printed twice.
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 127)
        throw std::runtime_error("cannot run gnuplot (is it installed? scripts/setup.sh)");
    if (WEXITSTATUS(status) != 0) {
        std::ifstream log(folder + "/gnuplot.log");
        std::string first;
        std::getline(log, first);
        throw std::runtime_error("gnuplot failed: " + first);
    }
}

} // namespace

void writePlot(const PlotInput& input, const std::string& folder) {
    int64_t length = 0;
    for (const PlotTrace& t : input.traces)
        length = std::max<int64_t>(length, int64_t(t.samples->size()));
    const bool zoom = input.zoomFrom >= 0 && input.zoomTo > input.zoomFrom;
    writeTraces(input, 0, length, folder + "/probes.dat");
    if (zoom)
        writeTraces(input, input.zoomFrom, std::min(length, input.zoomTo), folder + "/zoom.dat");
    writeLanes(input, folder);

    const int lanes = int(input.lanes.size());
    const int laneHeight = std::max(120, 14 * lanes + 60);
    // Heights are in pixels. Six stacked traces take 600, doubled to 1200 by a zoomed stretch; ten
    // lanes add 14 * 10 + 60 = 200, for an image 1400 high.
    const int traceHeight = input.stack ? std::max(420, 100 * int(input.traces.size())) : 420;
    const int height = traceHeight * (zoom ? 2 : 1) + laneHeight;
    const int traceCount = int(input.traces.size());
    std::ofstream gp(folder + "/plot.gp");
    // With noenhanced, an underscore in a name is drawn as it is and not as a subscript. The
    // columnheader setting takes the key's titles from the quoted first row of the data.
    gp << "set terminal pngcairo size 1400," << height << " font 'sans,10' noenhanced\n"
       << "set output 'plot.png'\n"
       << "set multiplot\n"
       << "set lmargin at screen 0.12\nset rmargin at screen 0.98\n"
       << "set grid\nset key outside top right autotitle columnheader\n"
       << "set offsets 0, 0, graph 0.05, graph 0.05\n";
    // Stacked, trace i is lifted by the span of all traces times its place from the bottom.
    float low = 0, high = 0;
    for (const PlotTrace& t : input.traces)
        for (float v : *t.samples)
            if (std::isfinite(v)) low = std::min(low, v), high = std::max(high, v);
    // Traces between -1 and 1 are lifted in steps of 1.15 * 2 = 2.3, which leaves a gap between
    // neighbours. The small addend keeps the step above zero when all samples are 0. Trace columns
    // start at 2, so of three traces the first is lifted by two steps and the last by none.
    const double lift = input.stack ? 1.15 * double(high - low) + 1e-6 : 0.0;
    auto traces = [&](const char* file, double top, double bottom, const char* title) {
        gp << "set tmargin at screen " << top << "\nset bmargin at screen " << bottom << "\n"
           << "set title '" << title << "'\nset xlabel 'ms'\nset autoscale\n"
           << "plot for [i=2:" << traceCount + 1 << "] '" << file << "' using 1:(column(i) + "
           << lift << " * (" << traceCount + 1 << " - i)) with lines lw 1.2\n";
    };
    const double total = height;
    // Screen positions are fractions counted from the bottom, so pixel distances are divided by
    // the total height: 30 for the title here, 80 under each trace plot for its axis and the next
    // title.
    double top = 1.0 - 30.0 / total;
    const double traceSpan = double(traceHeight) / total;
    if (traceCount > 0) traces("probes.dat", top, top - traceSpan + 80.0 / total, "probes");
    top -= traceSpan;
    if (zoom && traceCount > 0) {
        traces("zoom.dat", top, top - traceSpan + 80.0 / total, "zoomed in");
        top -= traceSpan;
    }
    // The first plot element draws no points and only sets the lane names as ticks. The y range
    // leaves one free row below lane 0 and one above the last.
    gp << "set tmargin at screen " << top << "\nset bmargin at screen " << 40.0 / total << "\n"
       << "set title 'module instances: asleep (bar), events received (dots)'\n"
       << "set xlabel 'ms'\nset key noautotitle\nunset key\nset yrange [-1:" << lanes << "]\n"
       << "set xrange [0:" << double(length) * 1000.0 / double(input.sampleRate) << "]\n"
       << "plot 'lanes.dat' using (NaN):1:ytic(2) with points notitle, \\\n"
       << "     'sleep.dat' using 1:2:3:(0) with vectors nohead lw 6 lc rgb '#9999cc', \\\n"
       << "     'events.dat' using 1:2 with points pt 7 ps 0.4 lc rgb '#cc3333'\n"
       << "unset multiplot\n";
    gp.close();
    runGnuplot(folder);
    // zoom.dat may not exist; the result of remove is ignored. When runGnuplot throws, this is
    // skipped and the files stay.
    for (const char* file : {"probes.dat", "zoom.dat", "lanes.dat", "sleep.dat", "events.dat",
                             "plot.gp", "gnuplot.log"})
        std::remove((folder + "/" + file).c_str());
}

} // namespace mphost::cli
