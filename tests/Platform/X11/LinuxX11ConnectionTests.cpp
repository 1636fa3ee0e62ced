// The X11 layer under an embedded X server of each installed kind: a server that goes away ends
// no process, and X errors stay with the connection that caused them.

#include "Platform/Capture/LinuxCaptureError.h"
#include "Platform/Capture/LinuxCaptureService.h"
#include "Platform/Display/LinuxX11Display.h"
#include "Platform/Runtime/AsioSerialQueue.h"
#include "Platform/X11/LinuxX11Connection.h"
#include "tests/support/XServerFixture.h"

#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace duvela::platform {
namespace {

using duvela::testing::XServerTest;

class LinuxX11ConnectionTest : public XServerTest {};

// Hears a stream's first frame and how it ends.
struct StreamEnd final : CaptureStreamOutput {
    std::promise<void> sampled;
    std::promise<CaptureServiceError> ended;
    std::once_flag onceSampled, once;
    void streamDidOutputSample(CaptureStream&, const CaptureSample&) override {
        std::call_once(onceSampled, [&] { sampled.set_value(); });
    }
    void streamDidStop(CaptureStream&, const CaptureServiceError& error) override {
        std::call_once(once, [&] { ended.set_value(error); });
    }
};

TEST_P(LinuxX11ConnectionTest, AServerThatGoesAwayEndsNoProcess) {
    auto connection = LinuxX11Connection::open(server->displayName());
    ASSERT_TRUE(connection);
    auto display = LinuxX11Display::open(server->displayName());
    ASSERT_TRUE(display) << platform::LinuxX11Display::description(display.error());
    auto id = (*display)->createVirtualDisplay({.name = "gone", .terminated = {}});
    ASSERT_TRUE(id);
    ASSERT_TRUE((*display)->applyVirtualDisplaySettings(*id, false, {{640, 360, 60.0}}));
    LinuxCaptureOptions options;
    options.displayName = server->displayName();
    auto service = makeLinuxCaptureService(options);
    ASSERT_TRUE(service) << service.error().description;

    // A running stream: its event thread waits on a connection of its own.
    std::optional<CaptureDisplay> listed;
    (*service)->shareableContent([&](auto content, auto) {
        if (content && !content->displays.empty()) listed = content->displays.front();
    });
    ASSERT_TRUE(listed);
    auto queue = AsioSerialQueue::create("duvela.capture");
    auto output = std::make_shared<StreamEnd>();
    auto ended = output->ended.get_future();
    StreamConfiguration configuration;
    configuration.width = 64;
    configuration.height = 36;
    auto stream = (*service)->makeStream(*listed, configuration, output);
    ASSERT_TRUE(stream->addOutput(output, [queue](auto task) { queue->post(std::move(task)); }));
    std::promise<bool> started;
    stream->startCapture([&](auto result) { started.set_value(result.has_value()); });
    ASSERT_TRUE(started.get_future().get());
    ASSERT_EQ(output->sampled.get_future().wait_for(std::chrono::seconds(20)),
              std::future_status::ready);

    server->stop();

    // Every connection finds out on its next request and answers with nothing.
    XSync((*connection)->display(), False);
    EXPECT_TRUE((*connection)->lost());
    // Found out on this thread, still usable from another (bounded: a connection left locked
    // would block that thread for good).
    auto elsewhere = std::make_shared<std::promise<void>>();
    auto synced = elsewhere->get_future();
    std::thread([elsewhere, dpy = (*connection)->display(), keep = *connection] {
        XSync(dpy, False);
        elsewhere->set_value();
    }).detach();
    ASSERT_EQ(synced.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    LinuxX11Connection::ErrorTrap trap(**connection);
    XNoOp((*connection)->display());
    EXPECT_EQ(trap.finish(), LinuxX11Connection::ErrorTrap::connectionLost);
    EXPECT_FALSE((*display)->onlineDisplays());
    EXPECT_FALSE((*display)->facts(*id));
    (*display)->processEvents(0.01);
    std::optional<CaptureServiceError> error;
    (*service)->shareableContent([&](auto, auto e) { error = e; });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, static_cast<long long>(LinuxCaptureError::connectionLost));
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(ended.get().code, static_cast<long long>(LinuxCaptureError::connectionLost));

    // Closing after the server went is as quiet as the rest.
    std::promise<void> stopped;
    stream->stopCapture([&](auto) { stopped.set_value(); });
    stopped.get_future().get();
    stream.reset();
    queue.reset();
    service->reset();
    display->reset();
    connection->reset();
}

// A window id that no client has: requests on it fail with BadWindow.
constexpr Window noWindow = 0x1fffff;
constexpr int badWindow = 3;

TEST_P(LinuxX11ConnectionTest, AnXErrorStaysWithTheConnectionAndTheRequestsThatCausedIt) {
    auto a = LinuxX11Connection::open(server->displayName());
    auto b = LinuxX11Connection::open(server->displayName());
    ASSERT_TRUE(a && b);
    Display* da = (*a)->display();
    Display* db = (*b)->display();

    // An error on one connection while the other has a trap open.
    LinuxX11Connection::ErrorTrap onB(**b);
    XNoOp(db);
    XDestroyWindow(da, noWindow);
    XSync(da, False);
    EXPECT_EQ(onB.finish(), 0);

    // A trap sees the errors of its own requests, and not those made before it.
    XDestroyWindow(da, noWindow);
    XSync(da, False);
    LinuxX11Connection::ErrorTrap onA(**a);
    XNoOp(da);
    EXPECT_EQ(onA.finish(), 0);
    LinuxX11Connection::ErrorTrap failing(**a);
    XDestroyWindow(da, noWindow);
    EXPECT_EQ(failing.finish(), badWindow);
    EXPECT_EQ((*a)->untrappedErrors(), 2u);
    EXPECT_EQ((*b)->untrappedErrors(), 0u);
}

TEST_P(LinuxX11ConnectionTest, ErrorsOnAnotherThreadsConnectionDoNotFailDisplayRequests) {
    auto display = LinuxX11Display::open(server->displayName());
    ASSERT_TRUE(display) << platform::LinuxX11Display::description(display.error());
    auto id = (*display)->createVirtualDisplay({.name = "steady", .terminated = {}});
    ASSERT_TRUE(id);
    ASSERT_TRUE((*display)->applyVirtualDisplaySettings(*id, false, {{640, 360, 60.0}}));

    // Another thread's connection (the capture thread's, say) fails request after request, while
    // the display looks its displays up: each lookup checks each display's window under a trap.
    auto other = LinuxX11Connection::open(server->displayName());
    ASSERT_TRUE(other);
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread noisy([&] {
        Display* dpy = (*other)->display();
        for (int i = 0; i < 100000 && !done; ++i) {
            XDestroyWindow(dpy, noWindow);
            XSync(dpy, False);
            ++failures;
        }
    });
    int seen = 0;
    for (int i = 0; i < 200; ++i) seen += (*display)->facts(*id).has_value();
    done = true;
    noisy.join();
    EXPECT_GT(failures.load(), 0);
    EXPECT_EQ(seen, 200);
}

INSTANTIATE_TEST_SUITE_P(EmbeddedServers, LinuxX11ConnectionTest,
                         ::testing::ValuesIn(duvela::testing::installedXKinds()),
                         duvela::testing::xKindTestName);

}  // namespace
}  // namespace duvela::platform
