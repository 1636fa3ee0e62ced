/*
 * Takes a DisplayCapturer through start, stop, restart and reconfigure against a scripted capture
 * service, and checks outcomes, error texts, log records and the state of the streams. A test
 * scripts the service first, then calls an operation and advances virtual time until its
 * completion runs. Replies can succeed, fail or be held; a held reply is either left to run into
 * the time limit or taken and completed by the test at a chosen moment. Operations run one at a
 * time in the order they were called, so several tests queue some behind a held one and watch the
 * order of completions.
 */
#include "CaptureTestRuntime.h"
#include "DuvelaMacCore/Capture/DisplayCapturer.h"
#include "Platform/Capture/ScriptedCaptureService.h"

#include <gtest/gtest.h>

namespace duvela {
namespace {
namespace display_capturer_lifecycle_tests {

using platform::ScriptedCaptureService;
using platform::ScriptedReply;
using testing::CaptureLogRecorder;
using testing::CaptureTestRuntime;
using Outcome = DisplayCapturer::RestartOutcome;
using Method = DisplayCapturer::ReconfigureMethod;

constexpr std::uint32_t displayID = 42;

// The integer sizes drop fractions while the frame keeps them: a width of 100.25 is listed as 100,
// with 100.25 in the frame. The source rectangle is twice the point size.
platform::CaptureDisplay listedDisplay(double w = 1068, double h = 751) {
    platform::CaptureDisplay d;
    d.displayID = displayID;
    d.width = static_cast<int>(w);
    d.height = static_cast<int>(h);
    d.frame = {0, 0, w, h};
    d.source = {0, 0, static_cast<int>(w * 2), static_cast<int>(h * 2)};
    return d;
}

// The capturer is built but not started, so a test can still change displays, permission and
// stream replies. The runtime and the log are declared first because the capturer's callbacks
// point into them and must not outlive them.
struct Fixture {
    CaptureTestRuntime rt;
    CaptureLogRecorder log;
    std::shared_ptr<ScriptedCaptureService> service = std::make_shared<ScriptedCaptureService>();
    std::shared_ptr<platform::ScriptedCapturePermission> permission =
        std::make_shared<platform::ScriptedCapturePermission>(true);
    std::shared_ptr<DisplayCapturer> capturer;

    explicit Fixture(CaptureConfig config = CaptureConfig(displayID, 60)) {
        service->setDisplays({listedDisplay()});
        capturer = DisplayCapturer::make(config, {service, permission, rt.runtime(), log.sink()});
    }

