// The stream server over real TLS and DTLS sockets on 127.0.0.1 with the phone simulator, its
// timing rules in virtual time: the server and the phones run on manual queues (the sockets sit
// on the network layer's own I/O loop), real packets are awaited with bounded waits and the
// deadlines come by advancing the clock.
#include <gtest/gtest.h>

#include "DuvelaCommon/RunLogger.h"
#include "DuvelaMacCore/Transport/StreamServer.h"
#include "Platform/Runtime/ManualQueue.h"
#include "tests/DuvelaMacCore/Transport/LoopbackStreamServer.h"
#include "tests/DuvelaMacCore/Transport/ServerCallbacks.h"
#include "tests/support/LogLines.h"
#include "tests/support/NetLoopback.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/phone/PhoneSimulator.h"

namespace duvela {
namespace {
namespace stream_server_end_to_end_tests {

using testing::PhoneSimulator;
using Kind = ControlMessage::Kind;
// Nanoseconds per second, the unit `clock->advance` takes: `3 * secondNs + 400'000'000` is 3.4 s.
constexpr std::uint64_t secondNs = 1'000'000'000;

using testing::pumpUntil;
using testing::SilentClient;

// Runs one server and its phones on three manual queues that share a single virtual clock. Nothing
// on those queues moves by itself: each helper sends something and then drives the clock with
// `runUntil` until the wished state shows. Tests first adjust `options`, then call `startServer`,
// then walk phones as far as they need with `makePhone`, `helloPhone` or `streamingPhone`.
// `dropped`, `ready` and the run log tell what the server made of it.
class StreamServerEndToEnd : public ::testing::Test {
  protected:
    StreamServerEndToEnd() {
        logger = *RunLogger::create(folder.path(), "e2e", false, std::nullopt);
        options.linkSecrets = {phone.linkSecret};
        options.refuseWhileBusy = true;
        options.localNetworkOnly = true;
        // The verifier reads `devices` anew at each call, so a test can remove a device while the
        // server runs and the next check sees it. An id that is not in the map is reported as
        // unknown.
        options.deviceVerifier = [this](const std::string& id) {
            auto found = devices.find(id);
            return found == devices.end() ? StreamServer::DeviceLookup::unknown() : found->second;
        };
        devices[phone.deviceID] = StreamServer::DeviceLookup::known(phone.linkSecret);
    }
    // Phones go first, then the server is stopped and released. The callbacks and the verifier
    // capture `this`, so this must be done while the members still exist.
    ~StreamServerEndToEnd() override {
        phones.clear();
        if (server) server->stop("macStopped");
        server.reset();
        // The predicate is never true, so this runs for its full 20 ms and lets work left over
        // from the stop finish before the queues are destroyed.
        clock->runUntil([] { return false; }, std::chrono::milliseconds(20));
    }

    // Builds the server from `options` as they stand now, so tests change the options before this
    // call. Handlers on `callbacks` can still be set later: the delegates are handed over first
    // and the handlers filled in afterwards, here and in the tests.
    void startServer() {
        server = StreamServer::make(options, logger, callbacks->delegates(),
                                    testing::loopbackServices(clock, serverQueue, sendQueue));
        callbacks->makeStreamConfig = [](std::uint32_t session, std::uint16_t udpPort) {
            return StreamConfigMessage::make(session, VideoCodecName::hevc, 1920, 1080, 60,
                                             udpPort);
        };
        callbacks->onReceiverReady = [this] { ++ready; };
        callbacks->onReceiverDropped = [this](const std::string& reason) {
            dropped.push_back(reason);
        };
        ASSERT_TRUE(server->start().has_value());
        // `start()` may return before the sockets are bound, so the port is awaited. `makePhone`
        // dereferences the bound TCP port unchecked and relies on this having succeeded.
        ASSERT_TRUE(clock->runUntil([&] { return server->boundUDPPort().has_value(); }));
    }

