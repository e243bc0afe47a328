// One PNG plot of a render, drawn by gnuplot: the probes over time in ms, an optional zoomed
// stretch, and a lane per module instance with its sleep periods and the events it received.
// Every name from the patch reaches gnuplot as data in a file, never as part of its commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mphost::cli {

struct PlotTrace {
    std::string name;
    const std::vector<float>* samples;
};

struct PlotLane {
    std::string name;
    const std::vector<uint8_t>* asleep; // per block
    const std::vector<int64_t>* events; // sample times
};

struct PlotInput {
    float sampleRate = 44100;
    int32_t blockLength = 64;
    int64_t zoomFrom = -1, zoomTo = -1; // samples; -1 for no zoomed stretch
    bool stack = false;                 // each trace drawn above the next
    std::vector<PlotTrace> traces;
    std::vector<PlotLane> lanes;
};

// Writes folder/plot.png, with its data files in folder while gnuplot runs. Throws
// std::runtime_error when gnuplot cannot be run or fails.
void writePlot(const PlotInput& input, const std::string& folder);

} // namespace mphost::cli
