// The loops a module's figures are measured against, compiled with the libraries' flags in the
// same run: the fastest routine of the same work, every output bit the module's, written with
// SSE2 as a careful engineer writes it, none held back.
#pragma once

#include "bench_support.h"
#include "cases.h"

#include <memory>

namespace mpbench {

// An empty routine called out of line; out is only handed to it.
void emptyCallback(float* out);

// Gatespan's gates of 39 samples under static times for the trigger in[0] to in[n - 1], into
// out: the fastest routine of that work. closeAt: the gate's first sample of 0.0 counted from
// the block's start (0 for a closed gate), previousHigh: whether the trigger's last sample was
// above 0; both carried to the next block.
void riseScanAndFill(const float* in, float* out, int32_t n, int32_t& closeAt, int& previousHigh);

class Baseline : public Case {
public:
    enum Kind {
        Fill,            // out[i] = c, sixteen at a time
        TwoFills,        // the same into two buffers, one after the other
        Copy,            // out[i] = in[i], sixteen at a time
        TableMultiply,   // out[i] = tab[k--] * in[i], four at a time, the gains reversed
        Ramp,            // x += inc; out[i] = x, by exact integer steps of x's bit pattern
        RampSerial,      // the same by serial single-precision additions, one after the other
        RampTimesInput,  // x += inc; out[i] = x * in[i], the ramp by exact steps
        RiseScanAndFill, // Gatespan's train: a trigger read for rises, the gates filled
        Call,            // an empty routine called out of line: the drivers' own cost
        // Fill, Copy and TableMultiply inside the least module object, called through IMpPlugin
        // as hosts call: what a module's call costs before its framework does anything.
        FillCalled,
        CopyCalled,
        TableMultiplyCalled,
        // The same loops as the one sub-process of the least module on the framework, on its
        // pins' buffers: what a module's call costs before its own routine does anything.
        FillFramework,
        CopyFramework,
        TableMultiplyFramework
    };
    Baseline(int32_t blockLength, Kind kind);
    ~Baseline() override;
    Baseline(const Baseline&) = delete;
    Baseline& operator=(const Baseline&) = delete;
    void prepare() override;
    void run() override;

private:
    int32_t blockLength;
    Kind kind;
    Buffer in, out, second, table, trigger;
    float x = 0.0f;
    // riseScanAndFill's state.
    int32_t closeAt = 0;
    int previousHigh = 0;
    // For the Called and Framework kinds; the host for the Framework ones.
    std::unique_ptr<BenchHost> host;
    gmpi::IMpPlugin* module = nullptr;
};

} // namespace mpbench
