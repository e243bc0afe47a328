// Instructions per unit, under callgrind: runs one case's blocks inside mpbench_measure, the
// only function callgrind is told to collect (--collect-atstart=no
// --toggle-collect=mpbench_measure). With --list, prints the case table as tab-separated
// lines: name, block length, units, unit, subtract, baseline, max ratio, min ratio,
// max instructions.
#include "bench_support.h"
#include "cases.h"
#include "run_case.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" __attribute__((noinline)) void mpbench_measure(mpbench::Case* c, int64_t blocks) {
    for (int64_t b = 0; b < blocks; ++b)
        c->run();
}

int main(int argc, char** argv) {
    using namespace mpbench;
    setFlushToZero();
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const CaseInfo& info : cases())
            for (int32_t blockLength : info.blockLengths)
                std::printf("%s\t%d\t%d\t%s\t%s\t%s\t%g\t%g\t%g\n", info.name.c_str(), blockLength,
                            unitsOf(info, blockLength), info.unit.c_str(), info.subtract.c_str(),
                            info.baseline.c_str(), info.maxRatioFor(blockLength), info.minRatio,
                            info.maxInstructions);
        return 0;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: mpbench_count --list | <case> <block length>\n");
        return 1;
    }
    const int32_t blockLength = std::atoi(argv[2]);
    for (const CaseInfo& info : cases()) {
        if (info.name != argv[1]) continue;
        const auto c = info.make(blockLength);
        c->prepare();
        c->run(); // warm: the first block may still settle
        // About 64k samples, all in the prepared state, and not much longer than a third of a
        // second (under callgrind's slowdown) for the slow cases.
        const auto began = std::chrono::steady_clock::now();
        c->run();
        const double once =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        int64_t blocks = std::max<int64_t>(4, 65536 / blockLength);
        blocks = std::min(blocks, std::max<int64_t>(4, int64_t(0.3 / std::max(once, 1e-9))));
        blocks = std::max<int64_t>(1, std::min(blocks, c->blocksInState - 1));
        mpbench_measure(c.get(), blocks);
        std::printf("blocks\t%lld\n", static_cast<long long>(blocks));
        return 0;
    }
    std::fprintf(stderr, "no case %s\n", argv[1]);
    return 1;
}
