// One PNG plot of a render, drawn by gnuplot: a panel per kind of probe (audio, gate, control
// values; with stacking a panel per probe), each with its own y-axis, and below them a lane
// per module instance with its sleep periods and the events it received, all over one time
// axis in ms; then, optionally, the same probe panels over a zoomed stretch.
// Every name from the patch reaches gnuplot as data in a file, never as part of its commands.
// The plot is drawn from a reduced copy of the render, gathered block by block in room fixed
// up front, so that it takes as much memory for an hour as for a second.
#pragma once

#include "patch/patch.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mphost::cli {

// Whether gnuplot is on the PATH: without it a render goes on without its plot.
bool gnuplotFound();

// What a probe reads, as the plot groups it: "gate" for gates, triggers and voice activity,
// "control" for control pins and other piecewise sources, else "audio".
std::string probeKind(const Patch& patch, const Probe& probe);

struct PlotLane {
    std::string name;
    const std::vector<int64_t>* events; // sample times
};

struct PlotInput {
    float sampleRate = 44100;
    int32_t blockLength = 64;
    int64_t duration = 0;               // samples
    int64_t zoomFrom = -1, zoomTo = -1; // samples; -1 for no zoomed stretch
    bool stack = false;                 // each trace in a panel of its own
    std::string title;                  // the scenario's name
    std::vector<std::string> traces;    // their names
    std::vector<std::string> kinds;     // per trace, as probeKind gives it
    std::vector<PlotLane> lanes;
};

// A stretch of the traces as the plot draws it: the samples themselves, or for a longer
// stretch the lowest and highest of each of at most maxRows buckets of samples.
class TraceReduction {
public:
    static constexpr int64_t maxRows = 4000;

    TraceReduction(size_t traces, int64_t first, int64_t last);
    // What the reduction holds once it has its room.
    uint64_t bytes() const;
    void reserve();
    // The samples of one trace from sample start on.
    void add(size_t trace, int64_t start, const float* samples, int32_t count);
    // Time in ms, then per trace its value: a row per sample or two (lowest, highest) per
    // bucket.
    void write(const std::vector<std::string>& names, double msPerSample,
               const std::string& path) const;

private:
    size_t traces;
    int64_t first, last, bucket, buckets;
    std::vector<float> low, high; // per bucket, per trace
};

// The reduced copy of a render a plot is drawn from.
class PlotRecording {
public:
    // The most the copy holds: enough for about 250 probes, which gnuplot draws in seconds.
    static constexpr uint64_t budget = uint64_t(8) << 20;

    // Throws std::runtime_error naming the probes when the copy would take more than the
    // budget.
    explicit PlotRecording(PlotInput input);
    // One block of the render: per trace its samples, per lane whether it slept.
    void addBlock(const std::vector<const float*>& traces, int32_t count,
                  const std::vector<uint8_t>& asleep);
    // Writes folder/plot.png, with its data files in folder while gnuplot runs. Throws
    // std::runtime_error when gnuplot cannot be run or fails.
    void write(const std::string& folder) const;

private:
    void writeLanes(const std::string& folder) const;

    PlotInput input;
    int64_t done = 0; // samples
    TraceReduction whole, zoom;
    // Per lane, per bucket of blocks (one block, or more for a long render): slept through.
    int64_t blocks = 0, bucketBlocks = 1, blockBuckets = 0;
    std::vector<uint8_t> slept;
};

} // namespace mphost::cli
