// Capture cost per frame: the MIT-SHM grab of a screen rectangle, its conversion to the encoder's
// 4:2:0 format, both together, the pointer (drawing the cursor image over a frame, and asking the
// server where the pointer is) and the frame pacer's overhead per offered frame. The grabs run
// against an embedded X server of our own (Xvfb, big enough for 2732 x 2048). The X server does a
// grab's copy in its own process, so grabs and pointer queries are timed by the wall clock (this
// process's CPU time would leave the server's work out); the conversion and the drawing run here
// and are timed by CPU time as usual. After the table, a frame's conversion with and without the
// pointer drawn first runs interleaved, in random order, and the median of the rounds' ratios is
// printed.

#include "DuvelaMacCore/Capture/FramePacer.h"
#include "Platform/Capture/LinuxPointerTracker.h"
#include "Platform/Capture/LinuxScreenGrabber.h"
#include "Platform/Capture/PixelBuffer.h"
#include "Platform/Capture/PixelConversion.h"
#include "Platform/Capture/PointerImage.h"
#include "Platform/Display/EmbeddedXServer.h"
#include "Platform/X11/LinuxX11Connection.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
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

// A cursor as desktops draw them: an opaque body with a soft, half-transparent shadow around it,
// transparent elsewhere (premultiplied, as the server gives it).
std::shared_ptr<const PointerImage> pointerImage(int size) {
    auto image = std::make_shared<PointerImage>();
    image->width = size;
    image->height = size;
    image->hotX = size / 8;
    image->hotY = size / 8;
    image->serial = 1;
    image->argb.resize(static_cast<std::size_t>(size) * static_cast<std::size_t>(size));
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            std::uint32_t pixel = 0;
            if (x <= y && x + y < size) {
                const bool edge = x == 0 || x == y || x + y >= size - 2;
                pixel = edge ? 0x60000000u : 0xFFF0F0F0u;
            }
            image->argb[static_cast<std::size_t>(y) * static_cast<std::size_t>(size) +
                        static_cast<std::size_t>(x)] = pixel;
        }
    return image;
}

// Drawing the pointer over a grabbed 1920 x 1080 frame, at a place that moves every frame.
void BM_DrawPointer(benchmark::State& state) {
    const auto rect = sizes[0];
    const auto image = pointerImage(static_cast<int>(state.range(0)));
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(rect.width * rect.height * 4), 0x40);
    std::int64_t x = 0;
    for (auto _ : state) {
        x = (x + 37) % rect.width;
        auto drawn = drawPointer(frame.data(), static_cast<std::size_t>(rect.width) * 4,
                                 static_cast<int>(rect.width), static_cast<int>(rect.height),
                                 {image, x, (x * 3) % rect.height});
        benchmark::DoNotOptimize(drawn);
    }
    state.SetLabel(std::to_string(state.range(0)) + "px cursor");
}

// What the event thread asks the server once a frame while the pointer is shown.
void BM_PointerSample(benchmark::State& state) {
    if (!server) return state.SkipWithError("no X server");
    auto connection = LinuxX11Connection::open(server->displayName());
    if (!connection) return state.SkipWithError("no X connection");
    auto tracker = LinuxPointerTracker::open((*connection)->display());
    if (!tracker) return state.SkipWithError(tracker.error().description.c_str());
    for (auto _ : state) {
        auto placed = (*tracker)->sample(sizes[0]);
        benchmark::DoNotOptimize(placed);
    }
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
BENCHMARK(BM_DrawPointer)->Arg(32)->Arg(64)->Arg(128);
BENCHMARK(BM_PointerSample)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PacerOffer);

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A frame's share of the pointer: each round converts the same number of 1920 x 1080 frames to
// 4:2:0 once with a 64 px pointer drawn over each frame first and once without, in random order.
void comparePointerCost(int rounds) {
    constexpr int frames = 12;
    const auto rect = sizes[0];
    const auto bytes = static_cast<std::size_t>(rect.width * rect.height * 4);
    const int w = static_cast<int>(rect.width);
    const int h = static_cast<int>(rect.height);
    std::vector<std::vector<std::uint8_t>> sources(sourceFrames, std::vector<std::uint8_t>(bytes));
    for (std::size_t f = 0; f < sourceFrames; ++f)
        for (std::size_t i = 0; i < bytes; ++i)
            sources[f][i] = static_cast<std::uint8_t>(i * 31 + f * 97);
    const auto image = pointerImage(64);
    auto pool = PixelBufferPool::make(2);
    std::size_t next = 0;
    auto side = [&](bool withPointer) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < frames; ++i) {
            auto& source = sources[next++ % sourceFrames];
            if (withPointer)
                drawPointer(source.data(), static_cast<std::size_t>(w) * 4, w, h,
                            {image, static_cast<std::int64_t>(next * 151) % rect.width,
                             static_cast<std::int64_t>(next * 89) % rect.height});
            auto buffer = pool->make(PixelFormat::yuv420Video, w, h);
            convertFromBGRA(source.data(), static_cast<std::size_t>(w) * 4, *buffer);
            benchmark::DoNotOptimize(buffer->plane(0).data);
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    side(true);
    side(false);
    std::mt19937 random(std::random_device{}());
    std::vector<double> with, without, ratios;
    for (int round = 0; round < rounds; ++round) {
        double a = 0, b = 0;
        if (random() % 2 == 0) {
            a = side(true);
            b = side(false);
        } else {
            b = side(false);
            a = side(true);
        }
        with.push_back(a / frames * 1e3);
        without.push_back(b / frames * 1e3);
        ratios.push_back(a / b);
    }
    std::printf(
        "\npointer in a 1920x1080 frame, interleaved (%d rounds of %d frames per side)\n"
        "  draw 64px pointer + convert to 420v : %8.3f ms/frame (median)\n"
        "  convert to 420v                     : %8.3f ms/frame (median)\n"
        "  with / without                      : %8.3f  median of rounds\n",
        rounds, frames, median(with), median(without), median(ratios));
}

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
    const char* rounds = std::getenv("DUVELA_BENCH_ROUNDS");
    comparePointerCost(rounds != nullptr ? std::max(1, std::atoi(rounds)) : 41);
    server.reset();
    return 0;
}
