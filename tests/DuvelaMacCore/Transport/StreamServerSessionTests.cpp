// The hello and its device proof, the receiver session it opens and the stream configuration
// with the Mac's proof, in virtual time over the in-memory network.
#include "tests/DuvelaMacCore/Transport/VirtualStreamServer.h"

#include "DuvelaCommon/SecureTransport.h"
#include "DuvelaProtocol/ProtocolFeature.h"

namespace duvela {
namespace {
namespace stream_server_session_tests {

using testing::PhoneSimulator;
using Kind = ControlMessage::Kind;

// The same virtual server under a name of its own. Tests either let `connectPhone` send an
// ordinary hello or, when the hello or the dialling must differ, take the steps one by one with
// `makePhone`, `connect` and `sendHello`, running the queues idle after each.
class StreamServerSession : public testing::VirtualStreamServer {};

// The reason in the first disconnect message, or nothing if none came. Comparing an empty result
// with a text fails, so a phone that was closed without being told is caught too.
std::optional<std::string> disconnectReason(const PhoneSimulator::Observed& seen) {
    for (const ControlMessage& message : seen.messages) {
        if (message.kind() == Kind::disconnect) return message.payload<DisconnectMessage>().reason;
    }
    return std::nullopt;
}

TEST_F(StreamServerSession, AVerifiedHelloOpensASessionAndTheConfigurationCarriesTheMacProof) {
    startServer();
    std::vector<ReceiverPeer> prepared;
    StreamServer::Completion ready;
    // Keeps the completion instead of calling it, which holds the server between the accepted
    // hello and the stream configuration.
    callbacks->prepare = [&](const ReceiverPeer& peer, StreamServer::Completion done) {
        prepared.push_back(peer);
        ready = std::move(done);
    };
    auto simulator = connectPhone(phone, false);
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_EQ(prepared[0].deviceID, phone.deviceID);
    EXPECT_EQ(prepared[0].clientName, "Test iPhone");
    EXPECT_EQ(prepared[0].interfaceName, "wlan0");
    // `rfind` with position 0 only matches at the start of the text: the host is checked and the
    // port, which may vary, is left open.
    EXPECT_EQ(prepared[0].remote.rfind("192.168.1.20:", 0), 0u);
    EXPECT_FALSE(simulator->observed().streamConfig);  // not before the engine is ready
    // The session number exists as soon as the hello is accepted. The configuration must later
    // carry this same number.
    std::uint32_t session = server->currentSession();
    EXPECT_NE(session, 0u);

    // The engine may call the completion from any thread; it hops onto the server queue.
    std::thread([&] { ready(); }).join();
    clock->runUntilIdle();
    auto seen = simulator->observed();
    ASSERT_TRUE(seen.streamConfig);
    EXPECT_EQ(seen.streamConfig->sessionID, session);
    EXPECT_EQ(seen.macProofVerified, true);
    // The phone's link key is one the listeners accept, so "linkKey" stays when offered.
    EXPECT_TRUE(ProtocolFeature::listed(seen.streamConfig->features, ProtocolFeature::macProof));
    auto hello = lines("control_hello");
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_EQ(hello[0]["session"], session);
    EXPECT_EQ(hello[0]["device_model"], "iPhone16,1");
    EXPECT_EQ(hello[0]["route"], "wifi");
}

// Each case changes one thing about an otherwise valid hello and checks both sides: `reason` is
// the exact cause in the log, `sent` the word the phone gets. They differ on purpose, as several
// causes share "deviceNotVerified" on the wire.
TEST_F(StreamServerSession, RefusedProofsNameTheirReasonAndTellThePhoneWhatItUnderstands) {
    struct Case {
        const char* name;
        PhoneSimulator::HelloOptions hello;
        std::optional<StreamServer::DeviceLookup> lookup;  // replaces the paired device
        std::vector<std::string> features;
        std::string reason;
        std::string sent;
    };
    PhoneSimulator::HelloOptions valid;
    PhoneSimulator::HelloOptions noDevice;
    noDevice.withDeviceID = false;
    PhoneSimulator::HelloOptions noProof;
    noProof.proof = PhoneSimulator::Proof::none;
    PhoneSimulator::HelloOptions wrongSecret;
    wrongSecret.proof = PhoneSimulator::Proof::wrongSecret;
    const std::vector<std::string> both = {"macDisconnect", "deviceNotVerified"};
    const std::vector<Case> cases = {
        {"no device id", noDevice, {}, both, "no_device", "deviceNotVerified"},
        {"unknown device", valid, StreamServer::DeviceLookup::unknown(), both, "unknown_device",
         "deviceNotVerified"},
        {"removed device", valid, StreamServer::DeviceLookup::removed(), both, "removed_device",
         "deviceRemoved"},
        {"no proof", noProof, {}, both, "proof_unavailable", "deviceNotVerified"},
        {"proof under another secret", wrongSecret, {}, both, "bad_proof", "deviceNotVerified"},
        {"a phone that does not know deviceNotVerified",
         wrongSecret,
         {},
         {"macDisconnect"},
         "bad_proof",
         "deviceRemoved"},
    };
    startServer();
    bool prepared = false;
    // Set once for all the cases: a refused hello must never get as far as asking the engine to
    // prepare.
    callbacks->prepare = [&](const ReceiverPeer&, StreamServer::Completion) { prepared = true; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case. A case without a lookup gets the paired device back, so the
        // removed or unknown state of an earlier case does not carry over.
        devices[phone.deviceID] =
            c.lookup.value_or(StreamServer::DeviceLookup::known(phone.linkSecret));
        PhoneSimulator::Identity identity = phone;
        identity.features = c.features;
        auto simulator = makePhone(identity);
        simulator->connect();
        clock->runUntilIdle();
        simulator->sendHello(c.hello);
        clock->runUntilIdle();
        auto seen = simulator->observed();
        EXPECT_EQ(disconnectReason(seen), c.sent);
        EXPECT_TRUE(seen.controlEnded);
        auto rejected = lines("control_device_rejected");
        ASSERT_FALSE(rejected.empty());
        EXPECT_EQ(rejected.back()["reason"], c.reason);
        EXPECT_EQ(rejected.back()["sent"], c.sent);
        // No session was opened for the refused hello.
        EXPECT_EQ(server->currentSession(), 0u);
        simulator->close();
        clock->runUntilIdle();
    }
    EXPECT_FALSE(prepared);
    // Phones that could be told why were not blocked.
    EXPECT_TRUE(lines("receiver_blocked").empty());
}

TEST_F(StreamServerSession, AProofMadeOnAnotherConnectionOrOverAnotherSuiteIsRefused) {
    startServer();
    // The first phone's binding, offered by a second connection as its own.
    auto first = makePhone(phone);
    first->connect();
    clock->runUntilIdle();
    auto binding = first->observed().channelBinding;
    ASSERT_TRUE(binding);
    // The binding is kept as a copy and its connection closed, so the replay is the only
    // connection left when the second phone comes.
    first->close();
    clock->runUntilIdle();

    PhoneSimulator::HelloOptions replayed;
    replayed.proof = PhoneSimulator::Proof::otherBinding;
    replayed.proofBinding = binding;
    auto second = makePhone(phone);
    second->connect();
    clock->runUntilIdle();
    second->sendHello(replayed);
    clock->runUntilIdle();
    // The phone is told only that it was not verified. That the proof itself failed is found in
    // the log alone.
    EXPECT_EQ(disconnectReason(second->observed()), "deviceNotVerified");
    EXPECT_EQ(lines("control_device_rejected").back()["reason"], "bad_proof");
}

TEST_F(StreamServerSession, WithoutADeviceVerifierEveryHelloIsRefusedUnlessTestsSayOtherwise) {
    // Must come before `startServer`, as the server is made with the options of that moment. No
    // verifier means that no device can be proved, so the hello is refused and not let through.
    options.deviceVerifier = nullptr;
    startServer();
    auto refused = connectPhone(phone, false);
    EXPECT_EQ(lines("control_device_rejected").back()["reason"], "no_verifier");
    EXPECT_TRUE(refused->observed().controlEnded);
    EXPECT_EQ(lines("server_security").back()["device_check"], false);

    // The wire tests' switch: any hello passes unchecked, no device and no Mac proof.
    server->stop("macStopped");
    // Takes effect with the server made by the next `startServer`; the stopped one keeps what it
    // was built with.
    options.acceptUncheckedDevicesForTesting = true;
    std::vector<ReceiverPeer> prepared;
    startServer();
    callbacks->prepare = [&](const ReceiverPeer& peer, StreamServer::Completion done) {
        prepared.push_back(peer);
        done();
    };
    auto unchecked = connectPhone(phone, false);
    ASSERT_EQ(prepared.size(), 1u);
    // The phone did send its device id, but nobody checked it, so it is not passed on as if it
    // were proven. Without a proven device there is also no secret to make a Mac proof with.
    EXPECT_EQ(prepared[0].deviceID, std::nullopt);
    auto seen = unchecked->observed();
    ASSERT_TRUE(seen.streamConfig);
    EXPECT_EQ(seen.streamConfig->macProof, std::nullopt);
}

TEST_F(StreamServerSession, AnOldProtocolAndARepeatedHelloAreRefusedOrIgnored) {
    startServer();
    PhoneSimulator::Identity old = phone;
    old.protocolVersion = 0;
    old.features = {};  // cannot be told: blocked for 60 s and sent bye
    auto simulator = connectPhone(old, false);
    ASSERT_EQ(lines("control_hello").size(), 1u);
    ASSERT_EQ(lines("receiver_too_old").size(), 1u);
    auto blocked = lines("receiver_blocked");
    ASSERT_EQ(blocked.size(), 1u);
    EXPECT_EQ(blocked[0]["seconds"], 60.0);
    EXPECT_EQ(simulator->messageKinds(), std::vector<Kind>{Kind::bye});
    // The hello was logged, but the session was never accepted, so the owner hears of no drop.
    EXPECT_EQ(dropped, std::vector<std::string>{});  // never accepted

    // One second beyond the 60 s block. The block goes by host, and the next phone comes from the
    // same one.
    advanceSeconds(61);
    auto again = connectPhone(phone, true);
    // A second hello on a connection that already streams is logged and otherwise ignored:
    // `readyCount` stays at 1.
    again->sendHello();
    clock->runUntilIdle();
    EXPECT_EQ(lines("control_hello_again").size(), 1u);
    EXPECT_EQ(readyCount, 1);
}

TEST_F(StreamServerSession, PeerTextsAreCleanedAndFeaturesClippedInTheLog) {
    startServer();
    std::vector<ReceiverPeer> prepared;
    callbacks->prepare = [&](const ReceiverPeer& peer, StreamServer::Completion done) {
        prepared.push_back(peer);
        done();
    };
    PhoneSimulator::Identity noisy = phone;
    // Only control characters and white space: nothing is left after cleaning, and the name falls
    // back to "iPhone".
    noisy.clientName = "\x01\x02\t\n";
    // The outer spaces go, and the bell character with the spaces around it shrinks to a single
    // space: "iPhone 16".
    noisy.deviceModel = "  iPhone\x07  16  ";
    // The escape character is removed, so the rest is harmless text in a terminal. In the version
    // below it is the angle brackets that go.
    noisy.systemVersion = "\x1b[31m";
    noisy.appVersion = "1.4 <script>";
    for (int i = 0; i < 20; ++i) noisy.features.push_back("extra" + std::to_string(i));
    connectPhone(noisy, false);
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_EQ(prepared[0].clientName, "iPhone");
    EXPECT_EQ(prepared[0].deviceModel, "iPhone 16");
    EXPECT_EQ(prepared[0].systemVersion, "[31m");
    EXPECT_EQ(prepared[0].appVersion, "1.4 script");
    // The peer keeps the full list, since decisions are made from it. Only the log line is cut to
    // 16 entries.
    EXPECT_EQ(prepared[0].features.size(), noisy.features.size());
    auto hello = lines("control_hello").back();
    EXPECT_EQ(hello["features"].size(), 16u);
    EXPECT_EQ(hello["client"], "iPhone");
}

// Runs the server twice, once with the device's own secret among the listener keys and once with a
// different key there. The feature may be announced only in the first case, as the phone could not
// open a connection under a key the listeners do not hold.
TEST_F(StreamServerSession, TheLinkKeyFeatureStaysOnlyForAKeyTheListenersAccept) {
    struct Case {
        const char* name;
        bool deviceKeyListened;
        bool kept;
    };
    for (const Case& c : {Case{"its own link key", true, true},
                          Case{"a key the listeners do not hold", false, false}}) {
        SCOPED_TRACE(c.name);
        // The device's secret is known to the verifier; the listeners may hold another key.
        options.linkSecrets = {c.deviceKeyListened ? phone.linkSecret : Bytes(32, 0x11)};
        options.pairingKey = Bytes(32, 0x33);
        startServer();
        callbacks->makeStreamConfig = [](std::uint32_t session, std::uint16_t udpPort) {
            auto config =
                StreamConfigMessage::make(session, VideoCodecName::h264, 1280, 720, 60, udpPort);
            // Offered twice, with another feature in between: the filter has to take out every
            // "linkKey" and leave "highFrameRate" in place.
            config.features = std::vector<std::string>{"linkKey", "highFrameRate", "linkKey"};
            return config;
        };
        PhoneSimulator::Identity identity = phone;
        auto simulator = makePhone(identity);
        if (!c.deviceKeyListened) {
            // The phone comes in under the shared key, then proves its device.
            auto dial = [this](const platform::NetParameters& parameters,
                               const platform::Endpoint& to)
                -> std::expected<std::shared_ptr<platform::Connection>, platform::NetError> {
                platform::MemoryDial dialOptions;
                dialOptions.from = {"192.168.1.20", 0, "wlan0"};
                auto listener = network->listener(parameters.transport, to.port);
                // Takes the key from the listener itself. The phone's own link secret would fail
                // the handshake in this case, and the hello would never be reached.
                dialOptions.key = listener->parameters().tls->preSharedKeys.front();
                return network->dial(parameters.transport, to.port, dialOptions);
            };
            // Replaces the simulator made above, which was never connected. The identity is the
            // same, so the hello still proves the device with its own secret.
            simulator = PhoneSimulator::make(
                identity, {phoneQueue, dial, "192.168.1.10", *server->boundTCPPort()});
        }
        simulator->connect();
        clock->runUntilIdle();
        simulator->sendHello();
        clock->runUntilIdle();
        auto seen = simulator->observed();
        ASSERT_TRUE(seen.streamConfig);
        EXPECT_EQ(ProtocolFeature::listed(seen.streamConfig->features, ProtocolFeature::linkKey),
                  c.kept);
        EXPECT_TRUE(
            ProtocolFeature::listed(seen.streamConfig->features, ProtocolFeature::highFrameRate));
        // Holds in both cases: the Mac proof rests on the device's secret from the verifier, not
        // on the key that opened the connection.
        EXPECT_EQ(seen.macProofVerified, true);
        // The phone and the server are ended and the queues emptied before the next case starts a
        // server in the same fixture.
        simulator->close();
        server->stop("macStopped");
        clock->runUntilIdle();
    }
}

TEST_F(StreamServerSession, TheDeviceIsCheckedAgainBeforeTheConfigurationAndOnTicks) {
    startServer();
    StreamServer::Completion ready;
    callbacks->prepare = [&](const ReceiverPeer&, StreamServer::Completion done) {
        ready = std::move(done);
    };
    // Removed while the engine prepares: the configuration never goes out.
    auto first = connectPhone(phone, false);
    devices[phone.deviceID] = StreamServer::DeviceLookup::removed();
    ready();
    clock->runUntilIdle();
    EXPECT_FALSE(first->observed().streamConfig);
    EXPECT_EQ(disconnectReason(first->observed()), "deviceRemoved");
    EXPECT_EQ(lines("control_device_revoked").back()["when"], "stream_config");
    // This session had been accepted, so unlike a refused hello it is reported to the owner as
    // dropped.
    EXPECT_EQ(dropped, std::vector<std::string>{"device_removed"});

    // Re-paired under the same id while streaming: the next tick drops it.
    devices[phone.deviceID] = StreamServer::DeviceLookup::known(phone.linkSecret);
    // Replaces the handler that holds completions, so that the second phone can reach its video
    // path.
    callbacks->prepare = [](const ReceiverPeer&, StreamServer::Completion done) { done(); };
    auto second = connectPhone(phone, true);
    ASSERT_TRUE(server->receiverAttached());
    // The control case: with an unchanged secret a tick must leave the session running.
    server->tick();
    clock->runUntilIdle();
    EXPECT_TRUE(server->receiverAttached());
    // The lookup still says known, but with another secret. The check must compare the secret the
    // session was opened with; looking only at known or removed would keep the old phone on.
    devices[phone.deviceID] = StreamServer::DeviceLookup::known(Bytes(32, 0x77));
    server->tick();
    clock->runUntilIdle();
    EXPECT_FALSE(server->receiverAttached());
    EXPECT_EQ(lines("control_device_revoked").back()["when"], "tick");
    EXPECT_TRUE(second->observed().controlEnded);
}

TEST_F(StreamServerSession, ALateCompletionOrAMissingConfigurationIsHandled) {
    startServer();
    std::vector<StreamServer::Completion> completions;
    callbacks->prepare = [&](const ReceiverPeer&, StreamServer::Completion done) {
        completions.push_back(std::move(done));
    };
    // This phone leaves while its preparation is still open, and a second one takes its place, so
    // two completions wait at the same time.
    auto first = connectPhone(phone, false);
    first->close();
    clock->runUntilIdle();
    auto second = connectPhone(phone, false);
    ASSERT_EQ(completions.size(), 2u);
    // Each completion belongs to the session it was made for. Called late, it must not send a
    // configuration to the phone that is connected now.
    completions[0]();  // for the phone that went away
    clock->runUntilIdle();
    EXPECT_EQ(lines("stream_config_skipped").back()["reason"], "receiver_changed");
    EXPECT_FALSE(second->observed().streamConfig);

    // The engine has nothing to configure: the phone is dropped as a failed preparation.
    callbacks->makeStreamConfig = [](std::uint32_t, std::uint16_t) {
        return std::optional<StreamConfigMessage>();
    };
    completions[1]();
    clock->runUntilIdle();
    EXPECT_EQ(lines("stream_config_unavailable").size(), 1u);
    EXPECT_EQ(disconnectReason(second->observed()), "prepareFailed");
    EXPECT_EQ(dropped.back(), "stream_config_unavailable");
}

TEST_F(StreamServerSession, AConfigurationThatCannotBeEncodedDropsThePhoneAtOnce) {
    startServer();
    callbacks->makeStreamConfig = [](std::uint32_t session, std::uint16_t udpPort) {
        auto config =
            StreamConfigMessage::make(session, VideoCodecName::hevc, 1920, 1080, 60, udpPort);
        // More than one frame may carry.
        config.name = std::string(1'100'000, 'x');
        return config;
    };
    auto simulator = connectPhone(phone, false);
    // All of this is already there when `connectPhone` returns, with no time advanced by the test.
    EXPECT_EQ(lines("stream_config_unencodable").size(), 1u);
    EXPECT_EQ(disconnectReason(simulator->observed()), "prepareFailed");
    EXPECT_EQ(dropped, std::vector<std::string>{"stream_config_unencodable"});
    // The drop must not wait for the video path deadline, since a phone without a configuration
    // would never open that path.
    EXPECT_TRUE(lines("video_path_timeout").empty());
}

}  // namespace stream_server_session_tests
}  // namespace
}  // namespace duvela
