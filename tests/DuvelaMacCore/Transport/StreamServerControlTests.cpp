// The control connection's read loop and dispatch, and the session's watchdogs, in virtual
// time: what reaches the engine, what is logged, and what ends the connection.
#include "tests/DuvelaMacCore/Transport/VirtualStreamServer.h"

#include "DuvelaProtocol/ControlFraming.h"

namespace duvela {
namespace {
namespace stream_server_control_tests {

using testing::PhoneSimulator;
using Kind = ControlMessage::Kind;

// Most tests here drive a simulated phone, let the clock run until idle, and then compare three
// views: the callbacks that fired, the server's log lines, and what the phone observed. Nothing is
// handled until the clock runs, so each send needs a `runUntilIdle` or an advance before its
// effect can be checked. Messages go out through `send`, or as raw bytes when a test needs a
// broken frame or several frames in one read. The helpers below build those bytes and read the
// handled key-frame requests back from the log.
class StreamServerControl : public testing::VirtualStreamServer {
  protected:
    // The result of `encode` is dereferenced unchecked, so this is only for messages that are
    // known to encode.
    Bytes frame(const ControlMessage& message) { return *ControlFraming::encode(message); }
    // The length prefix is right: 0, 0, 0, 3 announces the three bytes that follow. Only the body
    // is no message, so the reader knows where the next frame starts and can skip this one.
    Bytes brokenFrame() { return Bytes{0, 0, 0, 3, 'n', 'o', '!'}; }
    PointerEventMessage click() {
        PointerEventMessage pointer;
        pointer.kind = PointerEventMessage::Kind::secondaryClick;
        return pointer;
    }
    // The reasons of the key-frame requests the server handled (and passed to its sender).
    std::vector<std::string> keyframeRequests() const {
        // The list is in log order. It stays empty when no request was handled, which is how the
        // tests show that a message was ignored.
        std::vector<std::string> reasons;
        for (const auto& line : lines("keyframe_request")) reasons.push_back(line["reason"]);
        return reasons;
    }
};

TEST_F(StreamServerControl, APhoneThatSaysNothingIsDroppedAfterFiveSeconds) {
    startServer();
    auto simulator = makePhone(phone);
    simulator->connect();
    clock->runUntilIdle();
    // 4.9 s and then 0.1 s put the two checks on either side of the 5 s deadline. That shows the
    // phone is not cut early as well as that it is cut on time.
    advanceSeconds(4.9);
    EXPECT_FALSE(simulator->observed().controlEnded);
    advanceSeconds(0.1);
    EXPECT_TRUE(simulator->observed().controlEnded);
    auto noHello = lines("control_no_hello");
    ASSERT_EQ(noHello.size(), 1u);
    EXPECT_EQ(noHello[0]["after_s"], 5.0);
    EXPECT_EQ(lines("receiver_dropped_before_hello").back()["reason"], "no_hello");
}

TEST_F(StreamServerControl, UndecodableFramesEndAConnectionBeforeTheHelloAndAreSkippedAfter) {
    startServer();
    auto early = makePhone(phone);
    early->connect();
    clock->runUntilIdle();
    early->sendRaw(brokenFrame());
    clock->runUntilIdle();
    EXPECT_TRUE(early->observed().controlEnded);
    auto errors = lines("control_decode_error");
    ASSERT_EQ(errors.size(), 1u);
    // Before the hello the bad frame ends the connection, so it is logged as not skipped. The same
    // frame from an accepted phone is logged with true further down.
    EXPECT_EQ(errors[0]["skipped"], false);

    auto accepted = connectPhone(phone, true);
    // The broken frame and a good one travel in a single write, so the read loop has to step over
    // the first and go on in the same data. If it threw away the rest of the read, "after garbage"
    // would never be logged.
    Bytes burst = brokenFrame();
    Bytes request = frame(ControlMessage::keyframeRequest("after garbage"));
    burst.insert(burst.end(), request.begin(), request.end());
    accepted->sendRaw(burst);
    clock->runUntilIdle();
    EXPECT_EQ(lines("control_decode_error").back()["skipped"], true);
    EXPECT_EQ(keyframeRequests(), std::vector<std::string>{"after garbage"});
    EXPECT_FALSE(accepted->observed().controlEnded);

    // A frame announced beyond the limit: what came before it is still handled, then the
    // connection ends.
    Bytes fatal = frame(ControlMessage::keyframeRequest("before the end"));
    // The four bytes are a length prefix of 0x00100001, which is 1,048,577 or one more than 1 MiB.
    // No body follows: the announced length alone has to end the connection.
    for (std::uint8_t byte : {0x00, 0x10, 0x00, 0x01}) fatal.push_back(byte);
    accepted->sendRaw(fatal);
    clock->runUntilIdle();
    EXPECT_EQ(keyframeRequests().back(), "before the end");
    EXPECT_TRUE(accepted->observed().controlEnded);
    // The field is absent here, not false. This tells a framing error, after which no later frame
    // can be found, from a body that could not be decoded.
    EXPECT_EQ(lines("control_decode_error").back().contains("skipped"), false);
}

TEST_F(StreamServerControl, WhatARefusedHelloCarriesBehindItIsNotHandled) {
    startServer();
    devices.clear();  // nobody is paired
    auto simulator = makePhone(phone);
    simulator->connect();
    clock->runUntilIdle();
    // The hello and a message behind it in one read; the hello is refused.
    HelloMessage hello;
    hello.protocolVersion = 1;
    hello.clientName = "stranger";
    hello.deviceID = "nobody";
    Bytes both = frame(ControlMessage::hello(hello));
    Bytes request = frame(ControlMessage::keyframeRequest("sneaked"));
    both.insert(both.end(), request.begin(), request.end());
    // One write matters here. Sent separately, the request could arrive after the connection had
    // closed and the test would pass without showing that the loop stops at a refused hello.
    simulator->sendRaw(both);
    clock->runUntilIdle();
    EXPECT_TRUE(keyframeRequests().empty());
}

TEST_F(StreamServerControl, BeforeTheHelloOnlyHelloAndByeCount) {
    startServer();
    auto simulator = makePhone(phone);
    simulator->connect();
    clock->runUntilIdle();
    simulator->send(ControlMessage::keyframeRequest("too early"));
    clock->runUntilIdle();
    // An early message that decodes is logged and ignored, while an undecodable frame at this
    // stage ends the connection. The `bye` that follows can only be handled because the connection
    // is still open.
    EXPECT_EQ(lines("control_before_hello").back()["kind"], "keyframeRequest");
    EXPECT_TRUE(keyframeRequests().empty());
    simulator->send(ControlMessage::bye());
    clock->runUntilIdle();
    EXPECT_TRUE(simulator->observed().controlEnded);
    EXPECT_EQ(lines("receiver_dropped").back()["reason"], "bye");
    EXPECT_TRUE(simulator->messageKinds().empty());  // no final message
}

TEST_F(StreamServerControl, MessagesOfAnAcceptedPhoneReachTheEngineWithTheirLogLines) {
    startServer();
    std::vector<std::string> seen;
    std::optional<std::uint32_t> keyboardSession;
    std::optional<bool> targetOpen;
    callbacks->onReceiverStats = [&](const ReceiverStatsMessage&) { seen.push_back("stats"); };
    callbacks->onDisplayGeometry = [&](const DisplayGeometryMessage&) {
        seen.push_back("geometry");
    };
    callbacks->onReceiverSettings = [&](const SessionSettingsMessage&) {
        seen.push_back("settings");
    };
    callbacks->onPointer = [&](const PointerEventMessage&) { seen.push_back("pointer"); };
    callbacks->onKeyboard = [&](const KeyboardInputMessage&, std::uint32_t session) {
        keyboardSession = session;
    };
    callbacks->onKeyboardTarget = [&](bool open, std::uint32_t) { targetOpen = open; };
    callbacks->onReceiverUnpair = [&](const std::string& id) { seen.push_back("unpair " + id); };
    callbacks->onWakeDisplay = [&] { seen.push_back("wake"); };
    int controlData = 0;
    callbacks->onControlData = [&] { ++controlData; };

    // With false the phone is accepted but its video path is not opened. The test does that itself
    // later, with `openVideo` and `sendUDPHello`, so it can send input on both sides of that
    // point.
    auto simulator = connectPhone(phone, false);
    // Input before the video path: dropped, the first of a minute logged with its count.
    for (int i = 0; i < 3; ++i) simulator->send(ControlMessage::pointer(click()));
    simulator->send(ControlMessage::keyboard(KeyboardInputMessage::typing("x")));
    clock->runUntilIdle();
    auto early = lines("control_pointer_early");
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(early[0]["kind"], "secondaryClick");
    // The line is written at the first early click, so it counts just that one. The other two
    // clicks and the key "x" fall within the same minute and are only added up.
    EXPECT_EQ(early[0]["count"], 1);
    // The count lives as long as the server: the next phone's early input carries it on.
    advanceSeconds(61);
    // The first phone never opened its video path and is long past the 10 s allowed for it, so
    // this one does not meet a busy server.
    simulator = connectPhone(phone, false);
    simulator->send(ControlMessage::keyboard(KeyboardInputMessage::typing("y")));
    clock->runUntilIdle();
    early = lines("control_pointer_early");
    ASSERT_EQ(early.size(), 2u);
    EXPECT_EQ(early[1]["kind"], "keyboard");
    // The count covers what was held back since the last line plus the input that triggers this
    // one: two clicks, "x" and now "y" make 4.
    EXPECT_EQ(early[1]["count"], 4);
    EXPECT_TRUE(seen.empty());

    simulator->openVideo();
    clock->runUntilIdle();
    simulator->sendUDPHello();
    clock->runUntilIdle();
    ReceiverStatsMessage stats;
    // A value in `echo` is what asks for the reply. Exactly one `controlEcho` is expected back
    // below.
    stats.echo = 7;
    DisplayGeometryMessage geometry;
    geometry.revision = 3;
    geometry.usableWidthPx = 1179;
    geometry.usableHeightPx = 2556;
    geometry.scale = 3;
    geometry.posture = FoldPosture::noHinge;
    // Ten divisions are more than the log line shows: `control_geometry` lists eight of them, as
    // checked below.
    geometry.divisions = std::vector<RectValue>(10, RectValue{0, 0, 1, 1});
    SessionSettingsMessage settings;
    settings.quality = StreamQuality::high;
    for (const ControlMessage& message :
         {ControlMessage::receiverStats(stats), ControlMessage::displayGeometry(geometry),
          ControlMessage::sessionSettings(settings), ControlMessage::pointer(click()),
          ControlMessage::keyboard(KeyboardInputMessage::typing("z")),
          ControlMessage::keyboardTarget(KeyboardTargetMessage{}), ControlMessage::wakeDisplay(),
          ControlMessage::unpairDevice(), ControlMessage::pairReceived("x"),
          ControlMessage::disconnect(DisconnectMessage{"somethingElse"})}) {
        simulator->send(message);
    }
    clock->runUntilIdle();
    // The order must match the sending order. Keyboard input and the keyboard target are missing
    // from this list because their callbacks store into variables of their own. The unpair entry
    // carries the phone's device ID although the message itself names none.
    EXPECT_EQ(seen, (std::vector<std::string>{"stats", "geometry", "settings", "pointer", "wake",
                                              "unpair " + phone.deviceID}));
    EXPECT_EQ(keyboardSession, server->currentSession());
    // An empty optional does not equal false, so this also proves that the callback ran.
    EXPECT_EQ(targetOpen, false);
    EXPECT_GT(controlData, 0);
    // The statistics' echo comes back to a phone that asked for it.
    auto kinds = simulator->messageKinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Kind::controlEcho), 1);
    auto geometryLine = lines("control_geometry").back();
    EXPECT_EQ(geometryLine["posture"], "noHinge");
    EXPECT_EQ(geometryLine["divisions"].size(), 8u);
    EXPECT_TRUE(geometryLine["layout"].is_null());
    EXPECT_EQ(lines("receiver_settings_request").back()["quality"], "high");
    EXPECT_EQ(lines("control_unexpected").back()["kind"], "pair");
    EXPECT_EQ(lines("receiver_disconnect").back()["reason"], "somethingElse");
    EXPECT_FALSE(simulator->observed().controlEnded);  // a disconnect does not end it
}

TEST_F(StreamServerControl, TheVideoPathMustOpenWithinTenSecondsOfTheConfiguration) {
    startServer();
    auto onTime = connectPhone(phone, false);
    // The path opens 0.1 s before the deadline, and the clock then moves to 10.9 s. A deadline
    // that was still running after the path had opened would drop the phone there.
    advanceSeconds(9.9);
    onTime->openVideo();
    clock->runUntilIdle();
    onTime->sendUDPHello();
    clock->runUntilIdle();
    advanceSeconds(1);
    EXPECT_TRUE(server->receiverAttached());
    // The first phone has to leave before the second connects, or the second would be treated as a
    // busy case and never reach the video deadline.
    onTime->close();
    clock->runUntilIdle();

    auto late = connectPhone(phone, false);
    advanceSeconds(10);
    EXPECT_TRUE(late->observed().controlEnded);
    // A phone that is dropped for this reason is told so with a final `bye`, unlike one that said
    // `bye` itself, which gets no message.
    EXPECT_EQ(late->messageKinds().back(), Kind::bye);
    auto timeout = lines("video_path_timeout");
    // A single line in the whole run also shows that the phone that was on time caused none.
    ASSERT_EQ(timeout.size(), 1u);
    EXPECT_EQ(timeout[0]["after_s"], 10.0);
    EXPECT_EQ(dropped.back(), "video_path_timeout");
}

TEST_F(StreamServerControl, AnUnpairRequestWithoutAVerifiedDeviceIsIgnored) {
    // Without a verifier, and with unchecked devices accepted, the phone gets a full session but
    // its device ID has been confirmed by nobody. The request must then not reach
    // `onReceiverUnpair`, since it could name a pairing that is not the sender's. Both options are
    // set before `startServer`.
    options.deviceVerifier = nullptr;
    options.acceptUncheckedDevicesForTesting = true;
    startServer();
    bool unpaired = false;
    callbacks->onReceiverUnpair = [&](const std::string&) { unpaired = true; };
    auto simulator = connectPhone(phone, true);
    simulator->send(ControlMessage::unpairDevice());
    clock->runUntilIdle();
    EXPECT_FALSE(unpaired);
    EXPECT_EQ(lines("receiver_unpair_ignored").size(), 1u);
}

}  // namespace stream_server_control_tests
}  // namespace
}  // namespace duvela
