// The engine under an embedded X server, all real but the phone, when another X client removes its
// virtual display while a phone watches it: the engine drops the phone, telling it why, tears the
// chain down and fails with the notice the menu panel recognises. Real time: each wait is bounded
// and waits for a state.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "DuvelaMacCore/Display/CGVirtualDisplayProvider.h"
#include "DuvelaMacCore/Engine/DisplayShareEngine.h"
#include "DuvelaProtocol/DisconnectMessage.h"
#include "Platform/Capture/LinuxCaptureService.h"
#include "Platform/Input/LinuxXInputService.h"
#include "Platform/Runtime/AsioMainQueue.h"
#include "Platform/Runtime/AsioSerialQueue.h"
#include "tests/DuvelaMacCore/Transport/PatternPainter.h"
#include "tests/support/LogLines.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/XServerFixture.h"
#include "tests/support/phone/PhoneSimulator.h"

// Last: its macros would rename what the headers above declare.
#include <X11/Xlib.h>

namespace duvela {
namespace {

using namespace std::chrono_literals;
using testing::PhoneSimulator;

// Waits in real time, bounded, for a condition that other threads make true.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class EngineRemovalX : public ::testing::TestWithParam<testing::XKind> {
  protected:
    void SetUp() override {
        auto started = platform::EmbeddedXServer::start({.kind = GetParam()});
        if (!started) GTEST_SKIP() << started.error();
        xServer = std::move(*started);
        auto opened = platform::LinuxX11Display::open(xServer->displayName());
        ASSERT_TRUE(opened) << platform::LinuxX11Display::description(opened.error());
        x = *opened;
        logger = *RunLogger::create(folder.path(), "engine", false, std::nullopt);
        mainThread = std::thread([m = main] { m->run(); });
        onMain([&] { x->deliverEventsOn(main); });

        platform::LinuxCaptureOptions captureOptions;
        captureOptions.displayName = xServer->displayName();
        auto capture = platform::makeLinuxCaptureService(captureOptions);
        ASSERT_TRUE(capture);
        platform::LinuxXInputService::Options inputOptions;
        inputOptions.displayName = xServer->displayName();
        auto input = platform::LinuxXInputService::open(inputOptions);
        ASSERT_TRUE(input) << input.error();
        services.main = main;
        services.displays = x;
        services.makeProvider = [this]() -> std::shared_ptr<VirtualDisplayProvider> {
            return std::make_shared<CGVirtualDisplayProvider>(x->runtime(), terminationQueue);
        };
        services.sessionEvents = x;
        services.capture = *capture;
        services.input = *input;

        options.linkSecrets = {phone.linkSecret};
        options.deviceVerifier = [id = phone.deviceID,
                                  key = phone.linkSecret](const std::string& device) {
            return device == id ? StreamServer::DeviceLookup::known(key)
                                : StreamServer::DeviceLookup::unknown();
        };
        options.codec = VideoCodec::h264;
        options.fps = 30;
        options.initialPreset = {400, 300};
        options.quality = StreamQuality::saver;
        // The phone reports its statistics every half second, as a real one does: a silent phone
        // would be dropped after 3 s.
        heartbeat = std::thread([this] {
            for (int beat = 0; beat < 1200 && !ending; ++beat) {
                std::this_thread::sleep_for(100ms);
                std::lock_guard lock(phoneMutex);
                if (beat % 5 != 0 || !simulator) continue;
                const auto seen = simulator->observed();
                if (seen.controlState == platform::ConnectionState::ready && !seen.controlEnded)
                    simulator->send(ControlMessage::receiverStats(ReceiverStatsMessage{}));
            }
        });
    }

    void TearDown() override {
        ending = true;
        if (heartbeat.joinable()) heartbeat.join();
        simulator.reset();
        if (engine) {
            auto done = std::make_shared<std::promise<void>>();
            auto future = done->get_future();
            onMain([&] { engine->stop("macStopped", [done] { done->set_value(); }); });
            EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
        }
        engine.reset();
        main->stop();
        if (mainThread.joinable()) mainThread.join();
        services = {};
        x.reset();
        xServer.reset();
        if (HasFailure())
            for (const auto& line : testing::logLines(*logger)) ADD_FAILURE() << line.dump();
    }

    // Runs `f` on the engine's main queue and waits for its result.
    template <class F>
    auto onMain(F f) -> decltype(f()) {
        using R = decltype(f());
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        main->post([promise, f]() mutable {
            if constexpr (std::is_void_v<R>) {
                f();
                promise->set_value();
            } else {
                promise->set_value(f());
            }
        });
        if (future.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "the main queue did not answer";
            std::abort();
        }
        return future.get();
    }

