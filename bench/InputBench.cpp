// Input injection: the decision cost per pointer event (hovering, and a press-drag-release
// gesture), the injector's own cost per event over the recording service, and the latency from
// a pointer message handed to the injector to the button event a window receives from an
// embedded X server (Xvfb), as p50 and p95 over a series of taps.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "DuvelaCommon/Stats.h"
#include "DuvelaMacCore/Input/InputInjectors.h"
#include "DuvelaMacCore/Input/PointerDecider.h"
#include "Platform/Display/EmbeddedXServer.h"
#include "Platform/Input/LinuxXInputService.h"
#include "Platform/Input/RecordingInputService.h"
#include "Platform/Runtime/AsioSerialQueue.h"
#include "Platform/Runtime/ManualQueue.h"

#include "tests/support/XInputRecorder.h"

namespace {

using namespace duvela;
using Kind = PointerEventMessage::Kind;

const PointRect kBounds{1440, 0, 1920, 1080};

PointerDecider::Context context() {
    PointerDecider::Context c;
    c.bounds = kBounds;
    c.enabled = true;
    c.permitted = true;
    c.cursor = platform::DisplayPoint{2000, 500};
    c.modePixelSize = platform::DisplaySize{1920, 1080};
    c.cursorReturnAllowed = [](platform::DisplayPoint p) {
        return PointerDecider::contains(kBounds, p);
    };
    return c;
}

PointerEventMessage message(Kind kind, double x, double y) {
    PointerEventMessage m;
    m.kind = kind;
    m.x = x;
    m.y = y;
    m.frameWidth = 1920;
    m.frameHeight = 1080;
    return m;
}

void BM_PointerDecideHover(benchmark::State& state) {
    PointerDecider decider;
    const auto ctx = context();
    std::uint64_t now = 1'000'000'000;
    double x = 0.1;
    for (auto _ : state) {
        now += 4'000'000;
        x = x > 0.9 ? 0.1 : x + 0.001;
        auto result = decider.decide(message(Kind::move, x, 0.5), now, ctx, std::nullopt, 0.4);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
}

// One event of a gesture of ten: a press, eight drags, a release.
void BM_PointerDecideGesture(benchmark::State& state) {
    PointerDecider decider;
    const auto ctx = context();
    std::uint64_t now = 1'000'000'000;
    std::int64_t step = 0;
    for (auto _ : state) {
        now += 4'000'000;
        const auto phase = step++ % 10;
        const Kind kind = phase == 0 ? Kind::down : phase == 9 ? Kind::up : Kind::drag;
        auto result = decider.decide(message(kind, 0.2 + 0.05 * double(phase), 0.5), now, ctx,
                                     std::nullopt, 0.4);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
}

// The whole injector path per event (intake, jam, queue, decision, posting) over the recording
// service, on a manual queue run in place.
void BM_PointerInjectorPerEvent(benchmark::State& state) {
    auto clock = std::make_shared<platform::ManualClock>();
    platform::ScopedClockSource scope(*clock);
    auto service = std::make_shared<platform::RecordingInputService>();
    service->updateFacts([](platform::RecordingInputService::Facts& f) {
        f.displays[7] = {kBounds, platform::DisplaySize{1920, 1080}};
        f.cursor = platform::DisplayPoint{2000, 500};
    });
    auto injectors = InputInjectors::make(
        {}, service,
        {std::make_shared<platform::ManualQueue>(clock, "bench.duvela.pointer"),
         std::make_shared<platform::ManualQueue>(clock, "bench.duvela.keyboard"),
         std::make_shared<platform::ManualQueue>(clock, "bench.global")},
        {.doubleClickInterval = 0.4,
         .keyboardPostToPid = false,
         .watch = FrontAppChangeWatch::make()});
    injectors.pointer->setTarget(7, true);
    clock->runUntilIdle();
    double x = 0.1;
    std::int64_t n = 0;
    for (auto _ : state) {
        x = x > 0.9 ? 0.1 : x + 0.001;
        injectors.pointer->handle(message(Kind::move, x, 0.5));
        clock->runUntilIdle();
        // Stay under the intake limit of 250 moves a second.
        if (++n % 200 == 0) clock->advance(1'000'000'000);
        if (n % 4096 == 0) service->takePosted();
    }
    state.SetItemsProcessed(state.iterations());
}

// From handing a tap to the pointer injector to the window receiving its button press.
void BM_PointerToXEventLatency(benchmark::State& state) {
    auto server = platform::EmbeddedXServer::start({.kind = platform::EmbeddedXServer::Kind::xvfb});
    if (!server) return state.SkipWithError(server.error().c_str());
    platform::LinuxXInputService::Options options;
    options.displayName = (*server)->displayName();
    auto backend = platform::LinuxXInputService::open(options);
    if (!backend) return state.SkipWithError(backend.error().c_str());
    const auto layout = (*backend)->layout();
    if (layout.displays.empty()) return state.SkipWithError("no display");
    const auto& main = layout.displays.front();

    testing::XInputRecorder recorder(
        (*server)->displayName(), static_cast<int>(main.pixels.x), static_cast<int>(main.pixels.y),
        static_cast<int>(main.pixels.width), static_cast<int>(main.pixels.height));
    if (!recorder.ok()) return state.SkipWithError("no recorder window");
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::chrono::steady_clock::time_point> presses;
    recorder.setOnButton([&](const testing::XInputRecorder::Button& b) {
        if (!b.press) return;
        std::lock_guard lock(mutex);
        presses.push_back(std::chrono::steady_clock::now());
        arrived.notify_all();
    });

    auto injectors =
        InputInjectors::make({}, *backend,
                             {platform::AsioSerialQueue::create("bench.duvela.pointer"),
                              platform::AsioSerialQueue::create("bench.duvela.keyboard"),
                              platform::AsioSerialQueue::create("bench.global")},
                             {.doubleClickInterval = 0.4,
                              .keyboardPostToPid = false,
                              .watch = FrontAppChangeWatch::make()});
    injectors.pointer->setTarget(main.id, true);

    constexpr int taps = 200;
    std::vector<double> latenciesMs;
    for (auto _ : state) {
        for (int i = 0; i < taps; ++i) {
            // Far apart in place and in time, so that no tap becomes a double click.
            const double x = (i % 2 == 0) ? 0.25 : 0.75;
            auto tap = message(Kind::click, x, 0.5);
            tap.frameWidth = main.pixels.width;
            tap.frameHeight = main.pixels.height;
            const auto sent = std::chrono::steady_clock::now();
            injectors.pointer->handle(tap);
            std::unique_lock lock(mutex);
            if (!arrived.wait_for(lock, std::chrono::seconds(5), [&] {
                    return presses.size() == static_cast<std::size_t>(i + 1);
                }))
                return state.SkipWithError("a tap did not arrive");
            latenciesMs.push_back(
                std::chrono::duration<double, std::milli>(presses.back() - sent).count());
            lock.unlock();
            // The intake admits at most 20 presses a second.
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
    }
    const auto summary = Stats::summary(latenciesMs);
    if (!summary) return;
    state.counters["p50_ms"] = summary->p50;
    state.counters["p95_ms"] = summary->p95;
    state.counters["max_ms"] = summary->max;
    state.counters["taps"] = static_cast<double>(summary->n);
}

}  // namespace

BENCHMARK(BM_PointerDecideHover);
BENCHMARK(BM_PointerDecideGesture);
BENCHMARK(BM_PointerInjectorPerEvent);
BENCHMARK(BM_PointerToXEventLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
