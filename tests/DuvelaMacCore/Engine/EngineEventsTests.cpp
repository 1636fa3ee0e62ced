// The engine's reactions in virtual time: a capture that stops is restarted with a back-off and
// pauses the phone at its third failed restart, its virtual display removed by someone else ends
// the session with the removal notice, a fixed port that fails moves once to a port the system
// picks, the user's pause and input switches reach the phone, a chosen side places the display,
// and a stop at any moment leaves no display, capture or listener behind.
#include <gtest/gtest.h>

#include <algorithm>

#include "DuvelaMacCore/Engine/ExternalDisplayFlapDetector.h"
#include "DuvelaProtocol/DisconnectMessage.h"
#include "DuvelaProtocol/PauseMessage.h"
#include "tests/DuvelaMacCore/Engine/EngineRig.h"

namespace duvela {
namespace {

using testing::EngineRig;
using testing::PhoneSimulator;

// Keeps the order of the simulator's message list, so back() is the pause state the phone heard
// last. The list is empty when no pause message came, which is why callers check that before they
// take back().
std::vector<PauseMessage> pausesSeen(const PhoneSimulator& simulator) {
    std::vector<PauseMessage> pauses;
    for (const auto& m : simulator.observed().messages)
        if (auto* p = m.payloadIf<PauseMessage>()) pauses.push_back(*p);
    return pauses;
}

// Gives each reason received rather than the last one, so a test can look for its reason wherever
// it stands in the list.
std::vector<std::string> disconnectReasons(const PhoneSimulator& simulator) {
    std::vector<std::string> reasons;
    for (const auto& m : simulator.observed().messages)
        if (auto* d = m.payloadIf<DisconnectMessage>()) reasons.push_back(d->reason);
    return reasons;
}

// Adds to the rig a shortcut to a streaming session, a switch for the outcome of capture starts
// and a check that a chain is gone.
class EngineEventsTest : public EngineRig {
  protected:
    // The phase is checked with EXPECT because gtest's ASSERT macros return without a value and so
    // do not compile in a function that returns one. A failure here therefore does not end the
    // calling test.
    std::shared_ptr<PhoneSimulator> startStreaming() {
        startEngine();
        auto simulator = connectPhone();
        EXPECT_TRUE(engine->phase().is(PhaseKind::streaming));
        return simulator;
    }
    // Replaces the whole hook, so a later call with false undoes an earlier one with true. The
    // stream that is already running is not touched: a test sets this first and then reports the
    // stop, and the restarts meet the new answer.
    void failCaptureStarts(bool fail) {
        capture->inner->configureStream = [fail](platform::ScriptedCaptureStream& s) {
            s.startReply = fail ? platform::ScriptedReply::fail : platform::ScriptedReply::succeed;
        };
    }
    // Whether nothing of a chain is left: no virtual display and no capture stream running.
    bool nothingLeft() const {
        // The list can hold streams that have ended, so each one's running flag decides and not
        // the list's size. With no streams at all none_of is true, which also covers a chain that
        // never got as far as its capture.
        const auto streams = capture->inner->streams();
        return virtualDisplays().empty() &&
               std::none_of(streams.begin(), streams.end(),
                            [](const auto& s) { return s->record().running; });
    }
};

TEST_F(EngineEventsTest, AStoppedCaptureRestartsWithABackOffAndPausesThePhoneAtTheThirdFailure) {
    auto simulator = startStreaming();
    failCaptureStarts(true);
    const platform::CaptureServiceError error{"stream", 7, "stream stopped"};
    // One stop reported twice must be handled once: a second log line would fail the count below,
    // and a second restart loop would upset the attempt counts that follow.
    lastStream()->reportStop(error);
    lastStream()->reportStop(error);
    clock->runUntilIdle();
    ASSERT_EQ(count("engine_capture_stopped"), 1u);
    EXPECT_EQ(lines("engine_capture_stopped")[0]["code"], 7);

    // Restarts every 2 s; the third failure pauses the phone and not before.
    advanceSeconds(1.9);
    EXPECT_EQ(count("capture_restart"), 0u);
    // 1.9 + 2.2 = 4.1 s since the stop, so the attempts due at 2 s and 4 s have run. Two failures
    // leave the phone unpaused.
    advanceSeconds(2.2);
    ASSERT_EQ(count("capture_restart"), 2u);
    EXPECT_FALSE(peek(*engine).pausedReasons().contains("captureStopped"));
    EXPECT_FALSE(engine->live().captureStoppedSince.has_value());
    // Now 6.1 s: the attempt due at 6 s is the third, and its failure sets the pause.
    advanceSeconds(2);
    ASSERT_EQ(count("capture_restart"), 3u);
    for (int i = 0; i < 3; ++i) {
        const auto line = lines("capture_restart")[i];
        EXPECT_EQ(line["attempt"], i + 1);
        EXPECT_EQ(line["ok"], false);
        EXPECT_EQ(line["outcome"], "failed");
        // Each attempt repeats the code of the stop that began the loop, 7 here, so a restart line
        // can be matched to its cause.
        EXPECT_EQ(line["after_error"], 7);
    }
    EXPECT_TRUE(peek(*engine).pausedReasons().contains("captureStopped"));
    EXPECT_TRUE(engine->live().captureStoppedSince.has_value());
    ASSERT_FALSE(pausesSeen(*simulator).empty());
    EXPECT_EQ(pausesSeen(*simulator).back().reason, "captureStopped");
    EXPECT_TRUE(pausesSeen(*simulator).back().paused);

    // Attempts 4 to 20 come every 2 s, then every 10 s.
    advanceSeconds(34);
    // Now 40.1 s: attempts 4 to 20 are 17 steps of 2 s, which take the loop from 6 s to 40 s.
    EXPECT_EQ(count("capture_restart"), 20u);
    // Now 49.1 s. The wait after attempt 20 is already the long one, so attempt 21 is due at 50 s
    // and not at 42 s.
    advanceSeconds(9);
    EXPECT_EQ(count("capture_restart"), 20u);
    advanceSeconds(1.5);
    ASSERT_EQ(count("capture_restart"), 21u);
    EXPECT_EQ(lines("capture_restart").back()["attempt"], 21);

    // Attempt 22, due at 60 s, is the first to meet a working capture. Its success must clear the
    // pause reason and the live state and tell the phone.
    failCaptureStarts(false);
    advanceSeconds(10);
    ASSERT_EQ(count("capture_restart"), 22u);
    EXPECT_EQ(lines("capture_restart").back()["ok"], true);
    EXPECT_FALSE(peek(*engine).pausedReasons().contains("captureStopped"));
    EXPECT_FALSE(engine->live().captureStoppedSince.has_value());
    EXPECT_FALSE(pausesSeen(*simulator).back().paused);
    // The loop ended with the recovery.
    advanceSeconds(30);
    // Thirty seconds would hold three more attempts at the 10 s pace, so an unchanged count shows
    // that no timer is left.
    EXPECT_EQ(count("capture_restart"), 22u);
    EXPECT_TRUE(engine->phase().is(PhaseKind::streaming));
}

TEST_F(EngineEventsTest, SleepingScreensHoldTheRestartsAndTheirWakeRetriesAtOnce) {
    startStreaming();
    failCaptureStarts(true);
    // The sleep comes before the stop, so the restart loop finds the screens asleep from its first
    // turn.
    sessionEvents->fire(platform::SessionEvent::screensDidSleep);
    lastStream()->reportStop({"stream", 3, "stream stopped"});
    clock->runUntilIdle();
    // Long enough for ten attempts at the 2 s pace, had the screens been awake.
    advanceSeconds(20);
    EXPECT_EQ(count("capture_restart"), 0u);

    // The capture has to work before the wake is fired, because the wake retries without waiting
    // for the next turn of the loop.
    failCaptureStarts(false);
    sessionEvents->fire(platform::SessionEvent::screensDidWake);
    clock->runUntilIdle();
    ASSERT_EQ(count("capture_restart"), 1u);
    EXPECT_EQ(lines("capture_restart")[0]["reason"], "screens_did_wake");
    EXPECT_EQ(lines("capture_restart")[0]["ok"], true);
    // The loop made no attempt in all that time and ends with the recovery.
    advanceSeconds(10);
    // The loop's lines carry "attempt", as the test above shows, while the wake's line carries
    // "reason". A line with "attempt" here would mean that the loop had tried as well.
    for (const auto& line : lines("capture_restart")) EXPECT_FALSE(line.contains("attempt"));
}

TEST_F(EngineEventsTest, TheVirtualDisplayRemovedBySomeoneElseEndsTheSessionWithTheNotice) {
    auto simulator = startStreaming();
    const auto id = engine->virtualDisplayID().value();
    // Goes straight to the display provider, past the engine. The display is gone before the
    // change is announced, so the engine learns of it only from the notification.
    displays->removeVirtualDisplay(id);
    displays->notify(id, platform::DisplayChange::remove);
    clock->runUntilIdle();

    ASSERT_TRUE(engine->phase().is(PhaseKind::failed));
    const auto failure = *engine->phase().failure();
    EXPECT_TRUE(ExternalDisplayFlapDetector::isRemovalNotice(failure.kind, failure.detail));
    ASSERT_EQ(count("engine_chain_removed"), 1u);
    EXPECT_EQ(lines("engine_chain_removed")[0]["reason"], "display_removed");
    EXPECT_EQ(peek(*engine).chain(), nullptr);
    EXPECT_TRUE(nothingLeft());
    // The phone and the log are given different words for the same end: "prepareFailed" in the
    // disconnect message, "display_removed" in the chain's log line.
    const auto reasons = disconnectReasons(*simulator);
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), "prepareFailed"), reasons.end());
}

