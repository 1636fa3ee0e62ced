// The phone's leaving in virtual time: the chain lingers after a lost connection and is reused by
// a phone that comes back, is torn down when the linger runs out, waits without a countdown while
// the screens sleep, and goes at once when the user ends the connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "DuvelaProtocol/ProtocolFeature.h"
#include "tests/DuvelaMacCore/Engine/EngineRig.h"

namespace duvela {
namespace {

using testing::EngineRig;
using testing::PhoneSimulator;
using testing::ScriptedCompressionSession;

// Moves the engine between streaming, lingering, preparing and listening by closing phones, firing
// screen events and ending the connection, then checks the phase, the chain and the log. This
// fixture begins with a phone already streaming, while EngineLeaveTest leaves the start to its
// tests so that they can hold the build or alter the phone first. Closing a phone or firing an
// event only takes effect once the clock has run the posted work, hence the runUntilIdle calls.
// Time passes only through the clock, so the waits are exact against the default linger of 30 s.
class EngineLingerTest : public EngineRig {
  protected:
    void SetUp() override {
        startEngine();
        first = connectPhone();
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a
        // streaming phone and a built chain.
        ASSERT_TRUE(engine->phase().is(PhaseKind::streaming));
    }
    std::shared_ptr<PhoneSimulator> first;
};

// Follows one chain through a linger that is interrupted and one that runs out. The same chain
// pointer and a single ready line show reuse; a second ready line shows a rebuild.
TEST_F(EngineLingerTest, ALostPhoneComesBackToTheChainThatStayedAndAFinalLossTearsItDown) {
    const auto chain = peek(*engine).chain();
    first->close();
    clock->runUntilIdle();
    ASSERT_TRUE(engine->phase().is(PhaseKind::lingering));
    EXPECT_FALSE(engine->phase().isLingeringWithoutDeadline());
    EXPECT_EQ(engine->live().lastLeave, ReceiverLeave::lostConnection);
    EXPECT_EQ(lines("engine_receiver_left").back()["leave"], "lostConnection");

    // 20 s of the 30 are used up, so the phone returns while the countdown is still running.
    advanceSeconds(20);
    auto again = connectPhone();
    EXPECT_TRUE(engine->phase().is(PhaseKind::streaming));
    EXPECT_EQ(peek(*engine).chain(), chain);
    EXPECT_EQ(count("engine_chain_ready"), 1u);
    // The field stays unset for a reused chain; it is true only in the last part, where the chain
    // had to be built again.
    EXPECT_FALSE(again->observed().streamConfig->rebuiltAfterLinger.has_value());

    // The countdown that was running when the phone came back ends nothing.
    advanceSeconds(15);
    EXPECT_EQ(count("engine_chain_removed"), 0u);

    again->close();
    clock->runUntilIdle();
    // The second loss gets a full 30 s of its own: the chain is still there at 29 s and gone at
    // 30.5 s.
    advanceSeconds(29);
    EXPECT_EQ(count("engine_chain_removed"), 0u);
    advanceSeconds(1.5);
    ASSERT_EQ(count("engine_chain_removed"), 1u);
    EXPECT_EQ(lines("engine_chain_removed")[0]["reason"], "linger_expired");
    EXPECT_TRUE(engine->phase().is(PhaseKind::listening));
    EXPECT_TRUE(virtualDisplays().empty());
    EXPECT_EQ(peek(*engine).chain(), nullptr);

    // The same phone after its chain went: a new chain, and it is told so.
    auto third = connectPhone();
    EXPECT_TRUE(engine->phase().is(PhaseKind::streaming));
    EXPECT_EQ(count("engine_chain_ready"), 2u);
    EXPECT_EQ(third->observed().streamConfig->rebuiltAfterLinger, true);
}

// Nothing moves on the display: the phone's first picture is the one the capture is asked for
// when its video path is ready, encoded as a key frame, on a new chain and on one kept through a
// linger.
TEST_F(EngineLingerTest, APhoneReadyForVideoIsSentTheStillPictureAsAKeyFrame) {
    const auto stream = lastStream();
    ASSERT_NE(stream, nullptr);
    // Submissions are read under the encoder state's mutex, and the last one is returned as a copy
    // so that it stays valid after the lock is released. An empty list gives no value instead of
    // reading past the end.
    auto lastSubmission = [&] {
        std::lock_guard lock(encoders->mutex);
        return encoders->submitted.empty() ? std::optional<ScriptedCompressionSession::Submission>()
                                           : encoders->submitted.back();
    };
    EXPECT_EQ(stream->record().fullFrameRequests, 1);
    auto submission = lastSubmission();
    ASSERT_TRUE(submission);
    EXPECT_TRUE(submission->forceKeyFrame);

    first->close();
    clock->runUntilIdle();
    ASSERT_TRUE(engine->phase().is(PhaseKind::lingering));
    advanceSeconds(5);
    // Taken while no phone is connected, so a higher count afterwards can only come from the
    // phone's return.
    const auto before = encodedSubmissions();
    auto again = connectPhone();
    ASSERT_TRUE(engine->phase().is(PhaseKind::streaming));
    // The same stream means the capture was kept, so its request count goes on from 1 to 2 instead
    // of starting over.
    EXPECT_EQ(lastStream(), stream);
    EXPECT_EQ(stream->record().fullFrameRequests, 2);
    EXPECT_GT(encodedSubmissions(), before);
    submission = lastSubmission();
    ASSERT_TRUE(submission);
    EXPECT_TRUE(submission->forceKeyFrame);
}

// A linger has a deadline only while the screens are awake. The test covers screens that sleep
// before the phone leaves and screens that fall asleep during a countdown.
TEST_F(EngineLingerTest, SleepingScreensHoldTheCountdownAndTheirWakeStartsAFullOne) {
    sessionEvents->fire(platform::SessionEvent::screensDidSleep);
    clock->runUntilIdle();
    first->close();
    clock->runUntilIdle();
    EXPECT_TRUE(engine->phase().isLingeringWithoutDeadline());
    EXPECT_EQ(count("engine_linger_waiting_for_wake"), 1u);

    // Ten times the default linger passes, so a countdown left running would have removed the
    // chain.
    advanceSeconds(300);
    EXPECT_EQ(count("engine_chain_removed"), 0u);
    sessionEvents->fire(platform::SessionEvent::screensDidWake);
    clock->runUntilIdle();
    EXPECT_FALSE(engine->phase().isLingeringWithoutDeadline());
    EXPECT_TRUE(engine->phase().is(PhaseKind::lingering));

    // Sleeping again in the middle of the new countdown stops it; waking restarts it in full.
    advanceSeconds(20);
    sessionEvents->fire(platform::SessionEvent::screensDidSleep);
    clock->runUntilIdle();
    EXPECT_TRUE(engine->phase().isLingeringWithoutDeadline());
    EXPECT_FALSE(peek(*engine).lingerCountdownRunning());
    advanceSeconds(60);
    sessionEvents->fire(platform::SessionEvent::screensDidWake);
    clock->runUntilIdle();
    // 20 s had passed before the sleep. If waking resumed the remaining 10 s, the chain would be
    // gone by now; it goes only between 29 s and 30.5 s after the wake.
    advanceSeconds(29);
    EXPECT_EQ(count("engine_chain_removed"), 0u);
    advanceSeconds(1.5);
    EXPECT_EQ(count("engine_chain_removed"), 1u);
}

TEST_F(EngineLingerTest, ALingerTimeChangedDuringACountdownAppliesToTheNextOne) {
    first->close();
    clock->runUntilIdle();
    engine->setLingerSeconds(5);
    // 10 s is past the new 5 s but within the 30 s this countdown began with; 21 s more make 31
    // and end it.
    advanceSeconds(10);
    EXPECT_EQ(count("engine_chain_removed"), 0u);
    advanceSeconds(21);
    EXPECT_EQ(count("engine_chain_removed"), 1u);

    auto again = connectPhone();
    again->close();
    clock->runUntilIdle();
    // The second loss uses the stored 5 s, so 5.5 s is enough.
    advanceSeconds(5.5);
    EXPECT_EQ(count("engine_chain_removed"), 2u);

    // A time that is no number is the default one.
    engine->setLingerSeconds(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(lines("engine_linger_changed").back()["linger_s"], 30.0);
}

// The chain goes without any time being advanced, and the leave is recorded as other, not as a
// lost connection, so no linger begins.
TEST_F(EngineLingerTest, TheUsersDisconnectTearsDownAtOnceAndTellsThePhoneWhy) {
    engine->disconnectByUser();
    clock->runUntilIdle();
    EXPECT_EQ(count("engine_disconnect_by_user"), 1u);
    ASSERT_EQ(count("engine_chain_removed"), 1u);
    EXPECT_EQ(lines("engine_chain_removed")[0]["reason"], "user_disconnect");
    EXPECT_EQ(engine->live().lastLeave, ReceiverLeave::other);
    EXPECT_TRUE(engine->phase().is(PhaseKind::listening));
    EXPECT_TRUE(virtualDisplays().empty());
    const auto messages = first->observed().messages;
    // The phone may have received other messages too, so the list is searched; payloadIf gives
    // null for those of another kind.
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const ControlMessage& m) {
        auto* d = m.payloadIf<DisconnectMessage>();
        return d && d->reason == "macUser";
    }));
}

