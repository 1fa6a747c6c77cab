// Time per call of each operation through the loaded library, beside the
// floor, with each operation's ratio to the floor.
//   driver_bench [DRIVER] [Google Benchmark options]
#include "operation_loop.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

const char *driverPath = PDDLL_DRIVER_PATH;

// Keeps each run's time per call, to set it beside the floor's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &run : runs) nanoseconds[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> nanoseconds;
};

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && argv[1][0] != '-') {
        driverPath = argv[1];
        --argc;
        ++argv;
    }
    pddll::host::DriverLibrary library(driverPath);
    const auto api = pddll::host::DriverApi::resolve(library);
    pddll_instance *instance = api.init(nullptr, 0, 0, &bench::noOpSendData, &bench::noOpSetParameter);

    for (const auto &operation : bench::operations()) {
        benchmark::RegisterBenchmark(operation.name, [&api, instance, &operation](benchmark::State &state) {
            for (auto _ : state) operation.loop(api, instance, 1000);
            state.SetItemsProcessed(state.iterations() * 1000);
        });
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    api.release(instance);

    const double floor = reporter.nanoseconds["floor"];
    std::printf("\n%-26s %12s %8s\n", "operation", "ns per call", "x floor");
    for (const auto &operation : bench::operations()) {
        const auto it = reporter.nanoseconds.find(operation.name);
        if (it == reporter.nanoseconds.end()) continue;
        std::printf("%-26s %12.2f %8.2f\n", operation.name, it->second / 1000, it->second / floor);
    }
    benchmark::Shutdown();
    return 0;
}
