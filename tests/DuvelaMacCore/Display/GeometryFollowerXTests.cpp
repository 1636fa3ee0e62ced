// The geometry follower on a real virtual display under an embedded X server: the phone's geometry
// reports switch the display's mode, never closer together than the spacing allows, and the
// capture (a scripted stream over the display's listed size) follows each new size. The follower's
// queue and the capture queues run in virtual time.

#include "DuvelaMacCore/Display/CGVirtualDisplayProvider.h"
#include "DuvelaMacCore/Display/GeometryFollower.h"
#include "Platform/Capture/ScriptedCaptureService.h"
#include "Platform/Display/LinuxX11Display.h"
#include "Platform/Runtime/AsioSerialQueue.h"
#include "Platform/Runtime/ManualQueue.h"
#include "tests/DuvelaMacCore/Display/LoggedXDisplayTest.h"
#include "tests/DuvelaMacCore/Display/SessionSteps.h"
#include "tests/support/LogLines.h"
#include "tests/support/XServerFixture.h"

#include <gtest/gtest.h>

namespace duvela {
namespace {
namespace geometry_follower_x_tests {

constexpr std::uint64_t second = 1'000'000'000;

using duvela::testing::logLines;

// Lists the session's display at its current size, as the screen-capture service would.
class DisplayListingCaptureService final : public platform::CaptureService {
  public:
    // The ID comes from a function, so it is read at each query instead of being fixed when the
    // service is made.
    DisplayListingCaptureService(std::shared_ptr<platform::DisplaySystem> displays,
                                 std::function<std::uint32_t()> id)
        : displays_(std::move(displays)), id_(std::move(id)) {}
    void shareableContent(platform::ShareableContentCompletion completion) override {
        // Probed on each query: after a mode switch the next query lists the new size, which the
        // capturer needs in order to follow it.
        auto info = DisplayProbe::info(*displays_, id_());
        platform::CaptureDisplay d;
        d.displayID = info.id;
        d.width = static_cast<int>(info.modeWidth);
        d.height = static_cast<int>(info.modeHeight);
        d.frame = info.bounds;
        // Pixels per point, for example 2136 / 1068 = 2. When the mode width is 0 the scale is 1,
        // which avoids a division by zero.
        scale_ = info.modeWidth > 0 ? double(info.pixelWidth) / double(info.modeWidth) : 1;
        // The scale and the list have to be set before the query is passed on, or the inner
        // service would answer with those of the previous query.
        inner_.setPointPixelScale(scale_);
        inner_.setDisplays({d});
        inner_.shareableContent(std::move(completion));
    }
    platform::CaptureContentInfo contentInfo(const platform::CaptureDisplay& d) override {
        return inner_.contentInfo(d);
    }
    std::shared_ptr<platform::CaptureStream> makeStream(
        const platform::CaptureDisplay& d, const platform::StreamConfiguration& c,
        std::weak_ptr<platform::CaptureStreamOutput> delegate) override {
        return inner_.makeStream(d, c, std::move(delegate));
    }
    platform::ScriptedCaptureService inner_;

