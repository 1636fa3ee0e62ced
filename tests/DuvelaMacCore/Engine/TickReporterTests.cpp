// The tick reporter alone: seconds of a chain's figures in, pause reasons, live values, requests to
// the engine and records out, with a recording host in place of the engine.
#include "DuvelaMacCore/Engine/TickReporter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/LogLines.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela {
namespace {

using testing::logLines;

class RecordingHost final : public TickReporter::Host {
  public:
    using Date = TickReporter::Date;

    Date now() const override { return date; }
    const PauseReasons::Set& pausedReasons() const override { return paused; }
    void setPausedReason(bool on, std::string_view reason) override {
        if (on)
            paused.insert(std::string(reason));
        else
            paused.erase(std::string(reason));
    }
    bool receiverConnected() const override { return connected; }
    bool userPaused() const override { return false; }
    std::int64_t outputFps() const override { return 60; }
    void sendKeepalive() override { ++keepalives; }
    void requestKeyframe() override { ++keyframes; }
    void sendSessionSettings() override { ++settingsSent; }
    void busyHoldChanged() override { ++holdChanges; }
    void modeRead() override {}
    void logScreenInfo() override {}
    void refreshMeasured(double hz) override { measured.push_back(hz); }
    SecondRecords::MachineFigures machineFigures() override { return {}; }

    Date date = Date(std::chrono::seconds(1'800'000'000));
    PauseReasons::Set paused;
    bool connected = true;
    int keepalives = 0;
    int keyframes = 0;
    int settingsSent = 0;
    int holdChanges = 0;
    std::vector<double> measured;
};

// A second in which capture delivered `complete` complete frames and `blank` blank ones, at 60 Hz.
ChainSecond second(std::int64_t complete, std::int64_t blank = 0) {
    ChainSecond s;
    s.capture.callbacks = complete + blank;
    s.capture.emitted = complete;
    if (complete > 0) s.capture.byStatus["complete"] = complete;
    if (blank > 0) s.capture.byStatus["blank"] = blank;
    s.display.refreshRate = 60;
    s.display.modeWidth = 1920;
    s.display.modeHeight = 1080;
    s.encoderPixels = 1920 * 1080;
    return s;
}

class TickReporterTest : public ::testing::Test {
  protected:
    void report(const ChainSecond& s) { reporter.report(s, live, host); }
    std::vector<nlohmann::json> lines(std::string_view event) const {
        return logLines(*logger, event);
    }

    testing::TemporaryDirectory folder;
    std::shared_ptr<RunLogger> logger =
        *RunLogger::create(folder.path(), "ticks", false, std::nullopt);
    TickReporter reporter{logger};
    RecordingHost host;
    EngineLive live;
};

TEST_F(TickReporterTest, AFailingEncoderPausesWithKeepalivesAndItsReturnAsksForAKeyFrame) {
    auto failing = second(0);
    failing.encoderFailing = true;
    report(failing);
    EXPECT_TRUE(host.paused.contains(PauseReasons::encoderStopped));
    EXPECT_EQ(live.encoderStoppedSince, host.date);
    EXPECT_EQ(host.keepalives, 1);
    report(failing);
    EXPECT_EQ(lines("encoder_unavailable").size(), 1u);

    report(second(60));
    EXPECT_FALSE(host.paused.contains(PauseReasons::encoderStopped));
    EXPECT_FALSE(live.encoderStoppedSince.has_value());
    EXPECT_EQ(host.keyframes, 1);
    EXPECT_EQ(host.keepalives, 2);
    const auto changes = lines("encoder_unavailable");
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0]["on"], true);
    EXPECT_EQ(changes[1]["on"], false);
}

TEST_F(TickReporterTest, BlankSecondsPauseUntilAFrameIsCompleteAndAChainsEndForgetsThem) {
    struct Step {
        ChainSecond second;
        bool reconfiguring = false;
        bool chainRemovedBefore = false;
        bool pausedAfter = false;
    };
    const Step steps[] = {
        {second(0, 30), false, false, false},
        // A reconfiguration's seconds neither count nor reset the run.
        {second(0, 30), true, false, false},
        {second(0, 30), false, false, true},
        {second(0, 30), false, false, true},
        {second(1, 30), false, false, false},
        {second(0, 30), false, false, false},
        // A new chain starts the count again.
        {second(0, 30), false, true, false},
        {second(0, 30), false, false, true},
    };
    int keyframes = 0;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        if (steps[i].chainRemovedBefore) reporter.chainRemoved();
        auto s = steps[i].second;
        s.reconfiguring = steps[i].reconfiguring;
        const bool wasPaused = host.paused.contains(PauseReasons::captureBlank);
        report(s);
        const bool paused = host.paused.contains(PauseReasons::captureBlank);
        EXPECT_EQ(paused, steps[i].pausedAfter) << "second " << i;
        if (wasPaused && !paused) ++keyframes;
    }
    EXPECT_EQ(host.keyframes, keyframes);
    EXPECT_EQ(keyframes, 1);
}

TEST_F(TickReporterTest, EachSecondWritesTheRecordOfItsKindAndPublishesTheRates) {
    auto sending = second(60);
    sending.sent.sentFrames = 58;
    sending.sent.sentBytes = 1'250'000;
    sending.windowMs = 1000;
    report(sending);
    EXPECT_EQ(live.capturedPerSec, 60);
    EXPECT_EQ(live.sentPerSec, 58);
    EXPECT_DOUBLE_EQ(live.mbps, 10.0);
    EXPECT_EQ(live.mode, (LogicalSize{1920, 1080}));
    EXPECT_EQ(live.refreshHz, 60.0);
    EXPECT_EQ(host.measured, std::vector<double>{60.0});
    ASSERT_EQ(lines("send_second").size(), 1u);
    EXPECT_EQ(lines("send_second")[0]["complete"], 60);
    EXPECT_TRUE(lines("linger_second").empty());

    host.connected = false;
    host.paused.insert(std::string(PauseReasons::macUser));
    report(second(0));
    const auto lingering = lines("linger_second");
    ASSERT_EQ(lingering.size(), 1u);
    EXPECT_EQ(lingering[0]["paused"], true);
    EXPECT_EQ(lines("send_second").size(), 1u);
}

TEST_F(TickReporterTest, ASlowEncoderTurnsBusyAndHoldsTheRateOnlyWhileFramesFlow) {
    auto calm = second(60);
    calm.encoded.latenciesMs.assign(60, 5.0);
    auto slow = second(60);
    slow.encoded.latenciesMs.assign(60, 40.0);
    slow.sent.skippedBacklog = 10;

    for (int i = 0; i < 3; ++i) report(calm);
    // A paused stream's slow seconds are not the encoder's fault.
    host.paused.insert(std::string(PauseReasons::macUser));
    for (int i = 0; i < 4; ++i) report(slow);
    EXPECT_FALSE(live.encoderBusy);
    host.paused.clear();

    for (int i = 0; i < 2; ++i) report(slow);
    EXPECT_FALSE(live.encoderBusy);
    report(slow);
    EXPECT_TRUE(live.encoderBusy);
    EXPECT_TRUE(reporter.busyHolding());
    EXPECT_EQ(host.settingsSent, 1);
    EXPECT_EQ(host.holdChanges, 1);
    const auto busy = lines("encoder_busy");
    ASSERT_EQ(busy.size(), 1u);
    EXPECT_EQ(busy[0]["baseline_ms"], 5.0);

    // The chain's end forgets the verdict and the hold.
    reporter.chainRemoved();
    EXPECT_FALSE(reporter.busyHolding());
}

}  // namespace
}  // namespace duvela