TEST_F(EngineEventsTest, AFixedPortThatFailsMovesOnceToAPortTheSystemPicks) {
    options.tcpPort = 47123;
    options.udpPort = 47123;
    startEngine();
    ASSERT_EQ(engine->listeningPort(), 47123);
    // Kept for comparison: the fallback replaces the whole stream server, not just the listener
    // that failed.
    const auto first = peek(*engine).server();
    // The listener fails after it has come up and its port was reported, so the move is tested on
    // an engine that is already listening.
    network->listener(platform::Transport::tcp, 47123)
        ->fail({platform::NetError::Kind::posix, 98, "address in use"});
    clock->runUntilIdle();
    ASSERT_EQ(count("engine_port_fallback"), 1u);
    EXPECT_EQ(lines("engine_port_fallback")[0]["kind"], "tcp");
    EXPECT_NE(peek(*engine).server(), first);
    ASSERT_TRUE(engine->listeningPort().has_value());
    EXPECT_NE(engine->listeningPort(), 47123);
    // Each listener took the port it was given: the state tells both apart.
    EXPECT_EQ(engine->state().udpPort, peek(*engine).server()->boundUDPPort());
    EXPECT_NE(engine->state().udpPort, engine->state().port);
    EXPECT_TRUE(engine->phase().is(PhaseKind::listening));
    // A phone must be able to connect on the new port. It also leaves a session streaming, so the
    // second failure has a real chain to take down.
    EXPECT_TRUE(connectPhone()->observed().streamConfig.has_value());
    EXPECT_TRUE(engine->phase().is(PhaseKind::streaming));

    // A second failure is not moved again: the engine stops and says why.
    const auto port = *engine->listeningPort();
    network->listener(platform::Transport::tcp, port)
        ->fail({platform::NetError::Kind::posix, 98, "address in use"});
    clock->runUntilIdle();
    ASSERT_TRUE(engine->phase().is(PhaseKind::failed));
    EXPECT_EQ(engine->phase().failure()->kind, EngineFailure::Kind::listen);
    // The person reads the system's error in Japanese; the log keeps its number and words.
    EXPECT_EQ(engine->phase().failure()->detail,
              "待ち受けを開始できませんでした（このポートはほかのプログラムが使っています）");
    EXPECT_EQ(lines("engine_port_fallback")[0]["reason"], "POSIX error 98: address in use");
    EXPECT_EQ(count("engine_port_fallback"), 1u);
    EXPECT_EQ(peek(*engine).server(), nullptr);
    EXPECT_TRUE(nothingLeft());
}