    // Creates a phone aimed at the server's control port without connecting it. It is also kept in
    // `phones`, so it lives until the fixture ends even if the test lets go of its pointer.
    std::shared_ptr<PhoneSimulator> makePhone(PhoneSimulator::Identity identity) {
        auto simulator = PhoneSimulator::make(
            std::move(identity), {phoneQueue, platform::systemConnectionFactory(), "127.0.0.1",
                                  *server->boundTCPPort()});
        phones.push_back(simulator);
        return simulator;
    }
    // Fetches `observed()` again at each turn, so the predicate judges the phone's current state
    // and not an old snapshot. The result is false when the bounded wait runs out.
    bool until(const std::shared_ptr<PhoneSimulator>& simulator,
               const std::function<bool(const PhoneSimulator::Observed&)>& predicate) {
        return clock->runUntil([&] { return predicate(simulator->observed()); });
    }
    // The hello goes out only once the control connection is ready. `EXPECT_TRUE` is used because
    // googletest's `ASSERT_` macros need a function that returns void; after a failed wait the
    // helper therefore carries on.
    std::shared_ptr<PhoneSimulator> helloPhone(PhoneSimulator::Identity identity,
                                               PhoneSimulator::HelloOptions hello = {}) {
        auto simulator = makePhone(std::move(identity));
        simulator->connect();
        EXPECT_TRUE(until(simulator, [](const auto& o) {
            return o.controlState == platform::ConnectionState::ready;
        }));
        simulator->sendHello(hello);
        return simulator;
    }
    // Walks a phone to a ready video path in the order the protocol asks for: hello, stream
    // configuration, video connection, UDP hello. The server reports the receiver as ready only
    // after the last step.
    std::shared_ptr<PhoneSimulator> streamingPhone() {
        auto simulator = helloPhone(phone);
        EXPECT_TRUE(until(simulator, [](const auto& o) { return o.streamConfig.has_value(); }));
        simulator->openVideo();
        EXPECT_TRUE(until(simulator, [](const auto& o) {
            return o.videoState == platform::ConnectionState::ready;
        }));
        // Taken before the UDP hello and compared with `>`, so the helper also works for a second
        // phone in one test: the first call waits for 0 to become 1, the next for 1 to become 2.
        int before = ready;
        simulator->sendUDPHello();
        EXPECT_TRUE(clock->runUntil([&] { return ready > before; }));
        return simulator;
    }
    std::vector<nlohmann::json> lines(std::string_view event) const {
        return testing::logLines(*logger, event);
    }

    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    // Refers to `*clock`, so it has to be declared after `clock` and is destroyed before it.
    platform::ScopedClockSource scopedClock{*clock};
    std::shared_ptr<platform::ManualQueue> serverQueue =
        std::make_shared<platform::ManualQueue>(clock, "duvela.server");
    std::shared_ptr<platform::ManualQueue> sendQueue =
        std::make_shared<platform::ManualQueue>(clock, "duvela.server.send");
    std::shared_ptr<platform::ManualQueue> phoneQueue =
        std::make_shared<platform::ManualQueue>(clock, "phone");
    // Declared before `logger`, so the fixture lets go of its logger before the directory that
    // holds the log is removed.
    testing::TemporaryDirectory folder;
    std::shared_ptr<RunLogger> logger;
    PhoneSimulator::Identity phone;
    std::map<std::string, StreamServer::DeviceLookup> devices;
    StreamServer::Options options;
    std::shared_ptr<testing::ServerCallbacks> callbacks =
        std::make_shared<testing::ServerCallbacks>();
    std::shared_ptr<StreamServer> server;
    std::vector<std::shared_ptr<PhoneSimulator>> phones;
    // The reasons given to `onReceiverDropped`, oldest first. A refused phone that was never
    // accepted adds nothing here.
    std::vector<std::string> dropped;
    int ready = 0;
};

TEST_F(StreamServerEndToEnd, AStreamingPhoneIsDroppedWhenSilentAndItsDeviceRemovedAtATick) {
    startServer();
    auto simulator = streamingPhone();
    EXPECT_EQ(lines("video_path_ready").back()["cipher"], "0xCCAC");
    // Silence after acceptance ends the session with its length in the reason.
    clock->advance(3 * secondNs + 400'000'000);
    server->checkSilence(3.0);
    ASSERT_TRUE(clock->runUntil([&] { return !dropped.empty(); }));
    EXPECT_EQ(dropped.back(), "silence 3.4s");

    // A removed device goes at the next tick.
    auto again = streamingPhone();
    // The phone is streaming and not silent now; only the lookup result changes. `tick()` asks the
    // verifier again and finds the device removed.
    devices[phone.deviceID] = StreamServer::DeviceLookup::removed();
    server->tick();
    ASSERT_TRUE(until(again, [](const auto& o) { return o.controlEnded; }));
    EXPECT_EQ(dropped.back(), "device_removed");
    EXPECT_EQ(lines("control_device_revoked").back()["when"], "tick");
}

TEST_F(StreamServerEndToEnd, AProofFromAnotherConnectionAndASilentPhoneAreRefused) {
    startServer();
    // Connects but sends no hello. It serves twice: its channel binding is the one to be replayed,
    // and later it is the silent phone.
    auto first = makePhone(phone);
    first->connect();
    ASSERT_TRUE(until(first, [](const auto& o) { return o.channelBinding.has_value(); }));
    PhoneSimulator::HelloOptions replay;
    // The proof is made with the right secret but over the first connection's binding. Since the
    // binding differs for each connection, the server cannot match it on the second one.
    replay.proof = PhoneSimulator::Proof::otherBinding;
    replay.proofBinding = first->observed().channelBinding;
    auto thief = helloPhone(phone, replay);
    ASSERT_TRUE(until(thief, [](const auto& o) { return o.controlEnded; }));
    auto messages = thief->observed().messages;
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].payload<DisconnectMessage>().reason, "deviceNotVerified");

