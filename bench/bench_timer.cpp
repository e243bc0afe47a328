// The cases timed by a loop of their own, for platforms without Google Benchmark (the 32-bit
// DLLs under Wine). Prints tab-separated lines: name, block length, units, the minimum and
// the median of nine repetitions in ns per block, and the case's note. An argument limits
// the run to the cases whose name starts with it.
#include "bench_support.h"
#include "cases.h"
#include "run_case.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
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

// One case at one block length and its repetitions, gathered over the rounds.
struct Timed {
    const mpbench::CaseInfo& info;
    int32_t blockLength;
    std::unique_ptr<mpbench::Case> c;
    int64_t blocks = 0; // for a repetition of about 20 ms
    std::vector<double> perBlock;
};

// ns per block of one repetition; the first one also finds how many blocks it takes.
void repeat(Timed& timed) {
    Stopwatch watch;
    mpbench::CaseRunner runner(
        *timed.c, [&watch] { watch.stop(); }, [&watch] { watch.start(); });
    const auto time = [&](int64_t blocks) {
        watch = Stopwatch();
        watch.start();
        for (int64_t b = 0; b < blocks; ++b)
            runner.block();
        watch.stop();
        return watch.seconds();
    };
    if (timed.blocks == 0) {
        int64_t blocks = 1;
        double seconds = 0.0;
        while ((seconds = time(blocks)) <= 0.005)
            blocks *= 2;
        timed.blocks = std::max<int64_t>(1, int64_t(double(blocks) * 0.02 / seconds));
    }
    timed.perBlock.push_back(time(timed.blocks) * 1e9 / double(timed.blocks));
}

} // namespace

int main(int argc, char** argv) {
    using namespace mpbench;
    setFlushToZero();
    const std::string prefix = argc > 1 ? argv[1] : "";
    std::vector<Timed> all;
    for (const CaseInfo& info : cases())
        if (info.name.compare(0, prefix.size(), prefix) == 0)
            for (int32_t blockLength : info.blockLengths)
                all.push_back({info, blockLength, info.make(blockLength), 0, {}});
    // Rounds through all the cases, so that a change of the machine's speed during the run
    // reaches a case and its baseline alike, and the minimum finds each at its quickest.
    for (int round = 0; round < 3; ++round)
        for (Timed& timed : all)
            for (int repetition = 0; repetition < 3; ++repetition)
                repeat(timed);
    for (Timed& timed : all) {
        std::vector<double>& perBlock = timed.perBlock;
        std::sort(perBlock.begin(), perBlock.end());
        std::printf("%s\t%d\t%d\t%.3f\t%.3f\t%s\n", timed.info.name.c_str(), timed.blockLength,
                    unitsOf(timed.info, timed.blockLength), perBlock.front(),
                    perBlock[perBlock.size() / 2], timed.c->note().c_str());
    }
    return 0;
}