    // The engine streaming to a phone that has received frames of the virtual display.
    void startStreaming() {
        auto made = DisplayShareEngine::make(options, logger, services);
        ASSERT_TRUE(made.has_value());
        engine = *made;
        auto started = onMain([&] { return engine->start(); });
        ASSERT_TRUE(started.has_value()) << started.error().description();
        std::optional<std::uint16_t> port;
        ASSERT_TRUE(eventually(
            [&] { return (port = onMain([&] { return engine->listeningPort(); })).has_value(); }));
        {
            std::lock_guard lock(phoneMutex);
            simulator = PhoneSimulator::make(
                phone, {phoneQueue, platform::systemConnectionFactory(), "127.0.0.1", *port});
        }
        simulator->connect();
        ASSERT_TRUE(simulator->waitUntil(
            [](const auto& o) { return o.controlState == platform::ConnectionState::ready; }));
        simulator->sendHello();
        ASSERT_TRUE(
            simulator->waitUntil([](const auto& o) { return o.streamConfig.has_value(); }, 30s));
        simulator->openVideo();
        ASSERT_TRUE(simulator->waitUntil(
            [](const auto& o) { return o.videoState == platform::ConnectionState::ready; }));
        simulator->sendUDPHello();
        ASSERT_TRUE(eventually([&] { return phaseKind() == PhaseKind::streaming; }));
        displayID = onMain([&] { return engine->virtualDisplayID(); }).value_or(0);
        ASSERT_NE(displayID, 0u);
        const auto pixels = onMain([&] { return x->facts(displayID); })->pixelBounds;
        testing::PatternPainter painter(xServer->displayName(), static_cast<int>(pixels.x),
                                        static_cast<int>(pixels.y), static_cast<int>(pixels.width),
                                        static_cast<int>(pixels.height), 30);
        ASSERT_TRUE(simulator->waitUntil([](const auto& o) { return !o.frames.empty(); }, 60s));
    }

    PhaseKind phaseKind() {
        return onMain([&] { return engine->phase().kind(); });
    }
    // Whether xrandr lists the virtual display of 400 x 300 points at two pixels per point.
    bool virtualDisplayListed() {
        const auto listed = testing::runXTool(xServer->displayName(), {"xrandr", "--listmonitors"});
        return listed.find(" 800/") != std::string::npos &&
               listed.find("x600/") != std::string::npos;
    }

    std::unique_ptr<platform::EmbeddedXServer> xServer;
    std::shared_ptr<platform::LinuxX11Display> x;
    testing::TemporaryDirectory folder;
    std::shared_ptr<RunLogger> logger;
    std::shared_ptr<platform::AsioMainQueue> main = std::make_shared<platform::AsioMainQueue>();
    std::thread mainThread;
    std::shared_ptr<platform::AsioSerialQueue> terminationQueue =
        platform::AsioSerialQueue::create("test.termination");
    std::shared_ptr<platform::AsioSerialQueue> phoneQueue =
        platform::AsioSerialQueue::create("test.phone");
    DisplayShareEngine::Services services;
    DisplayShareEngine::Options options;
    PhoneSimulator::Identity phone;
    std::shared_ptr<DisplayShareEngine> engine;
    std::mutex phoneMutex;
    std::shared_ptr<PhoneSimulator> simulator;
    platform::DisplayID displayID = 0;
    std::atomic<bool> ending{false};
    std::thread heartbeat;
};

TEST_P(EngineRemovalX, TheVirtualDisplayRemovedByAnotherClientEndsTheSessionWithTheNotice) {
    ASSERT_NO_FATAL_FAILURE(startStreaming());
    ASSERT_TRUE(virtualDisplayListed());

    // Another program destroys the window the display is tied to.
    ::Display* other = XOpenDisplay(xServer->displayName().c_str());
    ASSERT_NE(other, nullptr);
    XDestroyWindow(other, static_cast<Window>(displayID));
    XSync(other, False);
    XCloseDisplay(other);

    ASSERT_TRUE(eventually([&] { return phaseKind() == PhaseKind::failed; }));
    const auto failure = onMain([&] -> std::optional<EngineFailure> {
        if (const auto* f = engine->phase().failure()) return *f;
        return std::nullopt;
    });
    ASSERT_TRUE(failure);
    EXPECT_TRUE(ExternalDisplayFlapDetector::isRemovalNotice(failure->kind, failure->detail))
        << failure->detail;
    const auto removed = testing::logLines(*logger, "engine_display_removed");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0]["display"], displayID);
    ASSERT_TRUE(
        eventually([&] { return testing::logLines(*logger, "engine_chain_removed").size() == 1; }));
    EXPECT_EQ(testing::logLines(*logger, "engine_chain_removed")[0]["reason"], "display_removed");
    EXPECT_FALSE(onMain([&] { return engine->virtualDisplayID(); }));

    // The phone is told why and let go.
    EXPECT_TRUE(simulator->waitUntil([](const PhoneSimulator::Observed& o) {
        if (!o.controlEnded) return false;
        for (const auto& m : o.messages)
            if (auto* d = m.payloadIf<DisconnectMessage>();
                d && d->reason == DisconnectMessage::prepareFailed)
                return true;
        return false;
    }));
    // Nothing of the display stays on the server.
    EXPECT_FALSE(virtualDisplayListed());
    EXPECT_EQ(onMain([&] { return x->onlineDisplays(); })
                  .value_or(std::vector<platform::DisplayID>{})
                  .size(),
              1u);
}

INSTANTIATE_TEST_SUITE_P(Servers, EngineRemovalX, ::testing::ValuesIn(testing::installedXKinds()),
                         testing::xKindTestName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(EngineRemovalX);

}  // namespace
}  // namespace duvela