    // The first phone never says hello: five seconds later it is gone.
    clock->advance(5 * secondNs);
    ASSERT_TRUE(until(first, [](const auto& o) { return o.controlEnded; }));
    // Exactly one line: the refused second phone did send its hello, so it must not be counted
    // here as well.
    EXPECT_EQ(lines("control_no_hello").size(), 1u);
}

TEST_F(StreamServerEndToEnd, ASecondPhoneGetsTheBusyTreatment) {
    startServer();
    std::vector<bool> busy;
    callbacks->onReceiverRefusedBusy = [&](const std::string&, bool same) { busy.push_back(same); };
    auto first = streamingPhone();
    PhoneSimulator::Identity other = phone;
    // Another device id with the same link secret, known to the verifier, so the refusal comes
    // from the server being busy and not from a failed proof.
    other.deviceID = "SECOND";
    devices[other.deviceID] = StreamServer::DeviceLookup::known(phone.linkSecret);
    auto second = helloPhone(other);
    ASSERT_TRUE(until(second, [](const auto& o) { return o.controlEnded; }));
    EXPECT_EQ(second->messageKinds(), std::vector<Kind>{Kind::bye});
    // Same host: the owner learns it may be the same phone coming back.
    EXPECT_EQ(busy, std::vector<bool>{true});
    // The refusal must leave the first phone's session alone.
    EXPECT_TRUE(server->receiverAttached());
}

TEST_F(StreamServerEndToEnd, NineSilentConnectsEvictTheFirstAndStrangersAreRefused) {
    options.localCheck = [](const platform::Endpoint& endpoint) {
        return endpoint.host != "127.0.0.2";
    };
    startServer();
    std::uint16_t port = *server->boundTCPPort();
    std::vector<std::unique_ptr<SilentClient>> silent;
    // From nine loopback addresses, so that the per-peer limit is not what evicts.
    for (int i = 0; i < 9; ++i) {
        std::string from = "127.0.1." + std::to_string(i + 1);
        silent.push_back(std::make_unique<SilentClient>(port, from.c_str()));
        // Admitted one after the other, in this order.
        clock->runUntil([] { return false; }, std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(pumpUntil(*clock, [&] { return silent[0]->closedByServer(); }));
    for (std::size_t i = 1; i < silent.size(); ++i) EXPECT_FALSE(silent[i]->closedByServer());
    EXPECT_EQ(lines("control_pending_evicted").size(), 1u);

    int notLocal = 0;
    callbacks->onRefusedNotLocal = [&] { ++notLocal; };
    SilentClient stranger(port, "127.0.0.2");
    ASSERT_TRUE(pumpUntil(*clock, [&] { return stranger.closedByServer(); }));
    EXPECT_EQ(notLocal, 1);
    EXPECT_EQ(lines("control_refused_not_local").size(), 1u);
}

}  // namespace stream_server_end_to_end_tests
}  // namespace
}  // namespace duvela
