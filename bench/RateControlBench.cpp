// The rate decisions run once a second per phone; these figures only guard against an accidental
// change of their order of cost (an allocation per report, a scan of history).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "DuvelaMacCore/Rate/EncoderCongestionDetector.h"
#include "DuvelaMacCore/Rate/NetworkRateController.h"
#include "DuvelaMacCore/Rate/OutputRatePolicy.h"

namespace {

using duvela::NetworkRateController;

void BM_NetworkRateControllerUpdate(benchmark::State& state) {
    // A cycle of calm, middling, congested and still reports, so every branch is taken.
    const std::array<NetworkRateController::Report, 8> reports = {{
        {40.0, 0, 60},
        {150.0, 0, 60},
        {650.0, 3, 50},
        {250.0, 0, 60},
        {std::nullopt, 0, 2},
        {80.0, 0, 60},
        {80.0, 1, 60},
        {90.0, 0, 60},
    }};
    NetworkRateController controller;
    std::size_t i = 0;
    for (auto _ : state) {
        auto change = controller.update(reports[i++ % reports.size()], 40'000'000);
        benchmark::DoNotOptimize(change);
    }
}
BENCHMARK(BM_NetworkRateControllerUpdate);

void BM_OutputRateDecideAndDetector(benchmark::State& state) {
    duvela::EncoderCongestionDetector detector;
    std::int64_t second = 0;
    for (auto _ : state) {
        const double median = (second % 10) < 4 ? 40.0 : 8.0;
        auto change = detector.update(median, (second % 10) < 4 ? 6 : 0, true, 1920 * 1080, 60);
        auto decision = duvela::OutputRatePolicy::decide({.receiverSupportsHighRate = true,
                                                          .receiverAllowsHighRate = true,
                                                          .displayRefreshHz = 120.0,
                                                          .encoderBusy = detector.busy()});
        benchmark::DoNotOptimize(change);
        benchmark::DoNotOptimize(decision);
        ++second;
    }
}
BENCHMARK(BM_OutputRateDecideAndDetector);

}  // namespace

BENCHMARK_MAIN();
