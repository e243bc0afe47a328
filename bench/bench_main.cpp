// The cases under Google Benchmark: one benchmark per case and block length, named
// <case>/<block length>, timed per block; items are the case's units.
#include "bench_support.h"
#include "cases.h"
#include "run_case.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void runCase(benchmark::State& state, const mpbench::CaseInfo& info, int32_t blockLength) {
    const auto c = info.make(blockLength);
    mpbench::CaseRunner runner(
        *c, [&state] { state.PauseTiming(); }, [&state] { state.ResumeTiming(); });
    for (auto _ : state)
        runner.block();
    state.SetItemsProcessed(state.iterations() * mpbench::unitsOf(info, blockLength));
    state.SetLabel(c->note());
}

} // namespace

int main(int argc, char** argv) {
    mpbench::setFlushToZero();
    for (const mpbench::CaseInfo& info : mpbench::cases())
        for (int32_t blockLength : info.blockLengths)
            benchmark::RegisterBenchmark((info.name + "/" + std::to_string(blockLength)).c_str(),
                                         runCase, info, blockLength);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