class EngineLeaveTest : public EngineRig {};

TEST_F(EngineLeaveTest, AUserDisconnectDuringTheBuildTearsTheNewChainDown) {
    startEngine();
    // The capture start is held, so the build waits there.
    capture->inner->configureStream = [](platform::ScriptedCaptureStream& s) {
        s.startReply = platform::ScriptedReply::hold;
    };
    auto simulator = connectPhone(false);
    ASSERT_TRUE(engine->phase().is(PhaseKind::preparing));
    ASSERT_TRUE(peek(*engine).preparing());
    engine->disconnectByUser();
    clock->runUntilIdle();
    // The phase is back to listening while the capture start is still unanswered. The half-built
    // chain can be removed only once that answer arrives.
    EXPECT_TRUE(engine->phase().is(PhaseKind::listening));

    // Answers the held start with an empty reply, which lets the build finish.
    lastStream()->takeHeldStart()({});
    clock->runUntilIdle();
    ASSERT_EQ(count("engine_chain_removed"), 1u);
    EXPECT_EQ(lines("engine_chain_removed")[0]["reason"], "dropped_while_preparing");
    EXPECT_TRUE(engine->phase().is(PhaseKind::listening));
    EXPECT_TRUE(virtualDisplays().empty());
    // The build did finish, but the phone must not have been offered a stream that was already
    // called off.
    EXPECT_FALSE(simulator->observed().streamConfig.has_value());
}

