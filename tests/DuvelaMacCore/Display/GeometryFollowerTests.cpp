// The geometry follower on the scripted display service, in virtual time: a change that takes its
// time never holds the main queue; the follower goes on when the change completes.

#include "DuvelaMacCore/Display/CGVirtualDisplayProvider.h"
#include "DuvelaMacCore/Display/GeometryFollower.h"
#include "Platform/Capture/ScriptedCaptureService.h"
#include "Platform/Display/ScriptedDisplaySystem.h"
#include "Platform/Display/VirtualDisplayClasses.h"
#include "Platform/Runtime/ManualQueue.h"
#include "tests/DuvelaMacCore/Display/SessionSteps.h"
#include "tests/support/LogLines.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

namespace duvela {
namespace {
namespace geometry_follower_tests {

constexpr std::uint64_t ms = 1'000'000;

using duvela::testing::logLines;

// Keeps the names of the calls in one list and drops their arguments, so a test can compare the
// whole sequence.
struct RecordingPipeline final : GeometryFollower::Pipeline {
    std::vector<std::string> calls;
    void pause() override { calls.push_back("pause"); }
    void resume() override { calls.push_back("resume"); }
    void requestKeyframe() override { calls.push_back("keyframe"); }
    void resendAfterModeSwitch(double) override { calls.push_back("resendAfterModeSwitch"); }
    void resendLastFrame(double) override { calls.push_back("resendLastFrame"); }
};

TEST(GeometryFollower, ARefreshChangeThatTakesItsTimeLeavesTheMainQueueRunning) {
    auto clock = std::make_shared<platform::ManualClock>();
    platform::ScopedClockSource scopedClock(*clock);
    // The queues share one manual clock, so running or advancing the clock runs the tasks of all
    // of them.
    auto main = std::make_shared<platform::ManualMainQueue>(clock);
    auto captureQueue = std::make_shared<platform::ManualQueue>(clock, "duvela.capture");
    auto globalQueue = std::make_shared<platform::ManualQueue>(clock, "global");
    duvela::testing::TemporaryDirectory temp;
    auto logger = *RunLogger::create(temp.path(), "duvela-mac", false, std::nullopt);

    auto system = std::make_shared<platform::ScriptedDisplaySystem>();
    system->addHost(1, {0, 0, 1440, 900});
    auto provider = std::make_shared<CGVirtualDisplayProvider>(
        platform::makeVirtualDisplayRuntime(system),
        std::make_shared<platform::ManualQueue>(clock, "termination"));
    auto session = std::make_shared<VirtualDisplaySession>(
        logger,
        VirtualDisplayConfig::preset({1068, 751}, DisplayOrientation::landscape, 2, 60,
                                     ModeUnits::points, 220),
        system, provider, main);
    // Must come before the capture set-up, which reads the session's displayID.
    ASSERT_TRUE(duvela::testing::createDisplay(*session, *main));

    auto service = std::make_shared<platform::ScriptedCaptureService>();
    platform::CaptureDisplay listed;
    // The same ID goes into the CaptureConfig below, which ties the capturer to this entry.
    listed.displayID = session->displayID();
    listed.width = 1068;
    listed.height = 751;
    listed.frame = {1440, 0, 1068, 751};
    service->setDisplays({listed});
    service->setPointPixelScale(2);
    DisplayCapturer::Dependencies capture;
    capture.service = service;
    capture.permission = std::make_shared<platform::AlwaysGrantedCapturePermission>();
    capture.runtime = CaptureRuntime::on(captureQueue, globalQueue);
    auto capturer = DisplayCapturer::make(CaptureConfig(session->displayID(), 60), capture);
    bool started = false;
    capturer->start([&](auto o) { started = o.has_value(); });
    // The answer to start may come through the queues, so they are run before started is read.
    clock->runUntilIdle();
    ASSERT_TRUE(started);

    auto pipeline = std::make_shared<RecordingPipeline>();
    GeometryFollower::Dependencies f;
    f.session = session;
    f.capturer = capturer;
    f.pipeline = [pipeline] { return pipeline; };
    auto planners = ModePlanner::textSizePlanners(std::nullopt, std::nullopt);
    f.planner = planners.at(TextSizePreference::standard);
    f.textSizePlanners = planners;
    f.logger = logger;
    f.displays = system;
    f.main = main;
    auto follower = GeometryFollower::make(f);
    // Lets the warm-up finish and be logged here, so that it is not mixed with the change measured
    // below.
    clock->runUntilIdle();
    EXPECT_EQ(logLines(*logger, "mode_warmup").size(), 1u);

    // The display never reports its rate: the change waits for the replaced mode, then for the
    // selected one, 0.6 + 2.0 s in all.
    system->reportedRefresh = 0;
    const auto t0 = clock->nowNs();
    std::optional<std::uint64_t> changedAt, otherAt;
    std::optional<VirtualDisplaySession::RefreshChange> change;
    // Set before the request, so that the completion cannot be missed. It notes the virtual time
    // at which the change ended.
    follower->onRefreshChange = [&](const auto& c) {
        changedAt = clock->nowNs();
        change = c;
    };
    follower->requestRefresh(120, std::nullopt);
    // Posted after the request, so it can run at exactly 100 ms only if the change has given the
    // queue back. A follower that waited on the queue would hold this task until its own waiting
    // was over.
    main->postAfter(100 * ms, [&] { otherAt = clock->nowNs(); });
    // Well past the 2.6 s of waiting, so the change has ended when this returns.
    clock->advance(5'000 * ms);

    ASSERT_TRUE(otherAt && changedAt);
    EXPECT_EQ(*otherAt - t0, 100 * ms) << "the main queue ran on during the change";
    EXPECT_GE(*changedAt - t0, 2'600 * ms);
    // The change counts as failed because the new rate was never reported, and usedSelect shows
    // that selecting a mode was tried as well.
    EXPECT_FALSE(change->ok);
    EXPECT_TRUE(change->usedSelect);
    // The pipeline is resumed even though the change failed; otherwise it would stay paused. A
    // refresh change ends with resendLastFrame, not with the resend meant for mode switches.
    EXPECT_EQ(pipeline->calls,
              (std::vector<std::string>{"pause", "resume", "keyframe", "resendLastFrame"}));
    EXPECT_FALSE(follower->busy());
    // The follower is cancelled before the capturer it uses is stopped, and the clock then runs
    // what these calls left queued.
    follower->cancel();
    capturer->stop([] {});
    clock->runUntilIdle();
}

}  // namespace geometry_follower_tests
}  // namespace
}  // namespace duvela
