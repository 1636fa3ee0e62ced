// The capturer on the X11 backend under an embedded X server: a virtual display made by the display
// layer, a helper client painting frame tags on it, and the real queues of the program.

#include "DuvelaMacCore/Capture/DisplayCapturer.h"
#include "Platform/Capture/LinuxCaptureService.h"
#include "Platform/Capture/LinuxPointerTracker.h"
#include "Platform/Capture/PixelConversion.h"
#include "Platform/Capture/PngWriter.h"
#include "Platform/Display/LinuxX11Display.h"
#include "Platform/Runtime/AsioSerialQueue.h"
#include "PointerStage.h"
#include "TagPainter.h"
#include "tests/support/XServerFixture.h"

#include <X11/Xlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>

namespace duvela {
namespace {

using testing::PointerStage;
using testing::TagPainter;
using testing::XDisplayTest;

struct LoggedEvents {
    std::mutex mutex;
    std::vector<std::pair<std::string, LogFields>> events;
    int count(const std::string& name) {
        std::lock_guard lock(mutex);
        int n = 0;
        for (auto& e : events) n += e.first == name;
        return n;
    }
};

// The capture backend, which finds the display by the display layer's own map.
std::shared_ptr<platform::CaptureService> captureService(
    const std::string& displayName, platform::LinuxCaptureOptions options = {}) {
    options.displayName = displayName;
    auto service = platform::makeLinuxCaptureService(options);
    EXPECT_TRUE(service) << service.error().description;
    return service ? *service : nullptr;
}

class LinuxCaptureTest : public XDisplayTest {
  protected:
    void SetUp() override {
        XDisplayTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        testing::addSmallVirtualDisplay(*x, "Duvela capture test", facts);
        if (HasFatalFailure()) return;
        captureQueue = platform::AsioSerialQueue::create("duvela.capture");
        globalQueue = platform::AsioSerialQueue::create("global");
    }

    // Every X client of the test is gone before its server stops: a grab still running on the
    // capture queue may hold the last reference to a capturer (and its connections), so both
    // queues are drained before they are released here, on the test's thread.
    void TearDown() override {
        for (const auto& queue : {captureQueue, globalQueue}) {
            if (!queue) continue;
            std::promise<void> drained;
            queue->post([&] { drained.set_value(); });
            drained.get_future().wait();
        }
        captureQueue.reset();
        globalQueue.reset();
        XDisplayTest::TearDown();
    }

    std::shared_ptr<DisplayCapturer> makeCapturer(
        CaptureConfig config, std::shared_ptr<platform::CaptureService> service) {
        DisplayCapturer::Dependencies deps;
        deps.service = std::move(service);
        deps.permission = std::make_shared<platform::AlwaysGrantedCapturePermission>();
        deps.runtime = CaptureRuntime::on(captureQueue, globalQueue);
        deps.log.log = [this](std::string_view event, LogFields fields) {
            if (onLog) onLog(event, fields);
            std::lock_guard lock(log.mutex);
            log.events.emplace_back(std::string(event), std::move(fields));
        };
        return DisplayCapturer::make(std::move(config), std::move(deps));
    }

    static CaptureOutcome<void> startAndWait(DisplayCapturer& capturer) {
        auto promise = std::make_shared<std::promise<CaptureOutcome<void>>>();
        auto future = promise->get_future();
        capturer.start([promise](CaptureOutcome<void> o) { promise->set_value(std::move(o)); });
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            return std::unexpected(CaptureFailure(CaptureError::startFailed("test gave up")));
        return future.get();
    }

    static void stopAndWait(DisplayCapturer& capturer) {
        auto promise = std::make_shared<std::promise<void>>();
        auto future = promise->get_future();
        capturer.stop([promise] { promise->set_value(); });
        EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }

    platform::DisplayFacts facts;
    std::shared_ptr<platform::AsioSerialQueue> captureQueue;
    std::shared_ptr<platform::AsioSerialQueue> globalQueue;
    LoggedEvents log;
    // Runs on the thread that logs, before the record is kept.
    std::function<void(std::string_view, const LogFields&)> onLog;
};

TEST_P(LinuxCaptureTest, PacedTaggedFramesAtHalfThePaintedRate) {
    const FrameTag::Placement placement{16, 16, 8};
    const auto png = std::filesystem::temp_directory_path() /
                     ("duvela-capture-x11-" + std::to_string(::getpid()) + ".png");
    std::filesystem::remove(png);
    CaptureConfig config(facts.id, 60);
    config.maxOutputFps = 30;
    config.tagPlacement = placement;
    config.pngAfterSeconds = 1.0;
    config.pngURL = png.string();
    config.logEachFrame = false;
    auto capturer = makeCapturer(config, captureService(server->displayName()));

    struct Seen {
        std::mutex mutex;
        std::vector<std::uint64_t> callbackNs;
        std::vector<std::uint64_t> displayNs;
        bool pngDue = false;
        std::optional<std::uint16_t> pngTag;
        bool pngTagRead = false;
        std::condition_variable changed;
    } seen;
    // The snapshot is written just before its frame reaches the owner, on the same queue.
    onLog = [&](std::string_view event, const LogFields&) {
        if (event != "png_saved") return;
        std::lock_guard lock(seen.mutex);
        seen.pngDue = true;
    };
    const auto pixels = facts.pixelBounds;
    capturer->setOnCompleteFrame([&](const platform::PixelBufferRef& buffer, auto&,
                                     std::optional<std::uint64_t> displayNs, std::uint64_t cb) {
        std::lock_guard lock(seen.mutex);
        seen.callbackNs.push_back(cb);
        if (displayNs) seen.displayNs.push_back(*displayNs);
        if (seen.pngDue && !seen.pngTagRead) {
            const auto& p = buffer->plane(0);
            FrameTag::PlaneView view{{p.data, p.bytesPerRow * static_cast<std::size_t>(p.height)},
                                     p.bytesPerRow,
                                     p.width,
                                     p.height,
                                     1};
            seen.pngTag = FrameTag::read(view, placement);
            seen.pngTagRead = true;
        }
        seen.changed.notify_all();
    });

    TagPainter painter(server->displayName(), static_cast<int>(pixels.x),
                       static_cast<int>(pixels.y), static_cast<int>(pixels.width),
                       static_cast<int>(pixels.height), placement, 60);
    auto started = startAndWait(*capturer);
    ASSERT_TRUE(started) << started.error().description();
    EXPECT_EQ(capturer->resolved(), (std::pair<long long, long long>{640, 360}));

    // About three seconds of frames at the paced rate, and the snapshot; a loaded machine takes
    // longer to deliver them, so the wait is for the frames, bounded only against a hang.
    constexpr std::size_t wantedFrames = 90;
    const std::uint16_t paintedAtStart = painter.painted();
    const auto startedAt = std::chrono::steady_clock::now();
    {
        std::unique_lock lock(seen.mutex);
        ASSERT_TRUE(seen.changed.wait_for(
            lock, std::chrono::seconds(120),
            [&] { return seen.callbackNs.size() >= wantedFrames && seen.pngTagRead; }))
            << seen.callbackNs.size() << " frames";
    }
    // The window is taken after the stop, so that no frame falls outside it.
    stopAndWait(*capturer);
    CaptureWindow total = capturer->takeWindow();
    EXPECT_FALSE(painter.failed());
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
    const double paintedDuring = double(std::uint16_t(painter.painted() - paintedAtStart));
    const double paintedPerSecond = paintedDuring / elapsed;
    const double emittedPerSecond = double(total.emitted) / elapsed;

    std::lock_guard lock(seen.mutex);
    for (std::size_t i = 1; i < seen.callbackNs.size(); ++i)
        EXPECT_LT(seen.callbackNs[i - 1], seen.callbackNs[i]) << i;
    for (std::size_t i = 1; i < seen.displayNs.size(); ++i)
        EXPECT_LT(seen.displayNs[i - 1], seen.displayNs[i]) << i;

    // At most 30 a second, mostly new tags with about one skipped between them. On a loaded
    // machine the painter and the grabs can fall behind their 60 a second: the new tags then
    // follow what was painted, and the skipped tags what was painted but not grabbed.
    EXPECT_GE(static_cast<std::size_t>(total.emitted), wantedFrames);
    EXPECT_LE(emittedPerSecond, 30 * 1.1) << elapsed << " s";
    EXPECT_GE(
        total.tagNew,
        std::min<std::int64_t>(total.emitted, static_cast<std::int64_t>(paintedDuring)) * 8 / 10);
    const double skippedPerNew =
        double(total.tagSkipped) / double(std::max<std::int64_t>(1, total.tagNew));
    const double expectedSkippedPerNew =
        paintedDuring / double(std::max<std::int64_t>(1, total.tagNew)) - 1.0;
    EXPECT_NEAR(skippedPerNew, expectedSkippedPerNew, 0.5) << paintedPerSecond << " painted/s";
    if (paintedPerSecond > 50) {
        EXPECT_GT(skippedPerNew, 0.5);
    }
    // Capturing at its full rate, it hands over every second grab.
    if (emittedPerSecond > 25 && paintedPerSecond < 65) {
        EXPECT_LT(skippedPerNew, 2.0);
    }
    EXPECT_LE(total.tagUnreadable, 2);
    // Every held frame was handed over later, superseded, or is the one still held at the end.
    const auto unaccounted = total.paced - total.emittedLater - total.superseded;
    EXPECT_GE(unaccounted, 0);
    EXPECT_LE(unaccounted, 1);
    EXPECT_EQ(static_cast<std::size_t>(total.emitted), seen.callbackNs.size());
    EXPECT_EQ(total.byStatus["complete"], total.emitted - total.emittedLater + total.paced);

    ASSERT_EQ(log.count("png_saved"), 1);
    ASSERT_TRUE(seen.pngTagRead);
    auto decoded = platform::readPNG(png.string());
    ASSERT_TRUE(decoded) << decoded.error().text;
    FrameTag::PlaneView view{decoded->rgba, static_cast<std::size_t>(decoded->width) * 4,
                             decoded->width, decoded->height, 4};
    ASSERT_TRUE(seen.pngTag);
    EXPECT_EQ(FrameTag::read(view, placement), seen.pngTag);
    std::filesystem::remove(png);
}

TEST_P(LinuxCaptureTest, ACaptureAreaThatGoesEndsTheStreamWithAnError) {
    CaptureConfig config(facts.id, 30);
    auto capturer = makeCapturer(config, captureService(server->displayName()));
    auto errors = std::make_shared<std::promise<std::string>>();
    auto reported = errors->get_future();
    auto once = std::make_shared<std::once_flag>();
    capturer->setOnStreamError([errors, once](const platform::CaptureServiceError& e, bool) {
        std::call_once(*once, [&] { errors->set_value(e.description); });
    });
    std::atomic<int> frames{0};
    capturer->setOnCompleteFrame([&](auto&&...) { ++frames; });
    ASSERT_TRUE(startAndWait(*capturer));
    x->removeVirtualDisplay(facts.id);
    // The screen shrinks on a server without spare outputs: the next grab falls outside it. A
    // server with real outputs keeps its size, and the capture simply goes on.
    if (server->kind() == testing::XKind::xvfb) {
        ASSERT_EQ(reported.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_NE(reported.get().find("取り込む領域がもうない"), std::string::npos);
        EXPECT_EQ(log.count("capture_did_stop_with_error"), 1);
    }
    stopAndWait(*capturer);
}

TEST_P(LinuxCaptureTest, AReconfiguredStreamFollowsTheDisplaysNewMode) {
    CaptureConfig config(facts.id, 60);
    auto capturer = makeCapturer(config, captureService(server->displayName()));
    std::mutex mutex;
    std::set<std::pair<int, int>> sizes;
    capturer->setOnCompleteFrame([&](const platform::PixelBufferRef& b, auto&&...) {
        std::lock_guard lock(mutex);
        sizes.insert({b->width(), b->height()});
    });
    ASSERT_TRUE(startAndWait(*capturer));
    ASSERT_TRUE(x->applyVirtualDisplaySettings(facts.id, false, {{360, 640, 60.0}}));
    auto promise = std::make_shared<std::promise<DisplayCapturer::ReconfigureResult>>();
    auto future = promise->get_future();
    capturer->reconfigure(DisplayCapturer::ReconfigureMethod::updateConfig, 3.0,
                          [promise](auto r) { promise->set_value(r); });
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto result = future.get();
    EXPECT_TRUE(result.ok) << result.error.value_or("");
    EXPECT_EQ(result.width, 360);
    EXPECT_EQ(result.height, 640);
    // Draw something so that a frame of the new size is grabbed.
    {
        TagPainter painter(server->displayName(), static_cast<int>(facts.pixelBounds.x),
                           static_cast<int>(facts.pixelBounds.y), 360, 640,
                           FrameTag::Placement{8, 8, 4}, 30);
        for (int i = 0; i < 100; ++i) {
            {
                std::lock_guard lock(mutex);
                if (sizes.count({360, 640})) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    stopAndWait(*capturer);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(sizes.count({360, 640}));
    EXPECT_EQ(log.count("capture_stop_error"), 0);
    EXPECT_EQ(log.count("capture_did_stop_with_error"), 0);
}

// The frames a capturer hands over, as 0xRRGGBB pixels, for tests that wait for a frame that shows
// something.
class FrameWatch {
  public:
    using Pixels = std::vector<std::uint32_t>;

    void take(const platform::PixelBufferRef& buffer) {
        auto rgba = platform::rgbaPixels(*buffer);
        Pixels pixels(rgba.size() / 4);
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = std::uint32_t{rgba[i * 4]} << 16 | std::uint32_t{rgba[i * 4 + 1]} << 8 |
                        rgba[i * 4 + 2];
        std::lock_guard lock(mutex_);
        width_ = buffer->width();
        latest_ = std::move(pixels);
        ++frames_;
        changed_.notify_all();
    }

    std::uint64_t frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }

    // Waits (at most 10 s) until the latest frame, among those after the first `after`, is one for
    // which `wanted` holds. Returns whether one came; `last` is the last frame seen.
    template <class Wanted>
    bool waitFor(Wanted wanted, Pixels& last, std::uint64_t after = 0) {
        std::unique_lock lock(mutex_);
        std::uint64_t seen = after;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (true) {
            if (!changed_.wait_until(lock, deadline, [&] { return frames_ != seen; })) return false;
            seen = frames_;
            last = latest_;
            if (wanted(latest_, width_)) return true;
        }
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    Pixels latest_;
    int width_ = 0;
    std::uint64_t frames_ = 0;
};

bool near(std::uint32_t a, std::uint32_t b, int tolerance) {
    for (int shift : {0, 8, 16})
        if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > tolerance) return false;
    return true;
}

// Whether `frame` shows the stage's background with the stage's cursor drawn with its hot spot at
// `hot` (frame pixels), clipped to the frame; without `hot`, the background alone.
bool showsStage(const FrameWatch::Pixels& frame, int width, std::optional<std::pair<int, int>> hot,
                int tolerance) {
    if (width <= 0) return false;
    for (std::size_t i = 0; i < frame.size(); ++i) {
        const int x = static_cast<int>(i % static_cast<std::size_t>(width));
        const int y = static_cast<int>(i / static_cast<std::size_t>(width));
        std::uint32_t expected = PointerStage::background;
        if (hot) {
            const int dx = x - (hot->first - PointerStage::hotX);
            const int dy = y - (hot->second - PointerStage::hotY);
            if (dx >= 0 && dx < PointerStage::cursorSize && dy >= 0 &&
                dy < PointerStage::cursorSize)
                expected = PointerStage::cursorColour(dy);
        }
        if (!near(frame[i], expected, tolerance)) return false;
    }
    return true;
}

TEST_P(LinuxCaptureTest, FramesShowThePointerWhereItIsClippedToTheArea) {
    const auto area = facts.pixelBounds;
    ASSERT_GE(area.x, 100) << "the display is expected to the right of the main one";
    PointerStage stage(server->displayName(), static_cast<int>(area.x), static_cast<int>(area.y),
                       static_cast<int>(area.width), static_cast<int>(area.height));
    ASSERT_TRUE(stage.ok());
    const int outsideX = static_cast<int>(area.x) - 50;
    stage.warp(outsideX, 20);

    CaptureConfig config(facts.id, 60);
    config.pixelFormat = platform::PixelFormat::bgra;
    config.logEachFrame = false;
    platform::LinuxCaptureOptions options;
    std::atomic<int> unavailable{0};
    options.onPointerUnavailable = [&](const platform::CaptureServiceError&) { ++unavailable; };
    auto capturer = makeCapturer(config, captureService(server->displayName(), options));
    FrameWatch watch;
    capturer->setOnCompleteFrame(
        [&](const platform::PixelBufferRef& b, auto&&...) { watch.take(b); });
    ASSERT_TRUE(startAndWait(*capturer));

    const int w = static_cast<int>(area.width);
    const int h = static_cast<int>(area.height);
    struct Step {
        const char* what;
        int x, y;  // the pointer in the area's pixels
        bool inside;
    };
    // Nothing but the pointer changes on the screen: every frame after the first is one the
    // pointer made.
    const Step steps[] = {
        {"outside", outsideX - static_cast<int>(area.x), 20, false},
        {"in the middle", 200, 100, true},
        {"moved a little", 203, 109, true},
        {"half off the bottom right corner", w - 2, h - 3, true},
        {"half off the top left corner", 0, 0, true},
        {"gone again", outsideX - static_cast<int>(area.x), 20, false},
    };
    FrameWatch::Pixels last;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        stage.warp(static_cast<int>(area.x) + step.x, static_cast<int>(area.y) + step.y);
        std::optional<std::pair<int, int>> hot;
        if (step.inside) hot = std::pair{step.x, step.y};
        EXPECT_TRUE(watch.waitFor(
            [&](const auto& frame, int width) { return showsStage(frame, width, hot, 0); }, last));
    }
    stopAndWait(*capturer);
    EXPECT_EQ(unavailable.load(), 0);
}

TEST_P(LinuxCaptureTest, WithoutThePointerFlagFramesLeaveThePointerOut) {
    const auto area = facts.pixelBounds;
    PointerStage stage(server->displayName(), static_cast<int>(area.x), static_cast<int>(area.y),
                       static_cast<int>(area.width), static_cast<int>(area.height));
    ASSERT_TRUE(stage.ok());
    stage.warp(static_cast<int>(area.x) + 100, static_cast<int>(area.y) + 100);

    CaptureConfig config(facts.id, 60);
    config.showsCursor = false;
    config.logEachFrame = false;
    auto capturer = makeCapturer(config, captureService(server->displayName()));
    FrameWatch watch;
    capturer->setOnCompleteFrame(
        [&](const platform::PixelBufferRef& b, auto&&...) { watch.take(b); });
    ASSERT_TRUE(startAndWait(*capturer));
    // The first frame is grabbed with the pointer over the area; 4:2:0 keeps the colours close.
    FrameWatch::Pixels last;
    EXPECT_TRUE(watch.waitFor([](auto&&...) { return true; }, last));
    stopAndWait(*capturer);
    EXPECT_TRUE(showsStage(last, static_cast<int>(area.width), std::nullopt, 24));
}

// A still screen sends only idle notices after its first frame; a full-frame request then brings
// one complete frame of the whole area, with what the screen shows.
TEST_P(LinuxCaptureTest, AFullFrameRequestOnAStillScreenBringsItsWholePicture) {
    const auto area = facts.pixelBounds;
    PointerStage stage(server->displayName(), static_cast<int>(area.x), static_cast<int>(area.y),
                       static_cast<int>(area.width), static_cast<int>(area.height));
    ASSERT_TRUE(stage.ok());
    stage.warp(static_cast<int>(area.x) - 50, 20);

    struct Notices {
        std::mutex mutex;
        std::condition_variable changed;
        int idle = 0;
        std::optional<double> lastDirtyFraction;
    } notices;
    onLog = [&](std::string_view event, const LogFields& fields) {
        if (event != "frame") return;
        const auto status = fields.find("status");
        if (status == fields.end() || !status->second.asString()) return;
        std::lock_guard lock(notices.mutex);
        if (*status->second.asString() == "idle") {
            ++notices.idle;
        } else if (*status->second.asString() == "complete") {
            const auto fraction = fields.find("dirty_frac");
            notices.lastDirtyFraction.reset();
            if (fraction != fields.end() && fraction->second.asDouble())
                notices.lastDirtyFraction = *fraction->second.asDouble();
        }
        notices.changed.notify_all();
    };

    CaptureConfig config(facts.id, 60);
    config.pixelFormat = platform::PixelFormat::bgra;
    config.showsCursor = false;
    auto capturer = makeCapturer(config, captureService(server->displayName()));
    FrameWatch watch;
    capturer->setOnCompleteFrame(
        [&](const platform::PixelBufferRef& b, auto&&...) { watch.take(b); });
    ASSERT_TRUE(startAndWait(*capturer));
    const int width = static_cast<int>(area.width);
    FrameWatch::Pixels last;
    ASSERT_TRUE(watch.waitFor(
        [&](const auto& frame, int w) { return showsStage(frame, w, std::nullopt, 0); }, last));
    {
        std::unique_lock lock(notices.mutex);
        ASSERT_TRUE(notices.changed.wait_for(lock, std::chrono::seconds(10),
                                             [&] { return notices.idle > 0; }));
    }

    const auto before = watch.frames();
    capturer->requestFullFrame();
    EXPECT_TRUE(watch.waitFor(
        [&](const auto& frame, int w) { return showsStage(frame, w, std::nullopt, 0); }, last,
        before));
    stopAndWait(*capturer);
    EXPECT_EQ(last.size(), static_cast<std::size_t>(width) * static_cast<std::size_t>(area.height));
    std::lock_guard lock(notices.mutex);
    EXPECT_EQ(notices.lastDirtyFraction, 1.0);
}

// The tracker reads the cursor image when the displayed cursor changes, and only then.
TEST_P(LinuxCaptureTest, ThePointerTrackerReadsTheImageOnlyWhenTheCursorChanges) {
    const auto area = facts.pixelBounds;
    PointerStage stage(server->displayName(), static_cast<int>(area.x), static_cast<int>(area.y),
                       static_cast<int>(area.width), static_cast<int>(area.height));
    ASSERT_TRUE(stage.ok());
    auto connection = platform::LinuxX11Connection::open(server->displayName());
    ASSERT_TRUE(connection);
    Display* dpy = (*connection)->display();
    stage.warp(static_cast<int>(area.x) + 30, static_cast<int>(area.y) + 40);
    auto opened = platform::LinuxPointerTracker::open(dpy);
    ASSERT_TRUE(opened) << opened.error().description;
    auto& tracker = **opened;
    auto moveTo = [&](int x, int y) {
        stage.warp(x, y);
        XSync(dpy, False);
        for (int i = 0; i < 1000 && XPending(dpy) > 0; ++i) {
            XEvent event;
            XNextEvent(dpy, &event);
            tracker.handle(event);
        }
        return tracker.sample(area);
    };

    auto first = tracker.sample(area);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->x, 30);
    EXPECT_EQ(first->y, 40);
    ASSERT_TRUE(first->image && first->image->isDrawable());
    const auto& image = *first->image;
    EXPECT_EQ(image.width, PointerStage::cursorSize);
    EXPECT_EQ(image.hotX, PointerStage::hotX);
    EXPECT_EQ(image.hotY, PointerStage::hotY);
    EXPECT_EQ(image.argb.front(), 0xFF000000 | PointerStage::top);
    EXPECT_EQ(image.argb.back(), 0xFF000000 | PointerStage::bottom);
    EXPECT_EQ(tracker.imageReads(), 1u);

    auto moved = moveTo(static_cast<int>(area.x) + 35, static_cast<int>(area.y) + 41);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->x, 35);
    EXPECT_EQ(moved->image, first->image);
    EXPECT_EQ(tracker.imageReads(), 1u);

    // Over the root window the server shows its own cursor; back over the stage, the stage's.
    EXPECT_FALSE(moveTo(static_cast<int>(area.x) - 100, 10));
    EXPECT_EQ(tracker.imageReads(), 2u);
    auto back = moveTo(static_cast<int>(area.x) + 30, static_cast<int>(area.y) + 40);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->image->serial, image.serial);
    EXPECT_EQ(tracker.imageReads(), 3u);
    // A pointer just off the area whose image reaches into it is still placed.
    auto edge = moveTo(static_cast<int>(area.x) - 5, static_cast<int>(area.y) + 40);
    ASSERT_TRUE(edge);
    EXPECT_EQ(edge->x, -5);
    opened->reset();
}

INSTANTIATE_TEST_SUITE_P(EmbeddedServers, LinuxCaptureTest,
                         ::testing::ValuesIn(duvela::testing::installedXKinds()),
                         duvela::testing::xKindTestName);

}  // namespace
}  // namespace duvela