    // Empty means that no completion came within 60 virtual seconds; otherwise the inner outcome
    // tells success from failure. The completion writes to a local by reference, so it must not
    // run after the return. The limit is well above the 10 second display search, the longest wait
    // a start meets here.
    std::optional<CaptureOutcome<void>> start() {
        std::optional<CaptureOutcome<void>> result;
        capturer->start([&](CaptureOutcome<void> o) { result = o; });
        rt.advanceUntil([&] { return result.has_value(); }, 60'000'000'000);
        return result;
    }
};

TEST(DisplayCapturerLifecycle, StartWithoutPermissionFailsSilently) {
    Fixture f;
    f.permission->granted = false;
    auto result = f.start();
    // Two conditions: the completion has run, and it carries an error.
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().description(), "画面収録の許可がない");
    EXPECT_TRUE(f.log.events.empty());
    // Permission is checked before the service is asked for anything.
    EXPECT_EQ(f.service->contentQueries(), 0);
}

TEST(DisplayCapturerLifecycle, StartLogsConfigurationAndStarts) {
    CaptureConfig config(displayID, 60);
    // Only the width is overridden, so the height still comes from the display: 50 points at scale
    // 2 give 100.
    config.pixelWidth = 640;
    config.tagPlacement = FrameTag::Placement{8, 16, 4};
    Fixture f(config);
    f.service->setDisplays({listedDisplay(100.25, 50)});
    auto result = f.start();
    ASSERT_TRUE(result && *result);
    auto cfg = f.log.named("capture_config");
    ASSERT_EQ(cfg.size(), 1u);
    // The pixel width in the info fields is 201: 100.25 points times 2 is 200.5, rounded up. The
    // configured width of 640 stands apart from it in "w".
    EXPECT_EQ(JSONValue(cfg[0].fields).jsonText(),
              R"({"color_space":null,"display":42,"fps":60,"h":100,"info_content_rect":{"h":50.0,)"
              R"("w":100.25,"x":0.0,"y":0.0},"info_pixel_h":100,"info_pixel_w":201,)"
              R"("info_point_pixel_scale":2.0,"min_interval_fps":60,"pixel_format":"420v",)"
              R"("queue_depth":8,"shows_cursor":true,"tag":{"block":4,"x":8,"y":16},"w":640})");
    EXPECT_EQ(f.log.count("capture_started"), 1);
    EXPECT_EQ(f.capturer->resolved(), (std::pair<long long, long long>{640, 100}));
    auto stream = f.service->lastStream();
    // One second divided by 60, with the fraction dropped.
    EXPECT_EQ(stream->configuration().minimumFrameIntervalNs, 16'666'666u);
    EXPECT_TRUE(stream->record().running);
}

TEST(DisplayCapturerLifecycle, ZeroIntervalRateMeansNoMinimumInterval) {
    CaptureConfig config(displayID, 60);
    config.intervalFps = 0;
    Fixture f(config);
    ASSERT_TRUE(*f.start());
    EXPECT_EQ(f.service->lastStream()->configuration().minimumFrameIntervalNs, 0u);
}

// An empty display list is not an error: the capturer keeps asking. More than ten attempts in two
// seconds means that it asks at least about every 0.2 s, and the tolerance of 0.11 s leaves room
// for the wait until the next query.
TEST(DisplayCapturerLifecycle, DisplayListedLateIsFoundOnALaterQuery) {
    Fixture f;
    f.service->setDisplays({});
    bool started = false;
    f.capturer->start([&](auto o) { started = o.has_value(); });
    f.rt.advanceSeconds(2);
    f.service->setDisplays({listedDisplay()});
    f.rt.advanceUntil([&] { return started; }, 1'000'000'000);
    ASSERT_TRUE(started);
    auto found = f.log.named("sck_display_found");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_GT(*found[0].fields.at("attempts").asInt(), 10);
    EXPECT_NEAR(*found[0].fields.at("elapsed_s").asDouble(), 2.0, 0.11);
}

// Unlike a list that lacks the display, a missing reply, a failed one and one that never comes
// each end the start at once or at the time limit.
TEST(DisplayCapturerLifecycle, LookupErrorsEndTheStart) {
    struct Case {
        ScriptedCaptureService::ContentReply reply;
        std::string text;
    };
    const Case cases[] = {
        {ScriptedCaptureService::ContentReply::nothing,
         "取り込み開始に失敗: SCShareableContent が空"},
        {ScriptedCaptureService::ContentReply::error, "content query failed"},
        {ScriptedCaptureService::ContentReply::hold,
         "取り込み開始に失敗: SCShareableContent が 3.0 秒以内に完了しない"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.service->queueContentReplies({c.reply});
        auto result = f.start();
        ASSERT_TRUE(result && !*result);
        EXPECT_EQ(result->error().description(), c.text);
        EXPECT_EQ(f.service->contentQueries(), 1) << "no retry after an error";
    }
}

TEST(DisplayCapturerLifecycle, DisplayNeverListedGivesUpAfterTheBudget) {
    Fixture f;
    f.service->setDisplays({});
    const auto t0 = f.rt.nowNs();
    auto result = f.start();
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().description(),
              "SCShareableContent にディスプレイ 42 が 10.0 秒待っても現れない");
    // The budget is passed slightly, as the search gives up at a query after the 10 seconds; the
    // upper bound allows 0.2 s for that.
    EXPECT_GT(f.rt.nowNs() - t0, 10'000'000'000u);
    EXPECT_LT(f.rt.nowNs() - t0, 10'200'000'000u);
}

TEST(DisplayCapturerLifecycle, StartThatNeverCompletesTimesOutAndALateStartIsStopped) {
    Fixture f;
    f.service->configureStream = [](platform::ScriptedCaptureStream& s) {
        s.startReply = ScriptedReply::hold;
    };
    std::optional<CaptureOutcome<void>> result;
    f.capturer->start([&](CaptureOutcome<void> o) { result = o; });
    // The scripted lookup takes no virtual time, so the 5 second limit counts from the call to
    // start. The two steps stop one nanosecond short of it and then land on it.
    f.rt.advance(4'999'999'999);
    EXPECT_FALSE(result);
    f.rt.advance(1);
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().description(),
              "取り込み開始に失敗: startCapture が 5.0 秒以内に完了しない");
    auto stream = f.service->lastStream();
    EXPECT_EQ(stream->record().outputsRemoved, 1);
    // The stream reports its start long after the caller gave up: it must not keep running.
    auto late = stream->takeHeldStart();
    ASSERT_TRUE(late);
    // An empty argument reports success, so the scripted stream is now running although its start
    // was given up.
    late({});
    f.rt.runUntilIdle();
    EXPECT_FALSE(stream->record().running);
    // One stop would not do: asked for before the late start reports, it would leave the stream
    // running afterwards.
    EXPECT_EQ(stream->record().stops, 2);
    EXPECT_EQ(f.log.count("capture_started"), 0);
    // Its frames are no longer accepted either.
    int frames = 0;
    f.capturer->setOnCompleteFrame([&](auto&&...) { ++frames; });
    stream->deliver({});
    f.rt.runUntilIdle();
    EXPECT_EQ(frames, 0);
}

TEST(DisplayCapturerLifecycle, AddOutputOrStartFailureLeavesNoStream) {
    for (bool failAdd : {true, false}) {
        Fixture f;
        // The flag is captured by value because the service keeps the function beyond this
        // statement. Adding the output comes before starting, so with the flag set the failure
        // comes from there, though the start would fail too.
        f.service->configureStream = [failAdd](platform::ScriptedCaptureStream& s) {
            s.failAddOutput = failAdd;
            s.startReply = ScriptedReply::fail;
        };
        auto result = f.start();
        ASSERT_TRUE(result && !*result);
        EXPECT_EQ(result->error().description(), "取り込み開始に失敗: scripted failure");
        // Nothing to stop afterwards.
        bool stopped = false;
        f.capturer->stopStream([&] { stopped = true; });
        f.rt.runUntilIdle();
        EXPECT_TRUE(stopped);
        // No record, because the failed start left no stream behind for the stop to act on.
        EXPECT_EQ(f.log.count("capture_stopped"), 0);
    }
}

// A second start does not reuse the stream. The old one gets exactly one stop, and a new one is
// created.
TEST(DisplayCapturerLifecycle, StartOnARunningCapturerStopsTheOldStreamFirst) {
    Fixture f;
    ASSERT_TRUE(*f.start());
    auto first = f.service->lastStream();
    ASSERT_TRUE(*f.start());
    EXPECT_EQ(f.service->streams().size(), 2u);
    EXPECT_FALSE(first->record().running);
    EXPECT_EQ(first->record().stops, 1);
    EXPECT_TRUE(f.service->lastStream()->record().running);
    EXPECT_EQ(f.log.count("capture_stopped"), 1);
}

TEST(DisplayCapturerLifecycle, StopStreamOnANeverStartedCapturerReturnsAtOnce) {
    Fixture f;
    bool done = false;
    const auto t0 = f.rt.nowNs();
    f.capturer->stopStream([&] { done = true; });
    f.rt.runUntilIdle();
    EXPECT_TRUE(done);
    // No virtual time has passed, so the completion did not wait for a timer.
    EXPECT_EQ(f.rt.nowNs(), t0);
    EXPECT_TRUE(f.log.events.empty());
}

TEST(DisplayCapturerLifecycle, StopThatTimesOutIsLoggedAndForgotten) {
    Fixture f;
    f.service->configureStream = [](platform::ScriptedCaptureStream& s) {
        s.stopReply = ScriptedReply::hold;
    };
    ASSERT_TRUE(*f.start());
    bool done = false;
    f.capturer->stop([&] { done = true; });
    // Exactly the limit for a stop. The owner gets its completion even though the service never
    // answered.
    f.rt.advanceSeconds(3);
    ASSERT_TRUE(done);
    auto errors = f.log.named("capture_stop_error");
    ASSERT_EQ(errors.size(), 1u);
    // The text has the same prefix as a failed start; the name of the call after it tells them
    // apart.
    EXPECT_EQ(*errors[0].fields.at("error").asString(),
              "取り込み開始に失敗: stopCapture が 3.0 秒以内に完了しない");
    // The output is removed even when the stop gets no answer.
    EXPECT_EQ(f.service->lastStream()->record().outputsRemoved, 1);
}

// The start is held, so the stop and the restart queue behind it. Releasing it lets the stop run
// at once and the restart begin, whose own start is then held in turn.
TEST(DisplayCapturerLifecycle, OperationsWaitForTheGate) {
    Fixture f;
    f.service->configureStream = [](platform::ScriptedCaptureStream& s) {
        s.startReply = ScriptedReply::hold;
    };
    std::vector<std::string> order;
    f.capturer->start([&](auto) { order.push_back("start"); });
    f.capturer->stopStream([&] { order.push_back("stop"); });
    f.capturer->restart([&](Outcome) { order.push_back("restart"); });
    // Stays below the 5 second start limit, so the start is still waiting and has not failed.
    f.rt.advanceSeconds(1);
    EXPECT_TRUE(order.empty());
    // The next operation starts as soon as the last completes: no time passes, no timer runs.
    auto held = f.service->lastStream()->takeHeldStart();
    held({});
    const auto t0 = f.rt.nowNs();
    f.rt.runUntilIdle();
    EXPECT_EQ(order, (std::vector<std::string>{"start", "stop"}));
    EXPECT_EQ(f.rt.nowNs(), t0);
    // The restart's own start is held in turn; nothing queued behind it overtakes it.
    f.capturer->stopStream([&] { order.push_back("stop again"); });
    f.rt.advanceSeconds(1);
    EXPECT_EQ(order.size(), 2u);
    // The restart created another stream, so the held start must be taken from the newest one.
    f.service->lastStream()->takeHeldStart()({});
    f.rt.runUntilIdle();
    EXPECT_EQ(order, (std::vector<std::string>{"start", "stop", "restart", "stop again"}));
    // A failed operation frees the gate too.
    f.permission->granted = false;
    f.capturer->start([&](auto) { order.push_back("failed start"); });
    f.capturer->stopStream([&] { order.push_back("stop once more"); });
    f.rt.runUntilIdle();
    EXPECT_EQ(order.size(), 6u);
    // Only the one second advanced since t0 has passed: handing the gate on costs no time, even
    // after a failure.
    EXPECT_EQ(f.rt.nowNs(), t0 + 1'000'000'000);
}

// The first stop gives up its turn at 3 seconds, and the start then takes the gate. If the late
// answer to that stop released the gate again, the second stop would run while the start is still
// in progress.
TEST(DisplayCapturerLifecycle, ALateCompletionOfAnOperationTheGateMovedPastChangesNothing) {
    Fixture f;
    ASSERT_TRUE(*f.start());
    auto first = f.service->lastStream();
    // Set on the stream itself, because it already exists and configureStream is for those created
    // later.
    first->stopReply = ScriptedReply::hold;
    std::vector<std::string> order;
    f.capturer->stopStream([&] { order.push_back("stop"); });
    f.rt.advanceSeconds(3);
    ASSERT_EQ(order, std::vector<std::string>{"stop"});
    // The next start is held by the service; a stop waits behind it.
    f.service->configureStream = [](platform::ScriptedCaptureStream& s) {
        s.startReply = ScriptedReply::hold;
    };
    f.capturer->start([&](auto) { order.push_back("start"); });
    f.capturer->stopStream([&] { order.push_back("second stop"); });
    f.rt.advanceSeconds(1);
    // The stop that timed out completes now, long after its turn.
    first->takeHeldStop()({});
    f.rt.runUntilIdle();
    EXPECT_EQ(order, std::vector<std::string>{"stop"}) << "the start still has the gate";
    f.service->lastStream()->takeHeldStart()({});
    f.rt.runUntilIdle();
    EXPECT_EQ(order, (std::vector<std::string>{"stop", "start", "second stop"}));
}

// stop() is final for the owner, so later reconfigure and restart calls are skipped. stopStream()
// is not: a restart queued after it does start a new stream.
TEST(DisplayCapturerLifecycle, ReconfigureAfterStopIsSkipped) {
    Fixture f;
    ASSERT_TRUE(*f.start());
    f.capturer->stop([] {});
    f.rt.runUntilIdle();
    std::optional<DisplayCapturer::ReconfigureResult> result;
    f.capturer->reconfigure(Method::updateConfig, 3.0, [&](auto r) { result = r; });
    f.rt.runUntilIdle();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->ok);
    // Skipped before any work, so no time is reported.
    EXPECT_EQ(result->ms, 0);
    EXPECT_EQ(result->error, "持ち主が止めた");
    EXPECT_EQ(f.log.count("capture_reconfigure_skipped"), 1);
    std::optional<Outcome> restart;
    f.capturer->restart([&](Outcome o) { restart = o; });
    f.rt.runUntilIdle();
    EXPECT_EQ(restart, Outcome::skipped);
}

TEST(DisplayCapturerLifecycle, ReconfigureUpdatesTheRunningStream) {
    Fixture f;
    ASSERT_TRUE(*f.start());
    // The display is turned on its side. At scale 2, 751x1068 points become 1502x2136 pixels.
    f.service->setDisplays({listedDisplay(751, 1068)});
    std::optional<DisplayCapturer::ReconfigureResult> result;
    f.capturer->reconfigure(Method::updateFilter, 3.0, [&](auto r) { result = r; });
    f.rt.runUntilIdle();
    ASSERT_TRUE(result && result->ok);
    EXPECT_EQ(result->width, 1502);
    EXPECT_EQ(result->height, 2136);
    auto stream = f.service->lastStream();
    EXPECT_EQ(stream->record().filterUpdates, 1);
    EXPECT_EQ(stream->configuration().width, 1502);
    EXPECT_EQ(stream->display().width, 751);
    EXPECT_EQ(f.log.count("capture_reconfigured"), 1);
    // The change went to the running stream, without a restart.
    EXPECT_EQ(f.service->streams().size(), 1u);
}

// The update is given up after 3 seconds and a restart takes its place. The caller sees plain
// success with no error; the reason is found only in the log.
TEST(DisplayCapturerLifecycle, ReconfigureWhoseUpdateTimesOutRestarts) {
    Fixture f;
    f.service->configureStream = [](platform::ScriptedCaptureStream& s) {
        s.updateReply = ScriptedReply::hold;
    };
    ASSERT_TRUE(*f.start());
    std::optional<DisplayCapturer::ReconfigureResult> result;
    f.capturer->reconfigure(Method::updateConfig, 3.0, [&](auto r) { result = r; });
    f.rt.advanceUntil([&] { return result.has_value(); }, 10'000'000'000);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok);
    EXPECT_FALSE(result->error);
    auto reasons = f.log.named("capture_restart_after_reconfigure");
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(*reasons[0].fields.at("reason").asString(),
              "取り込み開始に失敗: updateConfiguration が 3.0 秒以内に完了しない");
    EXPECT_EQ(f.service->streams().size(), 2u);
}

TEST(DisplayCapturerLifecycle, StopReportsOnlyFromTheCurrentStreamAndDuringReconfigureRestart) {
    Fixture f;
    std::vector<bool> reports;
    f.capturer->setOnStreamError(
        [&](auto&, bool reconfiguring) { reports.push_back(reconfiguring); });
    ASSERT_TRUE(*f.start());
    auto first = f.service->lastStream();
    std::optional<Outcome> outcome;
    f.capturer->restart([&](Outcome o) { outcome = o; });
    f.rt.runUntilIdle();
    ASSERT_EQ(outcome, Outcome::ok);
    // This stream was replaced by the restart, so its report must reach neither the owner nor the
    // log.
    first->reportStop({"old", 1, "gone"});
    f.rt.runUntilIdle();
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(f.log.count("capture_did_stop_with_error"), 0);

    // A stop reported while a reconfigure waits for its update.
    auto current = f.service->lastStream();
    current->updateReply = ScriptedReply::hold;
    std::optional<DisplayCapturer::ReconfigureResult> result;
    f.capturer->reconfigure(Method::updateConfig, 3.0, [&](auto r) { result = r; });
    f.rt.runUntilIdle();
    // The owner is told at once, with the flag set to show that a reconfigure is under way and may
    // yet bring capture back.
    current->reportStop({"SCStreamErrorDomain", -3815, "停止"});
    f.rt.runUntilIdle();
    EXPECT_EQ(reports, std::vector<bool>{true});
    EXPECT_EQ(f.log.echoes.back(),
              "⚠️ 取り込みが止まりました: SCStreamErrorDomain -3815 停止");
    // The update itself succeeds, but the stream it changed has already stopped, so the capturer
    // still has to restart.
    current->takeHeldUpdate()({});
    f.rt.runUntilIdle();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok);
    auto reasons = f.log.named("capture_restart_after_reconfigure");
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(*reasons[0].fields.at("reason").asString(), "stopped_during_reconfigure");
    // One stream from the start, one from the restart and one from the reconfigure that fell back
    // to a restart.
    EXPECT_EQ(f.service->streams().size(), 3u);
}

TEST(DisplayCapturerLifecycle, RestartFailureIsReported) {
    Fixture f;
    ASSERT_TRUE(*f.start());
    f.service->setDisplays({});
    std::optional<Outcome> outcome;
    f.capturer->restart([&](Outcome o) { outcome = o; });
    // The restart searches for the display for about 10 seconds before it fails, so the limit
    // leaves ample room.
    f.rt.advanceUntil([&] { return outcome.has_value(); }, 20'000'000'000);
    EXPECT_EQ(outcome, Outcome::failed);
    EXPECT_EQ(f.log.count("capture_restart_failed"), 1);
    // The flag must be cleared on failure too, or the capturer would look busy for good.
    EXPECT_FALSE(f.capturer->restarting());
}

}  // namespace display_capturer_lifecycle_tests
}  // namespace
}  // namespace duvela