TEST_F(EngineEventsTest, AStopAtAnyMomentLeavesNoDisplayCaptureOrListener) {
    enum class Moment { building, streaming, lingering };
    std::size_t stops = 0;
    for (auto moment : {Moment::building, Moment::streaming, Moment::lingering}) {
        SCOPED_TRACE(static_cast<int>(moment));
        startEngine();
        // Taken before the stop, while the engine still has its port, so that its cancellation can
        // be checked afterward.
        const auto listener =
            network->listener(platform::Transport::tcp, engine->listeningPort().value());
        // Set anew in each pass, so the held start of the building pass does not carry over to the
        // other two.
        capture->inner->configureStream = [moment](platform::ScriptedCaptureStream& s) {
            if (moment == Moment::building) s.startReply = platform::ScriptedReply::hold;
        };
        auto simulator = connectPhone(moment != Moment::building);
        if (moment == Moment::lingering) {
            simulator->close();
            clock->runUntilIdle();
            ASSERT_TRUE(engine->phase().is(PhaseKind::lingering));
        }
        bool stopped = false;
        engine->stop("macStopped", [&] { stopped = true; });
        if (moment == Moment::building) {
            clock->runUntilIdle();
            // The stop may not report completion while a capture start is still unanswered.
            // Otherwise a capture that starts late could outlive the stop.
            EXPECT_FALSE(stopped);
            lastStream()->takeHeldStart()({});
        }
        ASSERT_TRUE(runUntil([&] { return stopped; }));
        EXPECT_TRUE(engine->phase().is(PhaseKind::stopped));
        EXPECT_EQ(peek(*engine).chain(), nullptr);
        EXPECT_TRUE(nothingLeft());
        EXPECT_TRUE(listener->isCancelled());
        EXPECT_TRUE(simulator->observed().controlEnded);
        // The log runs on across the passes, so the expected count grows with them: 1, 2, then 3.
        EXPECT_EQ(count("engine_stopped"), ++stops);
        // The engine goes first, then the phones, and then the clock runs what is still queued, so
        // the next pass begins with nothing pending.
        engine.reset();
        phones.clear();
        clock->runUntilIdle();
    }
}

