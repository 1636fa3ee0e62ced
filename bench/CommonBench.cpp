// The per-line and per-packet costs of the common services: building a log line, writing it,
// clipping peer text, reading the clock and passing a throttle.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "DuvelaCommon/HostClock.h"
#include "DuvelaCommon/LogText.h"
#include "DuvelaCommon/LogThrottle.h"
#include "DuvelaCommon/RunLogger.h"

namespace {

using duvela::JSONValue;

// Mixes strings, integers, floating-point numbers and a nested object. Callers build it once
// before their loop, so its construction is not timed.
duvela::LogFields typicalFields() {
    return {{"peer", "192.168.1.20"},
            {"frame", 123456},
            {"bytes", 48213},
            {"rtt_ms", 12.75},
            {"display", JSONValue::object({{"w", 2388}, {"h", 1668}, {"scale", 2.0}})}};
}

// Calls line() directly and hands the result to DoNotOptimize, so log() stays out of this figure.
void BM_LogLine(benchmark::State& state) {
    auto logger = duvela::RunLogger::disabled("bench");
    const auto fields = typicalFields();
    for (auto _ : state) benchmark::DoNotOptimize(logger->line("frame_sent", fields));
}
BENCHMARK(BM_LogLine);

// One logger shared by every benchmark thread, as the application shares its one logger.
duvela::RunLogger& sharedLogger() {
    // The process id keeps runs going on at the same time in separate folders.
    static const auto folder = std::filesystem::temp_directory_path() /
                               ("duvela-bench-logs-" + std::to_string(::getpid()));
    // Order matters at exit, which undoes things in reverse: the logger is destroyed first, then
    // the handler removes the folder, and only then is the path it reads destroyed.
    static const auto logger = [] {
        std::atexit([] { std::filesystem::remove_all(folder); });
        auto created = duvela::RunLogger::create(
            folder, "duvela-mac", false,
            duvela::RunLogger::Rotation{8'000'000, 3, 30'000'000, "duvela-mac-"});
        // If creation fails, BM_LogWrite still runs, but its figures are then those of a disabled
        // logger.
        return created ? *created : duvela::RunLogger::disabled("duvela-mac");
    }();
    return *logger;
}

// Every thread builds its own fields but logs through the one logger, so the four-thread run
// includes any contention there.
void BM_LogWrite(benchmark::State& state) {
    auto& logger = sharedLogger();
    const auto fields = typicalFields();
    for (auto _ : state) logger.log("frame_sent", fields);
}
BENCHMARK(BM_LogWrite)->Threads(1)->Threads(4);

void BM_ClipShort(benchmark::State& state) {
    const std::string name = "iPhone";
    for (auto _ : state) benchmark::DoNotOptimize(duvela::LogText::clip(name, 64));
}
BENCHMARK(BM_ClipShort);

// Seven characters of three UTF-8 bytes, 100 times: 700 characters or 2,100 bytes, far beyond the
// limit of 64.
void BM_ClipLong(benchmark::State& state) {
    std::string text;
    for (int i = 0; i < 100; ++i) text += "長い名前の端末";
    for (auto _ : state) benchmark::DoNotOptimize(duvela::LogText::clip(text, 64));
}
BENCHMARK(BM_ClipLong);

void BM_HostClockNow(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(duvela::HostClock::nowNs());
}
BENCHMARK(BM_HostClockNow);

// Time is simulated, 1001 then 2001 and so on, so no clock reading is included in the cost.
void BM_ThrottleAllow(benchmark::State& state) {
    duvela::LogThrottle throttle(1.0, 5);
    std::uint64_t now = 1;
    for (auto _ : state) benchmark::DoNotOptimize(throttle.allow(now += 1000));
}
BENCHMARK(BM_ThrottleAllow);

}  // namespace

BENCHMARK_MAIN();
