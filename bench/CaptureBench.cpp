// Capture cost per frame: the MIT-SHM grab of a screen rectangle, its conversion to the encoder's
// 4:2:0 format, both together, and the frame pacer's overhead per offered frame. The grabs run
// against an embedded X server of our own (Xvfb, big enough for 2732 x 2048). The X server does a
// grab's copy in its own process, so grabs are timed by the wall clock (this process's CPU time
// would leave the copy out); the conversion runs here and is timed by CPU time as usual.

#include "DuvelaMacCore/Capture/FramePacer.h"
#include "Platform/Capture/LinuxScreenGrabber.h"
#include "Platform/Capture/PixelBuffer.h"
#include "Platform/Capture/PixelConversion.h"
#include "Platform/Display/EmbeddedXServer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace duvela;
using namespace duvela::platform;

std::unique_ptr<EmbeddedXServer> server;

const PixelRect sizes[] = {{0, 0, 1920, 1080}, {0, 0, 2732, 2048}};

void setLabel(benchmark::State& state, const PixelRect& r) {
    state.SetLabel(std::to_string(r.width) + "x" + std::to_string(r.height));
}

void BM_Grab(benchmark::State& state) {
    if (!server) return state.SkipWithError("no X server");
    const auto rect = sizes[state.range(0)];
    LinuxScreenGrabber grabber;
    if (!grabber.open(server->displayName())) return state.SkipWithError("no grab connection");
    for (auto _ : state) {
        auto pixels = grabber.grab(rect);
        if (!pixels) return state.SkipWithError(pixels.error().description.c_str());
        benchmark::DoNotOptimize(*pixels);
    }
    setLabel(state, rect);
}

// Several distinct source frames, converted in turn, so that no conversion reads a source the one
// before left in the cache, as a stream of captured frames never would: together they are larger
// than the last-level cache.
constexpr std::size_t sourceFrames = 6;

void BM_Convert(benchmark::State& state) {
    const auto rect = sizes[state.range(0)];
    const auto format = static_cast<std::uint32_t>(state.range(1));
    const auto bytes = static_cast<std::size_t>(rect.width * rect.height * 4);
    std::vector<std::vector<std::uint8_t>> sources(sourceFrames, std::vector<std::uint8_t>(bytes));
    for (std::size_t f = 0; f < sourceFrames; ++f)
        for (std::size_t i = 0; i < bytes; ++i)
            sources[f][i] = static_cast<std::uint8_t>(i * 31 + f * 97);
    auto pool = PixelBufferPool::make(2);
    std::size_t next = 0;
    for (auto _ : state) {
        const auto& source = sources[next++ % sourceFrames];
        auto buffer =
            pool->make(format, static_cast<int>(rect.width), static_cast<int>(rect.height));
        convertFromBGRA(source.data(), static_cast<std::size_t>(rect.width) * 4, *buffer);
        benchmark::DoNotOptimize(buffer->plane(0).data);
    }
    setLabel(state, rect);
    state.counters["format"] = static_cast<double>(format == PixelFormat::yuv420Video ? 0 : 1);
    state.counters["source_frames"] = static_cast<double>(sourceFrames);
}

void BM_GrabAndConvert(benchmark::State& state) {
    if (!server) return state.SkipWithError("no X server");
    const auto rect = sizes[state.range(0)];
    LinuxScreenGrabber grabber;
    if (!grabber.open(server->displayName())) return state.SkipWithError("no grab connection");
    auto pool = PixelBufferPool::make(2);
    for (auto _ : state) {
        auto pixels = grabber.grab(rect);
        if (!pixels) return state.SkipWithError(pixels.error().description.c_str());
        auto buffer = pool->make(PixelFormat::yuv420Video, static_cast<int>(rect.width),
                                 static_cast<int>(rect.height));
        convertFromBGRA(*pixels, static_cast<std::size_t>(rect.width) * 4, *buffer);
        benchmark::DoNotOptimize(buffer->plane(0).data);
    }
    setLabel(state, rect);
}

// Frames offered twice as fast as the limit lets through, as a 120 Hz display under a 60 limit.
void BM_PacerOffer(benchmark::State& state) {
    FramePacer<std::shared_ptr<int>> pacer(60, 0.75, 2.0);
    auto frame = std::make_shared<int>(1);
    std::uint64_t t = 1'000'000'000;
    std::size_t emitted = 0;
    for (auto _ : state) {
        auto decision = pacer.offer(frame, t);
        emitted += decision.emit.size();
        benchmark::DoNotOptimize(decision);
        t += 8'333'333;
    }
    state.counters["emitted_share"] =
        static_cast<double>(emitted) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_Grab)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Convert)
    ->Args({0, PixelFormat::yuv420Video})
    ->Args({1, PixelFormat::yuv420Video})
    ->Args({0, PixelFormat::yuv420Full})
    ->Args({1, PixelFormat::yuv420Full})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrabAndConvert)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PacerOffer);

}  // namespace

int main(int argc, char** argv) {
    auto started = EmbeddedXServer::start(
        {.kind = EmbeddedXServer::Kind::xvfb, .mainWidth = 2732, .mainHeight = 2048});
    if (started)
        server = std::move(*started);
    else
        std::fprintf(stderr, "bench_capture: no X server (%s); grabs are skipped\n",
                     started.error().c_str());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    server.reset();
    return 0;
}
