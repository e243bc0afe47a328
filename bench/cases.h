// The benchmark cases, one table for every driver: what a case measures, per what unit, what
// it is compared with, and the target it has to meet.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace mpbench {

// One case at one block length: prepare brings the module into the state measured and checks
// it (untimed), run processes one block (timed). After blocksInState runs the state has to be
// prepared again.
class Case {
public:
    virtual ~Case() = default;
    virtual void prepare() = 0;
    virtual void run() = 0;
    // What else the case found out about its runs, for the report; empty for nothing.
    virtual std::string note() const { return {}; }
    int64_t blocksInState = INT64_MAX;
};

struct CaseInfo {
    std::string name;
    std::vector<int32_t> blockLengths;
    // What one block holds: samples, events, calls or steps.
    int32_t units;
    std::string unit;
    // The case whose cost per block is taken off before dividing by units (none: empty).
    std::string subtract;
    // The case the ratio is taken to, and the target: ratio at most maxRatio (at least
    // minRatio for a peer, which has to be slower), or instructions per unit at most
    // maxInstructions; 0 for none. maxRatio holds at blocks of 64 samples and more unless
    // maxRatioAt names another for a block length; at 32 the call's fixed cost is most of
    // the figure, which is measured without a target.
    std::string baseline;
    double maxRatio = 0.0;
    double minRatio = 0.0;
    double maxInstructions = 0.0;
    std::function<std::unique_ptr<Case>(int32_t blockLength)> make;
    std::map<int32_t, double> maxRatioAt = {};

    double maxRatioFor(int32_t blockLength) const {
        const auto found = maxRatioAt.find(blockLength);
        if (found != maxRatioAt.end()) return found->second;
        return blockLength >= 64 ? maxRatio : 0.0;
    }
};

// The block lengths of every case that processes samples.
const std::vector<int32_t>& sampleBlockLengths();

const std::vector<CaseInfo>& cases();

} // namespace mpbench