  private:
    std::shared_ptr<platform::DisplaySystem> displays_;
    std::function<std::uint32_t()> id_;
    double scale_ = 1;
};

// Appends the name of each call to one list, so the order across the methods can be compared.
struct RecordingPipeline final : GeometryFollower::Pipeline {
    std::vector<std::string> calls;
    void pause() override { calls.push_back("pause"); }
    void resume() override { calls.push_back("resume"); }
    void requestKeyframe() override { calls.push_back("keyframe"); }
    void resendAfterModeSwitch(double) override { calls.push_back("resendAfterModeSwitch"); }
    void resendLastFrame(double) override { calls.push_back("resendLastFrame"); }
};

// The usable size is in phone pixels; the fields not set here keep their defaults.
DisplayGeometryMessage geometry(std::uint32_t revision, std::int64_t w, std::int64_t h) {
    DisplayGeometryMessage m;
    m.revision = revision;
    m.usableWidthPx = w;
    m.usableHeightPx = h;
    return m;
}

class GeometryFollowerX : public duvela::testing::LoggedXDisplayTest {
  protected:
    void SetUp() override {
        LoggedXDisplayTest::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function alone, so it has to
        // be checked here too. Otherwise the code below would go on without the X display it
        // needs.
        if (IsSkipped() || HasFatalFailure()) return;
        clock = std::make_shared<platform::ManualClock>();
        main = std::make_shared<platform::ManualMainQueue>(clock);
        captureQueue = std::make_shared<platform::ManualQueue>(clock, "duvela.capture");
        globalQueue = std::make_shared<platform::ManualQueue>(clock, "global");
        auto config = VirtualDisplayConfig::preset({1068, 751}, DisplayOrientation::landscape, 2,
                                                   60, ModeUnits::points, 220);
        // The main size turned on its side, offered beside it from the start.
        config.extraModes = {{751, 1068}};
        // The termination queue is a real one and is not given the manual clock.
        auto provider = std::make_shared<CGVirtualDisplayProvider>(
            x->runtime(), platform::AsioSerialQueue::create("test.termination"));
        session = std::make_shared<VirtualDisplaySession>(logger, config, x, provider, main);
        auto created = duvela::testing::createDisplay(*session, *main);
        ASSERT_TRUE(created) << created.error().description();

        // The lambda holds the session, so the session cannot be destroyed until the service is
        // gone. TearDown resets them in that order.
        service = std::make_shared<DisplayListingCaptureService>(
            x, [s = session] { return s->displayID(); });
        DisplayCapturer::Dependencies deps;
        deps.service = service;
        deps.permission = std::make_shared<platform::AlwaysGrantedCapturePermission>();
        deps.runtime = CaptureRuntime::on(captureQueue, globalQueue);
        // Holds a shared pointer to the logger, so the capturer can log for as long as it lives.
        deps.log.log = [l = logger](std::string_view e, LogFields f) { l->log(e, std::move(f)); };
        capturer = DisplayCapturer::make(CaptureConfig(session->displayID(), 60), deps);
        bool started = false;
        capturer->start([&](auto o) { started = o.has_value(); });
        clock->runUntilIdle();
        ASSERT_TRUE(started);

        GeometryFollower::Dependencies f;
        f.session = session;
        f.capturer = capturer;
        f.pipeline = [p = pipeline] { return p; };
        auto planners = ModePlanner::textSizePlanners(std::nullopt, std::nullopt);
        f.planner = planners.at(TextSizePreference::standard);
        f.textSizePlanners = planners;
        f.logger = logger;
        f.displays = x;
        f.main = main;
        follower = GeometryFollower::make(f);
        // Reads the capturer's resolved size inside the callback, which shows whether the capture
        // already has the new size at the moment the switch is announced.
        follower->onSwitch = [this](long long w, long long h, bool reached, double) {
            switchesAt.push_back(clock->nowNs());
            reachedSizes.push_back({w, h});
            allReached = allReached && reached;
            captureSizes.push_back(capturer->resolved());
        };
    }
    // googletest runs TearDown even when SetUp was skipped or failed, so the members may be null.
    // The follower goes first because it drives the capturer. The capturer is then stopped and the
    // clock run, so that the stop can finish while the queues still exist.
    void TearDown() override {
        if (follower) follower->cancel();
        follower.reset();
        if (capturer) capturer->stop([] {});
        if (clock) clock->runUntilIdle();
        capturer.reset();
        service.reset();
        // Pending tasks may hold the X connection: drop them before the server goes.
        captureQueue.reset();
        globalQueue.reset();
        // Uses main to run its steps, so main is dropped after it.
        if (session) duvela::testing::destroyDisplay(*session, *main, 5.0);
        main.reset();
        session.reset();
        LoggedXDisplayTest::TearDown();
    }

