// The loops a module's figures are measured against, compiled with the libraries' flags in the
// same run: what the fastest bit-exact routine of the same arithmetic costs.
#pragma once

#include "bench_support.h"
#include "cases.h"

namespace mpbench {

class Baseline : public Case {
public:
    enum Kind {
        Fill,              // out[i] = c
        Copy,              // out[i] = in[i]
        TableMultiply,     // out[i] = tab[k--] * in[i], one at a time
        TableMultiplySse2, // the same, four at a time
        Ramp,              // x += inc; out[i] = x, serially in single precision
        RampTimesInput,    // x += inc; out[i] = x * in[i]
        Call               // an empty routine called out of line: the drivers' own cost
    };
    Baseline(int32_t blockLength, Kind kind);
    void prepare() override;
    void run() override;

private:
    int32_t blockLength;
    Kind kind;
    Buffer in, out, table;
    float x = 0.0f;
};

} // namespace mpbench
