// The cases timed by a loop of their own, for platforms without Google Benchmark (the 32-bit
// DLLs under Wine). Prints tab-separated lines: name, block length, units, the minimum and
// the median of seven repetitions in ns per block, and the case's note. An argument limits
// the run to the cases whose name starts with it.
#include "bench_support.h"
#include "cases.h"
#include "run_case.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Times blocks of one case with the clock stopped while the case prepares its state again.
class Stopwatch {
public:
    void start() { began = Clock::now(); }
    void stop() { elapsed += Clock::now() - began; }
    double seconds() const { return std::chrono::duration<double>(elapsed).count(); }

private:
    Clock::time_point began;
    Clock::duration elapsed{};
};

} // namespace

int main(int argc, char** argv) {
    using namespace mpbench;
    setFlushToZero();
    const std::string prefix = argc > 1 ? argv[1] : "";
    for (const CaseInfo& info : cases()) {
        if (info.name.compare(0, prefix.size(), prefix) != 0) continue;
        for (int32_t blockLength : info.blockLengths) {
            const auto c = info.make(blockLength);
            Stopwatch watch;
            CaseRunner runner(
                *c, [&watch] { watch.stop(); }, [&watch] { watch.start(); });
            // Blocks for a repetition of about 20 ms.
            int64_t blocks = 1;
            for (;;) {
                watch = Stopwatch();
                watch.start();
                for (int64_t b = 0; b < blocks; ++b)
                    runner.block();
                watch.stop();
                if (watch.seconds() > 0.005) break;
                blocks *= 2;
            }
            blocks = std::max<int64_t>(1, int64_t(double(blocks) * 0.02 / watch.seconds()));
            std::vector<double> perBlock;
            for (int repetition = 0; repetition < 7; ++repetition) {
                watch = Stopwatch();
                watch.start();
                for (int64_t b = 0; b < blocks; ++b)
                    runner.block();
                watch.stop();
                perBlock.push_back(watch.seconds() * 1e9 / double(blocks));
            }
            std::sort(perBlock.begin(), perBlock.end());
            std::printf("%s\t%d\t%d\t%.3f\t%.3f\t%s\n", info.name.c_str(), blockLength,
                        unitsOf(info, blockLength), perBlock.front(), perBlock[3],
                        c->note().c_str());
            std::fflush(stdout);
        }
    }
    return 0;
}
