// The whole path on this machine: an X server of our own, the real engine on the machine's
// services, a simulated phone on loopback whose virtual display is 1920 x 1080 pixels at 60 fps,
// and a client that changes what that display shows far more often than it refreshes, for 10 s.
// Printed: the frames a second that reach the phone, the capture callbacks and frames sent a
// second as the engine counted them (medians of its per-second records), and the codec the
// services chose with their reason.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DuvelaCommon/RunLogger.h"
#include "DuvelaMacCore/Engine/DisplayShareEngine.h"
#include "Platform/Display/EmbeddedXServer.h"
#include "Platform/Display/LinuxX11Display.h"
#include "Platform/Display/LinuxX11DisplayMap.h"
#include "Platform/Net/Connection.h"
#include "Platform/Runtime/AsioMainQueue.h"
#include "Platform/Runtime/AsioSerialQueue.h"
#include "Platform/X11/LinuxX11Connection.h"
#include "app/LinuxEngineServices.h"
#include "bench/BenchPhone.h"
#include "bench/DisplayPainter.h"
#include "tests/support/LogLines.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/phone/PhoneSimulator.h"

namespace {

using namespace duvela;
using namespace std::chrono_literals;

// The length in whole seconds of the counted stretch. measure() sleeps for it and adds 30 s to it
// for the painter's limit, and the report prints its bare count() as seconds, so a value written
// in milliseconds would print a wrong unit.
constexpr auto changingFor = 10s;

// Sorts its own copy, so the caller's records keep their order. An even count averages the middle
// pair: 61, 58, 60, 59 gives (59 + 60) / 2 = 59.5. No values give 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// What one run yields. A non-empty `failure` means the rates are not to be reported, though
// `codec` and `why` may already be set, since they are known before the engine starts.
struct Figures {
    double phoneFps = 0;
    double callbacksPerSecond = 0;
    double sentPerSecond = 0;
    long paintedPerSecond = 0;
    std::string codec;
    std::string why;
    std::string failure;
};

// Runs `f` on the main queue and blocks until its result is back, which is why callers may capture
// their locals by reference. It needs the queue's loop to be running, and must not be called from
// that loop's own thread, which would then wait for itself.
template <class F>
auto onQueue(platform::AsioMainQueue& main, F f) -> decltype(f()) {
    using R = decltype(f());
    // Shared with the posted task, so the promise outlives set_value() even when the waiting
    // caller wakes and returns first.
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    main.post([promise, f]() mutable {
        // A void result has no value to pass on, so `f` runs first and the empty set_value() only
        // marks its end.
        if constexpr (std::is_void_v<R>) {
            f();
            promise->set_value();
        } else {
            promise->set_value(f());
        }
    });
    return future.get();
}

// Polls about every 20 ms. The condition is tested before the clock, so it runs at least once
// whatever the limit.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

Figures measure() {
    Figures out;
    auto server = platform::EmbeddedXServer::start({.kind = platform::EmbeddedXServer::Kind::xvfb});
    if (!server) {
        out.failure = "no X server: " + server.error();
        return out;
    }
    auto opened = platform::LinuxX11Display::open((*server)->displayName());
    if (!opened) {
        out.failure = "no X display";
        return out;
    }
    std::shared_ptr<platform::LinuxX11Display> x = *opened;
    testing::TemporaryDirectory folder;
    auto logger = *RunLogger::create(folder.path(), "engine", false, std::nullopt);
    auto main = std::make_shared<platform::AsioMainQueue>();
    // The queue needs a thread of its own because this one blocks in onQueue() and in the sleeps.
    // From here on a plain return would destroy a joinable thread and terminate the process; the
    // two returns above come before it exists.
    std::thread mainThread([main] { main->run(); });
    auto phoneQueue = platform::AsioSerialQueue::create("bench.phone");

    // Declared outside the lambda below so that they outlive its early returns and are taken down
    // in a set order after it.
    std::optional<LinuxEngineServices> built;
    std::shared_ptr<EngineApi> engine;
    std::shared_ptr<testing::PhoneSimulator> phone;
    std::atomic<bool> ending{false};
    std::thread heartbeat;
    // Called on the spot: a return in here leaves only the lambda, so a failed step still reaches
    // the teardown that stops the engine and joins the threads.
    [&] {
        auto services = onQueue(*main, [&] {
            return LinuxEngineServices::open(
                {.main = main, .x = x, .logger = logger, .systemBuses = false});
        });
        if (!services) {
            out.failure = services.error();
            return;
        }
        built = std::move(*services);
        out.codec = std::string(rawValue(built->codec.codec));
        out.why = built->codec.why;

        const testing::PhoneSimulator::Identity who;
        EngineOptions options;
        options.fps = 60;
        options.initialPreset = {960, 540};  // 1920 x 1080 pixels at two pixels a point
        options.lingerS = 2;
        options.linkSecrets = {who.linkSecret};
        // Holds copies of the identity's fields, since the engine keeps running after `who` has
        // gone out of scope with the lambda.
        options.deviceVerifier = [id = who.deviceID, key = who.linkSecret](const std::string& d) {
            return d == id ? StreamServer::DeviceLookup::known(key)
                           : StreamServer::DeviceLookup::unknown();
        };
        auto made = built->maker()(options, logger);
        if (!made) {
            out.failure = "the engine refused its options: " + made.error().description();
            return;
        }
        engine = *made;
        auto started = onQueue(*main, [&] { return engine->start(); });
        if (!started) {
            out.failure = "the engine did not start: " + started.error().description();
            return;
        }
        std::optional<std::uint16_t> port;
        // The result is not needed: the condition stores what it reads in `port`, which stays
        // empty if 20 s pass without one.
        eventually(
            [&] {
                return (port = onQueue(*main, [&] { return engine->state().port; })).has_value();
            },
            20s);
        if (!port) {
            out.failure = "the engine did not listen";
            return;
        }

        phone = testing::PhoneSimulator::make(
            who, {phoneQueue, platform::systemConnectionFactory(), "127.0.0.1", *port});
        if (auto failed = bench::bringToStreaming(*phone, std::nullopt, heartbeat, ending);
            !failed.empty())
            return void(out.failure = failed);

        // The virtual display's pixels: the one place that is not the main display.
        std::optional<PixelRect> area;
        // If the connection, the map or the list of places fails, `area` stays empty and the check
        // below reports it. Were there several places besides the main one, the last would win.
        if (auto connection = platform::LinuxX11Connection::open((*server)->displayName()))
            if (auto map = platform::LinuxX11DisplayMap::on(*connection))
                if (auto places = map->places())
                    for (const auto& p : *places)
                        if (!p.main) area = p.pixels;
        if (!area) return void(out.failure = "the virtual display is not on the server");

        // The predicate accepts at once and the limit is zero, so waitUntil() serves to read the
        // count of frames so far, not to wait.
        const auto framesSeen = [&] {
            std::size_t n = 0;
            phone->waitUntil([&](const auto& o) { return (n = o.frames.size(), true); }, 0ms);
            return n;
        };
        // The log's length before the painting starts, so that records of the idle stream are left
        // out of the medians.
        const auto secondsBefore = testing::logLines(*logger, "send_second").size();
        long painted = 0;
        std::size_t frames = 0;
        double elapsed = 0;
        {
            // The limit of 40 s is well beyond the 11 s slept in this block, whose end destroys
            // the painter before the log is read.
            DisplayPainter painter((*server)->displayName(), *area, changingFor + 30s);
            // The first second fills the pipeline; the frames of the next ten are counted.
            std::this_thread::sleep_for(1s);
            const std::size_t first = framesSeen();
            const long paintedFirst = painter.painted();
            const auto t0 = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(changingFor);
            frames = framesSeen() - first;
            painted = painter.painted() - paintedFirst;
            // The rates divide by the time that really passed, as a sleep may overrun: 606 frames
            // in 10.1 s are 60 a second, not 60.6.
            elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
        out.phoneFps = static_cast<double>(frames) / elapsed;
        out.paintedPerSecond = static_cast<long>(static_cast<double>(painted) / elapsed);
        std::vector<double> callbacks;
        std::vector<double> sent;
        const auto seconds = testing::logLines(*logger, "send_second");
        // The records of whole seconds of changing content: past the pipeline's first second.
        for (std::size_t i = secondsBefore + 2; i + 1 < seconds.size(); ++i) {
            callbacks.push_back(seconds[i].value("callbacks", 0.0));
            sent.push_back(seconds[i].value("sent_frames", 0.0));
        }
        out.callbacksPerSecond = median(callbacks);
        out.sentPerSecond = median(sent);
    }();

    // Raised before the join, as bringToStreaming() was given both the flag and the thread. The
    // thread is not joinable if the run failed before that call.
    ending = true;
    if (heartbeat.joinable()) heartbeat.join();
    phone.reset();
    if (engine) {
        // Shared with the stop callback, which may still come after the 60 s wait has given up.
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        onQueue(*main, [&] { engine->stop("macStopped", [done] { done->set_value(); }); });
        future.wait_for(60s);
        engine.reset();
    }
    // Only after the engine's stop, which is posted to this queue: once the loop has ended,
    // onQueue() would wait for ever.
    main->stop();
    mainThread.join();
    // Released after the join, when the main queue's thread can no longer be running a task that
    // uses the services.
    built.reset();
    x.reset();
    return out;
}

void BM_WholePath1080p60(benchmark::State& state) {
    Figures figures;
    for (auto _ : state) figures = measure();
    // Checked before the counters are set, so a failed run shows its reason and not a row of
    // zeros.
    if (!figures.failure.empty()) return state.SkipWithError(figures.failure.c_str());
    state.counters["phone_fps"] = figures.phoneFps;
    state.counters["capture_callbacks_per_s"] = figures.callbacksPerSecond;
    state.counters["sent_per_s"] = figures.sentPerSecond;
    state.counters["painted_per_s"] = static_cast<double>(figures.paintedPerSecond);
    state.SetLabel(figures.codec + " (" + figures.why + ")");
    std::printf(
        "whole path 1920x1080 asking 60 fps, content changed %ld times a second for %lld s: %.1f "
        "frames/s reached the phone; capture %.0f callbacks/s, %.0f frames/s sent (medians of "
        "the engine's seconds); codec %s because %s\n",
        figures.paintedPerSecond, static_cast<long long>(changingFor.count()), figures.phoneFps,
        figures.callbacksPerSecond, figures.sentPerSecond, figures.codec.c_str(),
        figures.why.c_str());
}
// A single iteration, because measure() fixes its own duration and a repeat would overwrite the
// figures of the one before.
BENCHMARK(BM_WholePath1080p60)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
