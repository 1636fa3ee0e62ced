// The phone's requests through the phone simulator in virtual time (its geometry, quality,
// placement and wake requests), the Wi-Fi check, the refresh application and the process
// activities that follow the phases.
#include <gtest/gtest.h>

#include "DuvelaProtocol/ProtocolFeature.h"
#include "tests/DuvelaMacCore/Engine/EngineRig.h"

namespace duvela {
namespace {

using testing::EngineRig;
using testing::PhoneSimulator;
using Kind = platform::ActivityKind;
using Event = platform::RecordingProcessActivities::Event;

// Each test begins with the engine streaming to one simulated phone, sends it a control message or
// calls a setter directly, and lets the rig's clock run. The outcome is then read from the
// engine's state, its log lines and the rig's fakes. Submitted frames wait in the encoder's queue
// until finishEncodes answers them, so a test that looks at what the phone received first delivers
// a frame and then finishes the encodes.
constexpr const char* activityReason = "Duvela：iPhone に画面を映しています";

class EngineRequestsTest : public EngineRig {
  protected:
    void SetUp() override {
        startEngine();
        watcher = connectPhone();
        ASSERT_TRUE(engine->phase().is(PhaseKind::streaming));
    }
    // Runs the clock until nothing is due, so the message has been handled and its immediate
    // effects have settled before the caller checks them.
    void sendAndSettle(const ControlMessage& message) {
        watcher->send(message);
        clock->runUntilIdle();
    }
    // The encoder finishes every frame it was handed, in order: a key frame where one was asked
    // for, else a frame that depends on the one before. Answers how many it finished.
    int finishEncodes() {
        int finished = 0;
        // The bound ends the loop even if each answer leads to another submission; the result is
        // then 64.
        for (; finished < 64; ++finished) {
            bool key = false;
            {
                // The lock covers only the look at the front of the queue. Its block ends before
                // the answer and the clock run, so neither happens with the mutex held.
                std::lock_guard lock(encoders->mutex);
                if (encoders->submissions.empty()) break;
                key = encoders->submissions.front().forceKeyFrame;
            }
            Bytes data(300, 0xAB);
            encoders->answer(
                0, 0,
                key ? testing::scriptedKeySample(std::move(data), {{0x40, 1}, {0x42, 1}})
                    : testing::scriptedDeltaSample(std::move(data)));
            // Lets the finished frame travel on to the phone, and lets any submission it brings
            // about enter the queue before the loop looks again.
            clock->runUntilIdle();
        }
        return finished;
    }
    // Whether each frame the phone assembled was a key frame, in order.
    std::vector<bool> framesSeen() const {
        std::vector<bool> keys;
        for (const auto& frame : watcher->observed().frames)
            keys.push_back(frame.flags.contains(PacketFlags::keyframe));
        return keys;
    }
    std::shared_ptr<PhoneSimulator> watcher;
};

TEST_F(EngineRequestsTest, AGeometrySwitchesTheDisplayModeAndSetsThePointerScale) {
    const auto chain = peek(*engine).chain();
    // Taken before the request, because only a rise above this count shows a switch caused by the
    // geometry.
    const auto before = chain->follower->switches();
    DisplayGeometryMessage geometry;
    geometry.usableWidthPx = 2556;
    geometry.usableHeightPx = 1179;
    geometry.scale = 3.0;
    geometry.textSize = TextSizePreference::large;
    sendAndSettle(ControlMessage::displayGeometry(geometry));
    // The switch may come after the message has settled, so the test waits for it within a bound.
    ASSERT_TRUE(runUntil([&] { return chain->follower->switches() > before; }, 10));
    EXPECT_EQ(engine->textSize(), TextSizePreference::large);
    EXPECT_EQ(lines("engine_text_size").back()["by"], "receiver");
    EXPECT_EQ(engine->live().textSizeModes.size(), allTextSizePreferences.size());
    advanceSeconds(2);
    ASSERT_TRUE(engine->live().mode);
    // The expected size is asked of the follower for the same geometry, so the test holds the live
    // mode to the follower's rule and not to fixed numbers.
    EXPECT_EQ(*engine->live().mode, chain->follower->targetLogicalSize(geometry));
}

// The display starts at its own size before the phone's geometry is known. The encoder of that
// size is gone before the encoder of the phone's size is made: two of them side by side are the
// stream's memory peak. The phone then gets a key frame at its size.
TEST_F(EngineRequestsTest, TheEncoderOfTheFirstSizeGoesBeforeTheOneOfThePhonesSizeIsMade) {
    const auto chain = peek(*engine).chain();
    const auto before = chain->follower->switches();
    const auto first = chain->capturer->resolved();
    ASSERT_TRUE(deliverFrame());
    // Empties the queue of frames at the first size. The count read next is then also the index of
    // the first submission made after the switch.
    finishEncodes();
    const auto encodedBefore = encodedSubmissions();
    ASSERT_GT(encodedBefore, 0u);

    DisplayGeometryMessage geometry;
    geometry.usableWidthPx = 1179;
    geometry.usableHeightPx = 2556;
    geometry.scale = 3.0;
    sendAndSettle(ControlMessage::displayGeometry(geometry));
    ASSERT_TRUE(runUntil([&] { return chain->follower->switches() > before; }, 10));
    const auto [w, h] = chain->capturer->resolved();
    // If both sizes were equal, the checks below would pass without any change of encoder.
    ASSERT_NE(std::pair(w, h), first);
    ASSERT_TRUE(deliverFrame());
    finishEncodes();
    std::lock_guard lock(encoders->mutex);
    ASSERT_GT(encoders->submitted.size(), encodedBefore);
    for (auto i = encodedBefore; i < encoders->submitted.size(); ++i) {
        EXPECT_EQ(encoders->submitted[i].image->width(), w);
        EXPECT_EQ(encoders->submitted[i].image->height(), h);
    }
    // The first picture at the new size cannot depend on one at the old size, so it has to be a
    // key frame.
    EXPECT_TRUE(encoders->submitted[encodedBefore].forceKeyFrame);
    EXPECT_EQ(encoders->sessionsMade, 2);
    // Two sessions were made over the whole test but at most one was open at a time, which shows
    // that the old one closed first.
    EXPECT_EQ(encoders->mostSessionsOpen, 1);
}

TEST_F(EngineRequestsTest, QualityFromThePhoneRebuildsTheEncoderAtItsRateAndARepeatOnlyAnswers) {
    const auto pipeline = peek(*engine).chain()->pipeline;
    const auto generation = pipeline->generation();
    SessionSettingsMessage wanted;
    wanted.quality = StreamQuality::high;
    sendAndSettle(ControlMessage::sessionSettings(wanted));
    ASSERT_EQ(count("engine_quality"), 1u);
    const auto logged = lines("engine_quality")[0];
    EXPECT_EQ(logged["quality"], "high");
    EXPECT_EQ(logged["bitrate"], 35000000);
    EXPECT_EQ(logged["by"], "receiver");
    EXPECT_EQ(peek(*engine).bitRateTarget(), 35'000'000);
    // The new encoder is looked at only after a frame has gone through the pipeline; the target
    // rate above is already set by then.
    ASSERT_TRUE(deliverFrame());
    EXPECT_GT(pipeline->generation(), generation);
    // Only a whole multiple of 1000 is required here; the exact 35,000,000 is checked on the
    // target, not on the encoder.
    EXPECT_EQ(pipeline->currentEncoder()->config().averageBitRate % 1000, 0);

    // A repeat logs no second quality change, yet the phone's message count must rise: it still
    // gets an answer.
    const auto settingsBefore = watcher->observed().messages.size();
    sendAndSettle(ControlMessage::sessionSettings(wanted));
    EXPECT_EQ(count("engine_quality"), 1u);
    EXPECT_GT(watcher->observed().messages.size(), settingsBefore);
    // The same value set with the user as the cause is no change either.
    engine->setQuality(StreamQuality::high, SettingsCause::user);
    EXPECT_EQ(count("engine_quality"), 1u);
}

TEST_F(EngineRequestsTest, AKeyFrameRequestGetsTheNextFrameOrTheStillPictureAsAKeyFrame) {
    // The phone starts from a key frame of the current picture; the frames after it depend on it.
    EXPECT_EQ(finishEncodes(), 1);
    ASSERT_TRUE(deliverFrame());
    EXPECT_EQ(finishEncodes(), 1);
    ASSERT_EQ(framesSeen(), (std::vector<bool>{true, false}));

    // The desktop moves: the next captured frame is encoded as a key frame, and no resend
    // follows while frames keep coming.
    sendAndSettle(ControlMessage::keyframeRequest("decode_error"));
    ASSERT_TRUE(deliverFrame());
    EXPECT_EQ(finishEncodes(), 1);
    // No frame arrives in this tenth of a second, so a resend would show up as a submission.
    // Finishing zero encodes rules it out.
    advanceSilently(0.1);
    EXPECT_EQ(finishEncodes(), 0);
    // This frame must be a dependent one again: a request is used up by a single key frame.
    ASSERT_TRUE(deliverFrame());
    finishEncodes();
    EXPECT_EQ(framesSeen(), (std::vector<bool>{true, false, true, false}));

    // The desktop stands still: the last picture is encoded again as a key frame.
    advanceSilently(1);
    sendAndSettle(ControlMessage::keyframeRequest("decode_error"));
    // No frame was delivered since the request, so the one encode finished here is the resend.
    EXPECT_EQ(finishEncodes(), 1);
    EXPECT_EQ(framesSeen(), (std::vector<bool>{true, false, true, false, true}));
    EXPECT_EQ(lines("resend_last_frame").back()["sent"], true);

    // Without a phone there is nothing to send a key frame to.
    watcher->close();
    clock->runUntilIdle();
    ASSERT_TRUE(engine->phase().is(PhaseKind::lingering));
    // Counted once the phone is gone, so only a resend made while lingering could raise it.
    const auto resends = count("resend_last_frame");
    advanceSilently(1);
    EXPECT_EQ(finishEncodes(), 0);
    EXPECT_EQ(count("resend_last_frame"), resends);
}

TEST_F(EngineRequestsTest, APhoneOnTheLeftOfTheMachinePutsTheDisplayToTheRight) {
    const auto display = engine->virtualDisplayID().value();
    SessionSettingsMessage side;
    // The side says where the machine stands as seen from the phone. A machine on the left means a
    // phone on its right, so the display goes to the right.
    side.macSide = MacSide::left;
    sendAndSettle(ControlMessage::sessionSettings(side));
    ASSERT_TRUE(runUntil([&] { return count("display_placed") >= 1; }, 5));
    EXPECT_EQ(lines("engine_placement")[0]["placement"], "right");
    EXPECT_EQ(lines("engine_placement")[0]["by"], "receiver");
    EXPECT_EQ(lines("display_placed")[0]["status"], 0);
    const auto facts = displays->facts(display);
    ASSERT_TRUE(facts);
    EXPECT_GE(facts->bounds.x, 1440);

    // This side adds no placement line: the count stays at the one from before.
    side.macSide = MacSide::above;
    sendAndSettle(ControlMessage::sessionSettings(side));
    EXPECT_EQ(count("engine_placement"), 1u);
}

TEST_F(EngineRequestsTest, WakeRequestsAreRefusedUnlessTheScreensSleepAndPassOnceEveryFiveSeconds) {
    sendAndSettle(ControlMessage::wakeDisplay());
    EXPECT_EQ(lines("wake_display_refused").back()["why"], "not_screens_sleep");

    sessionEvents->fire(platform::SessionEvent::screensDidSleep);
    clock->runUntilIdle();
    // The screens sleep now, so the refusal that follows comes from the input setting alone.
    engine->setAcceptPointerInput(false);
    sendAndSettle(ControlMessage::wakeDisplay());
    EXPECT_EQ(lines("wake_display_refused").back()["why"], "input_off");
    engine->setAcceptPointerInput(true);

    sendAndSettle(ControlMessage::wakeDisplay());
    ASSERT_EQ(count("wake_display"), 1u);
    EXPECT_EQ(lines("wake_display")[0]["status"], "0");
    EXPECT_EQ(displayWake->reasons,
              std::vector<std::string>{"Duvela: display wake requested from iPhone"});
    // The interval runs from the wake that passed: 4.9 seconds is refused and 5.0 passes. The
    // refused attempt in between does not start it anew, or the last request would be refused too.
    advanceSeconds(4.9);
    sendAndSettle(ControlMessage::wakeDisplay());
    EXPECT_EQ(lines("wake_display_refused").back()["why"], "limited");
    advanceSeconds(0.1);
    sendAndSettle(ControlMessage::wakeDisplay());
    EXPECT_EQ(count("wake_display"), 2u);
}

TEST_F(EngineRequestsTest, TheWiFiCheckFlagsASlowPathOncePerVerdict) {
    // Admission checked already, on a machine without Wi-Fi.
    ASSERT_EQ(count("wifi_band"), 1u);
    EXPECT_TRUE(lines("wifi_band")[0]["band"].is_null());
    EXPECT_FALSE(engine->live().slowWiFi);

    // The machine gains a 2.4 GHz interface during the session, and the check has to notice it
    // within ten seconds without a new connection.
    wifi->set(platform::WiFiInterfaceState{"wlan0", true, platform::WiFiChannelBand::ghz2});
    advanceSeconds(10);
    ASSERT_EQ(count("wifi_band"), 2u);
    const auto slow = lines("wifi_band")[1];
    EXPECT_EQ(slow["band"], "2.4");
    EXPECT_EQ(slow["connection_interface"], "wlan0");
    EXPECT_EQ(slow["slow"], true);
    EXPECT_EQ(slow["uncertain"], false);
    EXPECT_TRUE(engine->live().slowWiFi);
    // Another ten seconds with the same verdict must not write another line.
    advanceSeconds(10);
    EXPECT_EQ(count("wifi_band"), 2u);
}

TEST_F(EngineRequestsTest, ActivitiesFollowThePhasesThePausesAndTheKeepAwakeSetting) {
    // Preparing began the stream activity, streaming kept it.
    EXPECT_EQ(activities->events(), (std::vector<Event>{{Kind::streaming, true, activityReason}}));
    EXPECT_EQ(count("stream_activity_begin"), 1u);

    engine->setKeepDisplayAwake(true);
    EXPECT_EQ(activities->holding(Kind::displayAwake), 1);
    // A pause releases the hold while the setting stays on, so resuming takes it again without a
    // second call to the setter.
    engine->setUserPaused(true);
    EXPECT_EQ(activities->holding(Kind::displayAwake), 0);
    engine->setUserPaused(false);
    EXPECT_EQ(activities->holding(Kind::displayAwake), 1);
    // Two begins, from the setting and from the resume, against one end, from the pause. The hold
    // is therefore still open when the phone leaves below.
    EXPECT_EQ(count("display_awake_begin"), 2u);
    EXPECT_EQ(count("display_awake_end"), 1u);

    watcher->close();
    clock->runUntilIdle();
    ASSERT_TRUE(engine->phase().is(PhaseKind::lingering));
    EXPECT_EQ(activities->holding(Kind::streaming), 0);
    EXPECT_EQ(activities->holding(Kind::displayAwake), 0);
    EXPECT_EQ(count("stream_activity_end"), 1u);
}

// Each half leaves one condition unmet: first the switch is on but the stream is paused, then the
// stream runs but the switch is off. A frame is delivered before each check.
TEST_F(EngineRequestsTest, TheGPUWarmerIsAllowedOnlyWhileStreamingUnpausedWithTheSwitchOn) {
    EXPECT_FALSE(engine->gpuWarmup());
    engine->setGpuWarmup(true);
    engine->setUserPaused(true);
    deliverFrame();
    EXPECT_FALSE(peek(*engine).warmer()->isRunning());
    engine->setGpuWarmup(false);
    engine->setUserPaused(false);
    deliverFrame();
    EXPECT_FALSE(peek(*engine).warmer()->isRunning());
}

TEST_F(EngineRequestsTest, ANewRefreshClosesThePhoneWhichReconnectsToAChainAtTheNewRate) {
    // Setting the rate alone only records a difference from the running chain; applyRefresh is
    // what acts on it.
    engine->setDisplayRefresh(120);
    EXPECT_EQ(engine->refreshPlanDifference(), RefreshPlanDifference::rebuildOnArrival);
    engine->applyRefresh();
    clock->runUntilIdle();
    ASSERT_EQ(count("engine_refresh_apply"), 1u);
    EXPECT_EQ(lines("engine_refresh_apply")[0]["to"], 120.0);
    EXPECT_TRUE(watcher->observed().controlEnded);
    // The flag outlasts the closed connection, so that the phone's return builds a new chain and
    // does not take up the old one at its old rate.
    EXPECT_TRUE(peek(*engine).forceRefreshRebuild());

    // The test makes the reconnection itself. The new session runs at 120, and with that the plan
    // no longer differs.
    auto again = connectPhone();
    ASSERT_TRUE(engine->phase().is(PhaseKind::streaming));
    ASSERT_TRUE(peek(*engine).chain());
    EXPECT_EQ(peek(*engine).chain()->session->refreshRate(), 120.0);
    EXPECT_EQ(engine->refreshPlanDifference(), RefreshPlanDifference::same);
    // Nothing differs now: applying again changes nothing.
    engine->applyRefresh();
    EXPECT_EQ(count("engine_refresh_apply"), 1u);
}

TEST_F(EngineRequestsTest, ANewRefreshClearsALingeringDisplay) {
    watcher->close();
    clock->runUntilIdle();
    ASSERT_TRUE(engine->phase().is(PhaseKind::lingering));
    engine->setDisplayRefresh(120);
    engine->applyRefresh();
    // With no phone to close, applying the rate removes the waiting chain at once and the engine
    // goes back to listening.
    ASSERT_TRUE(runUntil([&] { return count("engine_chain_removed") == 1; }, 5));
    EXPECT_EQ(lines("engine_chain_removed")[0]["reason"], "refresh_changed");
    EXPECT_TRUE(engine->phase().is(PhaseKind::listening));
    // The countdown has to end along with the chain it was counting for.
    EXPECT_FALSE(peek(*engine).lingerCountdownRunning());
}

}  // namespace
}  // namespace duvela
