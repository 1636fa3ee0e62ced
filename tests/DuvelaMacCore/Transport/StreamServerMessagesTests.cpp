// What the server says to the phone besides the configuration: drops with a reason or a host
// block, results, notices, and the silence check, in virtual time.
#include "tests/DuvelaMacCore/Transport/VirtualStreamServer.h"

namespace duvela {
namespace {
namespace stream_server_messages_tests {

using testing::PhoneSimulator;
using Kind = ControlMessage::Kind;

// The tests share one pattern: connect a phone, call a send or drop method, let
// `clock->runUntilIdle()` deliver everything, then compare the phone's messages with the log. With
// `true`, `connectPhone` goes on to a ready video path; with `false` it stops after the hello.
class StreamServerMessages : public testing::VirtualStreamServer {
  protected:
    // Picks out the messages of one kind in the order they came, so tests can count them and
    // address them by index without minding what else was sent.
    std::vector<ControlMessage> of(const std::shared_ptr<PhoneSimulator>& simulator, Kind kind) {
        std::vector<ControlMessage> found;
        for (const auto& message : simulator->observed().messages) {
            if (message.kind() == kind) found.push_back(message);
        }
        return found;
    }
};

TEST_F(StreamServerMessages, ADropTellsThePhoneWhyOrKeepsItsHostOut) {
    startServer();
    auto told = connectPhone(phone, true);
    // The first text goes to the phone, the second to the log and `onReceiverDropped`. The 60 s
    // have no effect here, since this phone understands the disconnect message and is told instead
    // of blocked.
    server->dropReceiver("macRelaunch", "engine_restart", 60);
    clock->runUntilIdle();
    auto disconnects = of(told, Kind::disconnect);
    ASSERT_EQ(disconnects.size(), 1u);
    EXPECT_EQ(disconnects[0].payload<DisconnectMessage>().reason, "macRelaunch");
    EXPECT_EQ(dropped, std::vector<std::string>{"engine_restart"});
    EXPECT_TRUE(lines("receiver_blocked").empty());

    PhoneSimulator::Identity old = phone;
    // Without features the phone cannot be told the reason. It gets a plain bye, and its host is
    // kept out for the given time so that it does not simply reconnect.
    old.features = {};
    auto blocked = connectPhone(old, true);
    server->dropReceiver("deviceRemoved", "device_removed", 60);
    clock->runUntilIdle();
    EXPECT_EQ(blocked->messageKinds().back(), Kind::bye);
    auto block = lines("receiver_blocked");
    ASSERT_EQ(block.size(), 1u);
    EXPECT_EQ(block[0]["host"], "192.168.1.20");
    EXPECT_EQ(block[0]["seconds"], 60.0);
    // Kept out for the 60 s, and only so long.
    auto refused = connectPhone(phone, false);
    EXPECT_FALSE(refused->observed().streamConfig);
    EXPECT_EQ(lines("control_refused_blocked").size(), 1u);
    advanceSeconds(60);
    auto back = connectPhone(phone, false);
    EXPECT_TRUE(back->observed().streamConfig);

    // With nobody connected a drop does nothing at all.
    back->close();
    clock->runUntilIdle();
    // The empty event name selects the whole log, so an equal count afterwards proves that the
    // drop wrote no line of any kind.
    std::size_t before = lines("").size();
    server->dropReceiver("deviceRemoved", "device_removed", 10);
    clock->runUntilIdle();
    EXPECT_EQ(lines("").size(), before);
}

TEST_F(StreamServerMessages, RemovingADeviceDropsOnlyItsAcceptedSession) {
    startServer();
    PhoneSimulator::Identity old = phone;
    old.protocolVersion = 0;  // verified, then refused as too old
    connectPhone(old, false);
    // The device proved itself, but its hello was refused, so there is no accepted session to
    // drop. The request is skipped and logged.
    server->dropDevice(phone.deviceID, "device_removed", 10);
    clock->runUntilIdle();
    EXPECT_EQ(lines("control_device_removal_skipped").size(), 1u);

    advanceSeconds(61);
    auto simulator = connectPhone(phone, true);
    // A session is running now, but it belongs to another device id, so it must survive this
    // removal.
    server->dropDevice("ANOTHER-DEVICE", "device_removed", 10);
    clock->runUntilIdle();
    EXPECT_EQ(lines("control_device_removal_skipped").back()["device"], "ANOTHER-DEVICE");
    EXPECT_TRUE(server->receiverAttached());
    server->dropDevice(phone.deviceID, "device_removed", 10);
    clock->runUntilIdle();
    EXPECT_FALSE(server->receiverAttached());
    EXPECT_EQ(of(simulator, Kind::disconnect).at(0).payload<DisconnectMessage>().reason,
              "deviceRemoved");
}

TEST_F(StreamServerMessages, PointerResultsAreFewASessionAndCountWhatTheyStandFor) {
    startServer();
    auto simulator = connectPhone(phone, false);
    server->sendPointerResult("blocked");  // before the video path: dropped, not counted
    clock->runUntilIdle();
    simulator->openVideo();
    clock->runUntilIdle();
    simulator->sendUDPHello();
    clock->runUntilIdle();
    // Only the first of the six goes out at once, with count 1. The other five are held back and
    // counted, as they follow in the same instant.
    for (int i = 0; i < 6; ++i) server->sendPointerResult("blocked");
    clock->runUntilIdle();
    advanceSeconds(1);
    // A second later the next result may go. It carries the newest outcome and stands for the five
    // held back plus itself: 5 + 1 = 6.
    server->sendPointerResult("offScreen");
    clock->runUntilIdle();
    // Each of these is a second apart, so the pace would let all five through. Two results have
    // been sent already and a session gets five, so only three of them go out.
    for (int second = 0; second < 5; ++second) {
        advanceSeconds(1);
        server->sendPointerResult("blocked");
        clock->runUntilIdle();
    }
    auto results = of(simulator, Kind::pointerResult);
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(results[0].payload<PointerResultMessage>().count, 1);
    EXPECT_EQ(results[1].payload<PointerResultMessage>().outcome, "offScreen");
    EXPECT_EQ(results[1].payload<PointerResultMessage>().count, 6);
    EXPECT_EQ(lines("pointer_result_sent").size(), 5u);
}

TEST_F(StreamServerMessages, FeatureGatedMessagesAndStaleResults) {
    startServer();
    PhoneSimulator::Identity plain = phone;
    // The phone lists none of the features the messages below need, so each of them must be
    // withheld and only the stream configuration arrives.
    plain.features = {"macDisconnect"};
    auto simulator = connectPhone(plain, true);
    std::uint32_t session = server->currentSession();
    SessionSettingsMessage settings;
    settings.quality = StreamQuality::saver;
    server->sendSessionSettings(settings);
    server->sendPause(true, "displaySleep");
    server->sendKeyboardTarget(true, "Notes", false, session);
    // Starts empty so that `false` below proves the completion was called with "not delivered",
    // and was not just left uncalled.
    std::optional<bool> marked;
    server->sendProblemMark("E1", [&](bool delivered) { marked = delivered; });
    clock->runUntilIdle();
    EXPECT_EQ(simulator->messageKinds(), std::vector<Kind>{Kind::streamConfig});
    EXPECT_EQ(marked, false);
    EXPECT_TRUE(lines("session_settings_sent").empty());
    simulator->close();
    clock->runUntilIdle();

    auto full = connectPhone(phone, true);
    session = server->currentSession();
    server->sendSessionSettings(settings);
    server->sendPause(true, "displaySleep");
    server->sendKeyboardTarget(true, "Notes", false, session);
    // Made for a session that is not the current one. It must not reach the phone, so the list
    // below holds a single `keyboardTarget`.
    server->sendKeyboardTarget(true, "Stale", false, session + 1);
    server->sendKeyboardResult(KeyboardResultMessage{"posted", 3, std::nullopt}, session);
    // Session 0 never matches a running session, so this result is logged as stale and only the
    // one with sequence 3 is sent.
    server->sendKeyboardResult(KeyboardResultMessage{"posted", 4, std::nullopt}, 0);
    server->sendProblemMark("E1", [&](bool delivered) { marked = delivered; });
    clock->runUntilIdle();
    auto kinds = full->messageKinds();
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::streamConfig, Kind::sessionSettings, Kind::pause,
                                        Kind::keyboardTarget, Kind::keyboardResult,
                                        Kind::macProblemMark}));
    EXPECT_EQ(marked, true);
    auto sent = lines("session_settings_sent").back();
    EXPECT_EQ(sent["quality"], "saver");
    // The settings carry only a quality, and a field that was not set is left out of the log line.
    EXPECT_FALSE(sent.contains("keyboard_input"));
    EXPECT_EQ(lines("keyboard_result_stale").size(), 1u);
    EXPECT_EQ(lines("problem_mark_sent").back()["ok"], true);
    EXPECT_EQ(lines("pause_sent").back()["reason"], "displaySleep");
}

TEST_F(StreamServerMessages, SilenceEndsAStreamingSessionOnlyPastTheLimit) {
    startServer();
    auto waiting = connectPhone(phone, false);
    // Three times the limit used below, but this phone has not opened its video path, so the
    // silence check passes over it.
    advanceSeconds(9);
    server->checkSilence(3.0);  // no video path yet: not checked
    clock->runUntilIdle();
    EXPECT_FALSE(waiting->observed().controlEnded);
    waiting->close();
    clock->runUntilIdle();

    auto simulator = connectPhone(phone, true);
    // Exactly at the limit the session stays. A further 0.4 s gives 3.4 s, which is past it and is
    // the time named in the reason.
    advanceSeconds(3.0);
    server->checkSilence(3.0);
    clock->runUntilIdle();
    EXPECT_TRUE(server->receiverAttached());
    advanceSeconds(0.4);
    server->checkSilence(3.0);
    clock->runUntilIdle();
    EXPECT_FALSE(server->receiverAttached());
    EXPECT_EQ(dropped.back(), "silence 3.4s");
}

}  // namespace stream_server_messages_tests
}  // namespace
}  // namespace duvela