TEST_F(EngineEventsTest, TheUsersPauseAndInputSwitchesReachThePhone) {
    // Permission is refused before the engine starts, so the first answer it holds is no.
    input->updateFacts([](auto& f) { f.permitted = false; });
    auto simulator = startStreaming();
    EXPECT_FALSE(engine->live().pointerPermitted);

    engine->setUserPaused(true);
    clock->runUntilIdle();
    ASSERT_FALSE(pausesSeen(*simulator).empty());
    EXPECT_TRUE(pausesSeen(*simulator).back().paused);
    EXPECT_EQ(pausesSeen(*simulator).back().reason, "macUser");
    engine->setUserPaused(false);
    clock->runUntilIdle();
    EXPECT_FALSE(pausesSeen(*simulator).back().paused);

    // Turning pointer input on after the permission was granted shows the new answer at once.
    input->updateFacts([](auto& f) { f.permitted = true; });
    const int before = changes;
    engine->setAcceptPointerInput(true);
    clock->runUntilIdle();
    EXPECT_TRUE(engine->live().pointerPermitted);
    EXPECT_GT(changes, before);
    // A copy, so that both reverse iterators belong to one list. The search runs from the back
    // because an earlier settings message may still carry the old pointer state.
    const auto settings = simulator->observed().messages;
    auto last = std::find_if(settings.rbegin(), settings.rend(), [](const ControlMessage& m) {
        return m.kind() == ControlMessage::Kind::sessionSettings;
    });
    ASSERT_NE(last, settings.rend());
    EXPECT_EQ(last->payloadIf<SessionSettingsMessage>()->pointerInput, PointerInputState::ready);
}

TEST_F(EngineEventsTest, AChosenSidePlacesTheDisplayAndTellsThePhoneWhereTheMacIs) {
    struct Case {
        PhonePlacement placement;
        MacSide macSide;
    };
    // The two sides mirror each other: a phone placed on the left has the Mac on its right.
    for (auto c :
         {Case{PhonePlacement::left, MacSide::right}, Case{PhonePlacement::right, MacSide::left}}) {
        SCOPED_TRACE(std::string(rawValue(c.placement)));
        options.placement = c.placement;
        startEngine();
        auto simulator = connectPhone();
        const auto id = engine->virtualDisplayID().value();
        // The virtual display must touch the main one, which spans x from 0 to 1440: placed left
        // it ends at 0, placed right it begins at 1440.
        const auto bounds = displays->facts(id)->bounds;
        if (c.placement == PhonePlacement::left)
            EXPECT_EQ(bounds.maxX(), 0);
        else
            EXPECT_EQ(bounds.x, 1440);
        EXPECT_EQ(engine->live().macSide, c.macSide);
        // The side is already in the stream configuration, so the phone knows it from the start
        // without a later settings message.
        EXPECT_EQ(simulator->observed().streamConfig->macSide, c.macSide);
        bool stopped = false;
        engine->stop("macStopped", [&] { stopped = true; });
        ASSERT_TRUE(runUntil([&] { return stopped; }));
        engine.reset();
        phones.clear();
        clock->runUntilIdle();
    }
}

}  // namespace
}  // namespace duvela
