/*
 * Draws a render's plot while holding no more than the lowest and highest sample of each stretch
 * of time. PlotRecording's constructor fixes all sizes from the input and refuses a plot over the
 * budget; addBlock then takes the blocks in order, with done as the running time, and feeds two
 * TraceReductions, one for the whole render and one for the zoomed stretch. write turns these into
 * data files and a gnuplot script, runs gnuplot in the folder and clears up after it. probeKind
 * gives a probe's kind, and traces of one kind share a panel unless they are stacked.
 */
#include "render/plot.h"
#include "files/file_names.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace mphost::cli {
namespace {

// Names as gnuplot data: a double-quoted column, with what could end it replaced.
std::string quoted(const std::string& name) {
    std::string text = "\"";
    for (char c : name)
        text += (c == '"' || c == '\\' || uint8_t(c) < 0x20) ? '_' : c;
    return text + "\"";
}

// Rounds up, for a from 0 and b above 0: 10 by 4 gives 3, 8 by 4 gives 2, 0 gives 0. Unlike (a + b
// - 1) / b it cannot overflow.
int64_t divideUp(int64_t a, int64_t b) {
    return a / b + (a % b != 0);
}

// Runs gnuplot on plot.gp in folder, its errors into gnuplot.log there; returns its exit
// status, 127 when it could not be started.
#ifdef _WIN32
int gnuplotStatus(const std::string& folder) {
    // TRUE makes the log's handle inheritable; without it the child could not write to it, even
    // though CreateProcessW is told to pass handles on.
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    const std::string logPath = folder + "\\gnuplot.log";
    const HANDLE log = CreateFileW(widen(logPath).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                   &inherited, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log == INVALID_HANDLE_VALUE) return 127;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = log;
    startup.hStdError = log;
    // CreateProcessW may write into its command line, so this is an array and not a pointer to a
    // literal.
    wchar_t command[] = L"gnuplot plot.gp";
    PROCESS_INFORMATION process{};
    const bool started = CreateProcessW(nullptr, command, nullptr, nullptr, TRUE, 0, nullptr,
                                        widen(folder).c_str(), &startup, &process);
    // The child has its own copy of the handle; this one is closed on both paths, started or not.
    CloseHandle(log);
    if (!started) return 127;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 127;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return int(status);
}
#else
int gnuplotStatus(const std::string& folder) {
    const pid_t child = fork();
    if (child < 0) return 127;
    if (child == 0) {
        // Only the child changes folder, so the script's relative names resolve there while the
        // host's working folder stays as it was.
        if (chdir(folder.c_str()) == 0) {
            std::freopen("gnuplot.log", "w", stderr);
            // Returns only when gnuplot could not be started, and then falls through to the 127
            // below.
            execlp("gnuplot", "gnuplot", "plot.gp", static_cast<char*>(nullptr));
        }
        // Not exit: the child holds a copy of the host's unwritten output, which exit would write
        // a second time.
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A gnuplot ended by a signal has no exit status, and is given as 127 too.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}
#endif

void runGnuplot(const std::string& folder) {
    const int status = gnuplotStatus(folder);
    if (status == 127)
        throw std::runtime_error("cannot run gnuplot (is it installed? scripts/setup.sh)");
    if (status != 0) {
        // The first line of the log stands for the reason; it is empty when gnuplot wrote none.
        std::ifstream log(filePath(folder + "/gnuplot.log"));
        std::string first;
        std::getline(log, first);
        throw std::runtime_error("gnuplot failed: " + first);
    }
}

// Text from the patch that goes into gnuplot's commands: only letters, digits and a few
// marks, so that it cannot end the quoted string it stands in.
std::string plain(const std::string& text) {
    std::string safe;
    // The cast matters, as isalnum is undefined for a negative char. Each byte is judged alone, so
    // in the C locale a two-byte UTF-8 letter becomes two underscores.
    for (char c : text)
        safe += std::isalnum(uint8_t(c)) || c == '_' || c == '-' || c == '.' || c == ' ' ? c : '_';
    return safe;
}

// Matches anywhere in the name but minds the case: "MIDI Gate" is a gate, "gate" is not.
bool gateLike(const std::string& pinName) {
    for (const char* word : {"Gate", "Trigger", "Active"})
        if (pinName.find(word) != std::string::npos) return true;
    return false;
}

// A piecewise source that holds 0 and one other value, never ramping, reads as a gate.
bool gateSource(const Source& source) {
    if (source.kind != Source::Piecewise) return false;
    double level = 0;
    for (const Stretch& s : source.stretches) {
        // level stays 0 until the first stretch that is not 0, and each later one must equal it or
        // be 0. Levels 0, 5, 0 pass; 5, 3 fail, and so does a ramp from 0 to 5. A source that is 0
        // throughout ends with level 0 and is no gate.
        if (s.from != s.to || (s.from != 0 && level != 0 && s.from != level)) return false;
        if (s.from != 0) level = s.from;
    }
    return level != 0;
}

std::string readKind(const Patch& patch, PinRef pin) {
    const PinInfo& info = patch.pin(pin);
    // The name goes before the pin's own kind, so an audio pin called "Trigger" still reads as a
    // gate.
    if (gateLike(info.name)) return "gate";
    return info.kind == PinKind::Audio ? "audio" : "control";
}

std::string readKind(const Patch& patch, int32_t source) {
    const Source& s = patch.sources[size_t(source)];
    if (gateSource(s)) return "gate";
    return s.kind == Source::Piecewise ? "control" : "audio";
}

} // namespace

// A kind given with the probe wins. Otherwise the reads decide: two gates make "gate", a gate and
// an audio pin make "audio", and a probe that reads nothing is "audio" too.
std::string probeKind(const Patch& patch, const Probe& probe) {
    if (!probe.kind.empty()) return probe.kind;
    std::vector<std::string> kinds;
    for (PinRef pin : probe.pins)
        kinds.push_back(readKind(patch, pin));
    for (int32_t source : probe.sources)
        kinds.push_back(readKind(patch, source));
    // A sum of reads of different kinds is drawn as audio.
    if (kinds.empty() || !std::all_of(kinds.begin(), kinds.end(),
                                      [&](const std::string& k) { return k == kinds[0]; }))
        return "audio";
    return kinds[0];
}

bool gnuplotFound() {
#ifdef _WIN32
    char found[MAX_PATH];
    // The result is a length, 0 when nothing is found. One beyond the buffer still means found,
    // and the path itself is not used.
    return SearchPathA(nullptr, "gnuplot.exe", nullptr, MAX_PATH, found, nullptr) > 0;
#else
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "";
    // The <= lets the loop see an empty entry at the very end, as in "/usr/bin:". An empty entry
    // means the current folder, so it is searched as "."; an unset PATH comes down to that one
    // entry.
    for (size_t at = 0; at <= folders.size();) {
        size_t end = folders.find(':', at);
        if (end == std::string::npos) end = folders.size();
        const std::string folder = end > at ? folders.substr(at, end - at) : ".";
        if (access((folder + "/gnuplot").c_str(), X_OK) == 0) return true;
        at = end + 1;
    }
    return false;
#endif
}

// Cuts first to last into at most maxRows buckets of equal length, the final one perhaps shorter.
// Were maxRows 1000, 2500 samples would give buckets of 3 and 834 of them. A last before first is
// raised to first, which leaves no buckets; the later initialisers use this->last for that reason,
// and need the members declared in this order.
TraceReduction::TraceReduction(size_t traces, int64_t first, int64_t last)
    : traces(traces), first(first), last(std::max(first, last)),
      bucket(std::max<int64_t>(1, divideUp(this->last - first, maxRows))),
      buckets(divideUp(this->last - first, bucket)) {}

uint64_t TraceReduction::bytes() const {
    // A low and a high per trace and bucket. Known before reserve takes the memory, so that the
    // caller can refuse first.
    return 2 * sizeof(float) * traces * uint64_t(buckets);
}

void TraceReduction::reserve() {
    // One trace after another: bucket b of trace t is at t * buckets + b.
    low.resize(traces * size_t(buckets));
    high.resize(low.size());
}

// Takes count samples whose first is at time start, and uses those that fall between first and
// last. The calls for a trace have to come in order and without gaps, because a bucket is begun
// anew just at its first sample. With buckets of 4 and blocks of 6, the first block fills bucket 0
// and begins bucket 1 with samples 4 and 5; the second block extends it with 6 and 7.
void TraceReduction::add(size_t trace, int64_t start, const float* samples, int32_t count) {
    const int64_t end = std::min(last, start + count);
    for (int64_t n = std::max(first, start); n < end;) {
        const int64_t b = (n - first) / bucket;
        const int64_t bucketEnd = std::min(end, first + (b + 1) * bucket);
        float& lowest = low[trace * size_t(buckets) + size_t(b)];
        float& highest = high[trace * size_t(buckets) + size_t(b)];
        // Begins from the sample and not from the 0 that reserve left, which would pull a bucket
        // of positive samples down to 0.
        if ((n - first) % bucket == 0) lowest = highest = samples[n - start];
        for (; n < bucketEnd; ++n) {
            lowest = std::min(lowest, samples[n - start]);
            highest = std::max(highest, samples[n - start]);
        }
    }
}

void TraceReduction::write(const std::vector<std::string>& names, double msPerSample,
                           const std::string& path) const {
    std::ofstream out(filePath(path));
    // The first row names the columns, for the script's columnheader: time is column 1 and trace t
    // is column t + 2.
    out << "ms";
    for (const std::string& name : names)
        out << ' ' << quoted(name);
    out << '\n';
    char number[32];
    for (int64_t b = 0; b < buckets; ++b) {
        // Two rows at the same time, lows then highs, so the line through them makes an upright
        // stroke over the bucket's range. In a bucket of one sample both are equal and one row is
        // enough.
        for (const std::vector<float>* row : {&low, &high}) {
            if (row == &high && bucket == 1) break;
            std::snprintf(number, sizeof number, "%.4f", double(first + b * bucket) * msPerSample);
            out << number;
            for (size_t t = 0; t < traces; ++t) {
                std::snprintf(number, sizeof number, "%.7g",
                              double((*row)[t * size_t(buckets) + size_t(b)]));
                out << ' ' << number;
            }
            out << '\n';
        }
    }
}

// The initialisers read input, as in has been moved from by then. Without a zoomed stretch zoom
// gets the same first and last, so it has no buckets and its add does nothing; a zoomTo past the
// end is cut to the duration. Blocks are gathered into buckets as samples are: were maxRows 1000,
// 2500 blocks would give 3 blocks to a bucket.
PlotRecording::PlotRecording(PlotInput in)
    : input(std::move(in)), whole(input.traces.size(), 0, input.duration),
      zoom(input.traces.size(), input.zoomFrom,
           input.zoomFrom >= 0 && input.zoomTo > input.zoomFrom
               ? std::min(input.duration, input.zoomTo)
               : input.zoomFrom),
      blocks(divideUp(input.duration, input.blockLength)),
      bucketBlocks(std::max<int64_t>(1, divideUp(blocks, TraceReduction::maxRows))),
      blockBuckets(divideUp(blocks, bucketBlocks)) {
    // Worked out before anything is reserved, so a plot over the budget fails with a message
    // instead of running out of memory. A lane takes one byte per bucket of blocks.
    const uint64_t bytes =
        whole.bytes() + zoom.bytes() + input.lanes.size() * uint64_t(blockBuckets);
    if (bytes > budget)
        throw std::runtime_error("/probes: a plot of " + std::to_string(input.traces.size()) +
                                 " probes and " + std::to_string(input.lanes.size()) +
                                 " instances takes " + std::to_string(bytes >> 20) +
                                 " MiB, more than the " + std::to_string(budget >> 20) +
                                 " MiB a plot may take (--no-plot draws none)");
    whole.reserve();
    zoom.reserve();
    // Starts as asleep because addBlock only clears: a bucket stays asleep when the module slept
    // in each of its blocks.
    slept.assign(input.lanes.size() * size_t(blockBuckets), 1);
}

void PlotRecording::addBlock(const std::vector<const float*>& traces, int32_t count,
                             const std::vector<uint8_t>& asleep) {
    for (size_t t = 0; t < traces.size(); ++t) {
        whole.add(t, done, traces[t], count);
        zoom.add(t, done, traces[t], count);
    }
    // done is still this block's start: with blocks of 64 and 3 to a bucket, 640 is block 10 and
    // so bucket 3. This holds while every block but the last is blockLength long.
    const size_t bucket = size_t(done / input.blockLength / bucketBlocks);
    for (size_t lane = 0; lane < asleep.size(); ++lane)
        slept[lane * size_t(blockBuckets) + bucket] &= asleep[lane];
    // Moves on last, since the steps above take done as the time of this block's first sample.
    done += count;
}

// Per lane: its name as a tick label, then its sleep periods as segments and its events as
// points, each in its own data block.
void PlotRecording::writeLanes(const std::string& folder) const {
    const double msPerSample = 1000.0 / double(input.sampleRate);
    std::ofstream names(filePath(folder + "/lanes.dat")), sleep(filePath(folder + "/sleep.dat")),
        events(filePath(folder + "/events.dat"));
    // A first row of nothing, so that no file is without data.
    sleep << "NaN NaN NaN\n";
    events << "NaN NaN\n";
    for (size_t lane = 0; lane < input.lanes.size(); ++lane) {
        const PlotLane& l = input.lanes[lane];
        // The lane's number is its height in the plot, and the name becomes the label there.
        names << lane << ' ' << quoted(l.name) << '\n';
        const uint8_t* asleep = slept.data() + lane * size_t(blockBuckets);
        for (int64_t b = 0; b < blockBuckets;) {
            if (!asleep[b]) {
                ++b;
                continue;
            }
            // Neighbouring sleeping buckets become one segment: 1 1 0 1 gives two.
            const int64_t from = b;
            while (b < blockBuckets && asleep[b])
                ++b;
            const int64_t firstBlock = from * bucketBlocks;
            // The last bucket may stand for fewer blocks than the others: of 10 blocks in buckets
            // of 4, the third would end at 12 and is cut to 10.
            const int64_t endBlock = std::min(blocks, b * bucketBlocks);
            // The columns are start, lane and length, not end, as gnuplot's vectors take an
            // offset.
            sleep << double(firstBlock * input.blockLength) * msPerSample << ' ' << lane << ' '
                  << double((endBlock - firstBlock) * input.blockLength) * msPerSample << '\n';
        }
        for (int64_t t : *l.events)
            events << double(t) * msPerSample << ' ' << lane << '\n';
    }
}

void PlotRecording::write(const std::string& folder) const {
    const bool zoomed = input.zoomFrom >= 0 && input.zoomTo > input.zoomFrom;
    const double msPerSample = 1000.0 / double(input.sampleRate);
    whole.write(input.traces, msPerSample, folder + "/probes.dat");
    if (zoomed) zoom.write(input.traces, msPerSample, folder + "/zoom.dat");
    writeLanes(folder);

    // The panels: per kind in the order the probes first name it, or with stacking one per
    // probe; each lists its data columns.
    std::vector<std::pair<std::string, std::vector<size_t>>> panels;
    // t + 2 is the trace's column in the data files: gnuplot counts from 1, and column 1 is the
    // time.
    for (size_t t = 0; t < input.traces.size(); ++t) {
        auto panel = std::find_if(panels.begin(), panels.end(),
                                  [&](const auto& p) { return p.first == input.kinds[t]; });
        if (input.stack || panel == panels.end())
            panels.push_back({input.kinds[t], {t + 2}});
        else
            panel->second.push_back(t + 2);
    }
    const int lanes = int(input.lanes.size());
    // The sizes are in pixels, and the steps of top further down have to agree with them. Two
    // panels and three lanes without zoom or stacking give a section of 504 and lanes of 92, so a
    // height of 40 + 504 + 20 + 92 + 55 = 711; a zoomed stretch adds 45 + 504 + 55.
    const int panelHeight = input.stack ? 150 : 240, gap = 12, titleHeight = 40;
    const int laneHeight = 14 * lanes + 50, axisHeight = 55;
    const int section = int(panels.size()) * (panelHeight + gap);
    const int height = titleHeight + section + 20 + laneHeight + axisHeight +
                       (zoomed ? 45 + section + axisHeight : 0);
    std::ofstream gp(filePath(folder + "/plot.gp"));
    // noenhanced prints an underscore in a name as it is instead of lowering the next letter. The
    // fixed left and right margins line up the time axes of all panels, however wide their labels
    // are.
    gp << "set terminal pngcairo size 1400," << height << " font 'sans,10' noenhanced\n"
       << "set output 'plot.png'\n"
       << "set multiplot title '" << plain(input.title) << "' font 'sans,13'\n"
       << "set lmargin at screen 0.12\nset rmargin at screen 0.86\n"
       << "set grid\nset key outside right top Left reverse\n"
       << "set offsets 0, 0, graph 0.08, graph 0.08\n";
    // Screen positions run from 0 at the bottom to 1 at the top, so pixels are divided by the
    // height, as a double to keep the fraction. top is the upper edge of what is drawn next and
    // moves down with each panel.
    const double total = height;
    double top = 1.0 - titleHeight / total;
    // One panel of probe traces over [from, to] ms, with time labels only when it is the last
    // of its section.
    auto panel = [&](const std::pair<std::string, std::vector<size_t>>& p, const char* file,
                     double from, double to, bool last) {
        gp << "set tmargin at screen " << top << "\nset bmargin at screen "
           << top - panelHeight / total << "\nset ylabel '" << p.first << "'\nset autoscale y\n"
           << "set xrange [" << from << ":" << to << "]\n"
           << (last ? "set format x '%g'\nset xlabel 'ms'\n" : "set format x ''\nunset xlabel\n")
           << "plot ";
        // The line type follows the column, so a probe has the same colour in the zoomed panels as
        // above.
        for (size_t column : p.second)
            gp << (column == p.second.front() ? "" : ", ") << "'" << file << "' using 1:" << column
               << " title columnheader(" << column << ") with lines lw 1.2 lt " << column - 1;
        gp << "\n";
        top -= (panelHeight + gap) / total;
    };
    const double lengthMs = double(input.duration) * msPerSample;
    // No panel here is the last: the lanes right below share this time range and carry its labels.
    for (const auto& p : panels)
        panel(p, "probes.dat", 0, lengthMs, false);
    top -= 20 / total; // room for the lanes' heading
    // The range from -1 to lanes leaves room below the first lane and above the last. lanes.dat
    // draws no points, its x being NaN, and only puts the names on the axis. Settings outlast a
    // plot within multiplot, so the label, key and y axis are set back for the zoomed panels.
    gp << "set tmargin at screen " << top << "\nset bmargin at screen " << top - laneHeight / total
       << "\nunset ylabel\nunset key\nset format x '%g'\n"
       << "set xlabel 'ms'\nset yrange [-1:" << lanes << "]\nset xrange [0:" << lengthMs << "]\n"
       << "set label 1 'module instances: asleep (bar), events received (dots)' at graph 0, "
          "graph 1 offset 0, 0.7\n"
       << "plot 'lanes.dat' using (NaN):1:ytic(2) with points notitle, \\\n"
       << "     'sleep.dat' using 1:2:3:(0) with vectors nohead lw 6 lc rgb '#9999cc', \\\n"
       << "     'events.dat' using 1:2 with points pt 7 ps 0.4 lc rgb '#cc3333'\n"
       << "unset label 1\nset key\nset autoscale y\nset ytics autofreq\n";
    // Past the lanes, their axis and the 45 pixels kept for the zoomed section's heading, which is
    // set 25 pixels above the new top.
    top -= (laneHeight + axisHeight + 45) / total;
    if (zoomed) {
        const double from = double(input.zoomFrom) * msPerSample;
        const double to = double(std::min(input.duration, input.zoomTo)) * msPerSample;
        gp << "set label 2 'zoomed in: " << from << " to " << to << " ms' at screen 0.12, screen "
           << top + 25 / total << " font 'sans,12'\n";
        // Nothing follows these panels, so the last one carries the time labels itself.
        for (size_t k = 0; k < panels.size(); ++k)
            panel(panels[k], "zoom.dat", from, to, k + 1 == panels.size());
    }
    gp << "unset multiplot\n";
    // gnuplot reads the script from disk, so it must be written out before the run.
    gp.close();
    // Throws when gnuplot fails, which leaves the script, the data and the log in the folder.
    runGnuplot(folder);
    // zoom.dat exists only with a zoomed stretch; remove just reports a missing file, and that
    // result is not looked at.
    for (const char* file : {"probes.dat", "zoom.dat", "lanes.dat", "sleep.dat", "events.dat",
                             "plot.gp", "gnuplot.log"})
        std::remove((folder + "/" + file).c_str());
}

} // namespace mphost::cli