// The counterpart of the test above: losing the phone does not cancel the build. The phase stays
// at preparing, and the finished chain is kept for a phone that may return.
TEST_F(EngineLeaveTest, APhoneLostDuringTheBuildLeavesAChainThatLingers) {
    startEngine();
    capture->inner->configureStream = [](platform::ScriptedCaptureStream& s) {
        s.startReply = platform::ScriptedReply::hold;
    };
    auto simulator = connectPhone(false);
    simulator->close();
    clock->runUntilIdle();
    EXPECT_TRUE(engine->phase().is(PhaseKind::preparing));

    lastStream()->takeHeldStart()({});
    clock->runUntilIdle();
    EXPECT_TRUE(engine->phase().is(PhaseKind::lingering));
    EXPECT_NE(peek(*engine).chain(), nullptr);
    EXPECT_EQ(count("engine_chain_removed"), 0u);
}

}  // namespace
}  // namespace duvela

namespace duvela {
namespace {

TEST_F(EngineLeaveTest, APhoneThatCannotBeToldIsKeptOutForAMinuteAfterTheUsersDisconnect) {
    startEngine();
    auto old = phone;
    // Works on a copy, so the rig's own phone keeps the feature. Without it the phone counts as
    // one that cannot be told about the disconnect.
    std::erase(old.features, std::string(ProtocolFeature::macDisconnect));
    auto first = connectPhone(true, old);
    ASSERT_TRUE(engine->phase().is(PhaseKind::streaming));
    engine->disconnectByUser();
    clock->runUntilIdle();
    EXPECT_TRUE(engine->phase().is(PhaseKind::listening));

    advanceSeconds(30);
    auto again = connectPhone(true, old);
    EXPECT_FALSE(again->observed().streamConfig.has_value());
    EXPECT_TRUE(engine->phase().is(PhaseKind::listening));
    // Still the first chain's line: the refused phone did not cause a build.
    EXPECT_EQ(count("engine_chain_ready"), 1u);

    // 30 s and 31 s make 61 s since the disconnect. The refused attempt did not start the minute
    // again, or only 31 s of it would have passed.
    advanceSeconds(31);
    auto later = connectPhone(true, old);
    EXPECT_TRUE(later->observed().streamConfig.has_value());
    EXPECT_TRUE(engine->phase().is(PhaseKind::streaming));
}

}  // namespace
}  // namespace duvela