    std::shared_ptr<platform::ManualClock> clock;
    std::shared_ptr<platform::ManualMainQueue> main;
    std::shared_ptr<platform::ManualQueue> captureQueue;
    std::shared_ptr<platform::ManualQueue> globalQueue;
    std::shared_ptr<VirtualDisplaySession> session;
    std::shared_ptr<DisplayListingCaptureService> service;
    std::shared_ptr<DisplayCapturer> capturer;
    std::shared_ptr<RecordingPipeline> pipeline = std::make_shared<RecordingPipeline>();
    std::shared_ptr<GeometryFollower> follower;
    // This list and the two below grow together, one entry per onSwitch, so the same index means
    // the same switch.
    std::vector<std::uint64_t> switchesAt;
    std::vector<std::pair<long long, long long>> reachedSizes;
    std::vector<std::pair<long long, long long>> captureSizes;
    // Stays true when no switch happens, so it has meaning only beside a check of the number of
    // switches.
    bool allReached = true;
};

TEST_P(GeometryFollowerX, SwitchesAreSpacedAndTheCaptureFollows) {
    EXPECT_EQ(logLines(*logger, "mode_warmup").size(), 1u);
    const auto scale = session->config().scale;
    // The expected sizes come from the follower itself, so the test does not repeat the planning
    // rules. If the two were equal, the second report would need no switch and the rest of the
    // test would prove nothing.
    const LogicalSize portrait = follower->targetLogicalSize(geometry(1, 1502, 2136));
    const LogicalSize landscape = follower->targetLogicalSize(geometry(2, 2136, 1502));
    ASSERT_NE(portrait, landscape);

    follower->handleGeometry(geometry(1, 1502, 2136));
    clock->runUntilIdle();
    ASSERT_EQ(follower->switches(), 1);
    EXPECT_EQ(reachedSizes[0], (std::pair<long long, long long>{portrait.width, portrait.height}));
    // The capture size is in pixels and the reached size in points; the scale joins them.
    EXPECT_EQ(captureSizes[0],
              (std::pair<long long, long long>{portrait.width * scale, portrait.height * scale}));
    // The last call is the resend for mode switches, which tells this sequence from that of a
    // refresh change.
    EXPECT_EQ(pipeline->calls,
              (std::vector<std::string>{"pause", "resume", "keyframe", "resendAfterModeSwitch"}));

    // Out of range: logged and ignored.
    follower->handleGeometry(geometry(2, 0, 100));
    // A width of 0 and one of 16385 are both turned away, and the follower does not become busy.
    follower->handleGeometry(geometry(3, 16385, 100));
    EXPECT_EQ(logLines(*logger, "geometry_rejected").size(), 2u);
    EXPECT_FALSE(follower->busy());

    // Landscape soon after: waits for the spacing.
    clock->advance(second / 4);
    follower->handleGeometry(geometry(4, 2136, 1502));
    // Just a quarter of a second has passed since the first switch. This runs what is due without
    // reaching the deadline the follower waits for, so the count stays at 1.
    clock->runUntilIdle();
    EXPECT_EQ(follower->switches(), 1);
    // A burst of three while it waits: only the last is switched to.
    follower->handleGeometry(geometry(5, 1502, 2136));
    follower->handleGeometry(geometry(6, 2200, 1400));
    // Has the same size as revision 4, so the size alone cannot tell which report was used; the
    // revision in the log, checked below, can.
    follower->handleGeometry(geometry(7, 2136, 1502));
    // Jumps from one deadline to the next, so no fixed waiting time is assumed. The loop ends when
    // there is no deadline or the next one is more than 5 s away, and 40 rounds bound it if tasks
    // keep rescheduling themselves.
    for (int i = 0; i < 40 && (follower->busy() || clock->nextDeadline()); ++i) {
        auto next = clock->nextDeadline();
        if (!next || *next > clock->nowNs() + 5 * second) break;
        clock->advance(*next - clock->nowNs());
    }
    EXPECT_FALSE(follower->busy());
    ASSERT_EQ(follower->switches(), 2);
    EXPECT_EQ(reachedSizes[1],
              (std::pair<long long, long long>{landscape.width, landscape.height}));
    EXPECT_EQ(captureSizes[1],
              (std::pair<long long, long long>{landscape.width * scale, landscape.height * scale}));
    // Compares the times noted in onSwitch, so the spacing is measured from the end of one switch
    // to the end of the next.
    EXPECT_GE(switchesAt[1] - switchesAt[0], second);
    EXPECT_TRUE(allReached);
    auto switches = logLines(*logger, "mode_switch");
    ASSERT_EQ(switches.size(), 2u);
    EXPECT_EQ(switches[1]["revision"], 7);
    EXPECT_EQ(switches[1]["capture_update"]["ok"], true);

    // The same geometry again needs no switch.
    int unchanged = 0;
    follower->onUnchanged = [&] { ++unchanged; };
    // Two seconds go by first, so the lack of a switch is due to the unchanged size and not to the
    // spacing.
    clock->advance(2 * second);
    follower->handleGeometry(geometry(8, 2136, 1502));
    clock->runUntilIdle();
    EXPECT_EQ(unchanged, 1);
    EXPECT_EQ(follower->switches(), 2);
    EXPECT_GE(logLines(*logger, "mode_switch_windows_after").size(), 1u);
}

TEST_P(GeometryFollowerX, CancelledFollowerStartsNothing) {
    // Cancelled before the first report, so a switch counted below could come only from work
    // accepted after cancel.
    follower->cancel();
    follower->handleGeometry(geometry(1, 1502, 2136));
    follower->requestRefresh(30, std::nullopt);
    clock->runUntilIdle();
    EXPECT_EQ(follower->switches(), 0);
    EXPECT_FALSE(follower->busy());
    // The request is still logged after cancel, although no change is started.
    EXPECT_EQ(logLines(*logger, "refresh_request").size(), 1u);
}

// Runs the tests above once for each kind of X server that installedXKinds returns, with the kind
// in the test's name.
INSTANTIATE_TEST_SUITE_P(EmbeddedServers, GeometryFollowerX,
                         ::testing::ValuesIn(duvela::testing::installedXKinds()),
                         duvela::testing::xKindTestName);

}  // namespace geometry_follower_x_tests
}  // namespace
}  // namespace duvela
