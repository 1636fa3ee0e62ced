// The stream server over real sockets on 127.0.0.1 with the phone simulator: the whole road from
// the TLS-PSK control connection to a ready DTLS video path, as a phone walks it, and the run log
// it leaves.
#include <gtest/gtest.h>

#include "DuvelaCommon/RunLogger.h"
#include "DuvelaCommon/SecureTransport.h"
#include "DuvelaMacCore/Transport/StreamServer.h"
#include "Platform/Runtime/AsioSerialQueue.h"
#include "app/LinuxEngineServices.h"
#include "tests/DuvelaMacCore/Transport/ServerCallbacks.h"
#include "tests/support/LogLines.h"
#include "tests/support/NetLoopback.h"
#include "tests/support/RunLogReport.h"
#include "tests/support/SecretScan.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/phone/PhoneSimulator.h"

namespace duvela {
namespace {

using testing::PhoneSimulator;

// Uses the services the Linux app gives its server, so callbacks arrive outside the test's thread
// and real time passes. The test therefore never reads the counters directly: callbacks change
// them inside `recorder.update` and the test waits with `recorder.waitUntil`. No clock can be
// advanced here, so the deadlines are left to the tests on virtual time.
class StreamServerLoopbackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logger = *RunLogger::create(folder.path(), "stream", false, std::nullopt);
        // A fresh key for each test. The listeners and the verifier both get it, so the phone can
        // open the TLS connection and also prove its device. It has to be set before the options
        // copy it.
        phone.linkSecret = SecureTransport::randomKey();
        StreamServer::Options options;
        options.linkSecrets = {phone.linkSecret};
        options.refuseWhileBusy = true;
        options.deviceVerifier = [this](const std::string& id) {
            if (id == phone.deviceID) return StreamServer::DeviceLookup::known(phone.linkSecret);
            return StreamServer::DeviceLookup::unknown();
        };
        server = StreamServer::make(options, logger, callbacks->delegates(),
                                    LinuxEngineServices::serverServices());
        callbacks->makeStreamConfig = [](std::uint32_t session, std::uint16_t udpPort) {
            return StreamConfigMessage::make(session, VideoCodecName::hevc, 1920, 1080, 60,
                                             udpPort);
        };
        // The engine's preparation is taken as done at once, so the stream configuration follows
        // the accepted hello without a further step by the test.
        callbacks->prepare = [](const ReceiverPeer&, StreamServer::Completion done) { done(); };
        callbacks->onReceiverReady = [this] { recorder.update([&] { ++ready; }); };
        callbacks->onListenerReady = [this](const std::string&, std::optional<std::uint16_t>) {
            recorder.update([&] { ++listening; });
        };
        ASSERT_TRUE(server->start().has_value());
        // One report comes from each of the two listeners, control and video. Waiting for both
        // means that the TCP port `makePhone` dereferences is there and the phone can go on to the
        // video path.
        ASSERT_TRUE(recorder.waitUntil([&] { return listening == 2; }));
    }
    void TearDown() override {
        // The test below stops and resets the server itself, hence the null check.
        if (server) server->stop("macStopped");
    }

    // Only valid after `SetUp` has seen the listeners ready, as the port is dereferenced
    // unchecked. The phone is not connected yet.
    std::shared_ptr<PhoneSimulator> makePhone(PhoneSimulator::Identity identity) {
        return PhoneSimulator::make(std::move(identity),
                                    {phoneQueue, platform::systemConnectionFactory(), "127.0.0.1",
                                     *server->boundTCPPort()});
    }

    testing::TemporaryDirectory folder;
    std::shared_ptr<RunLogger> logger;
    PhoneSimulator::Identity phone;
    std::shared_ptr<platform::AsioSerialQueue> phoneQueue =
        platform::AsioSerialQueue::create("test.phone");
    std::shared_ptr<testing::ServerCallbacks> callbacks =
        std::make_shared<testing::ServerCallbacks>();
    std::shared_ptr<StreamServer> server;
    testing::Recorder recorder;
    int ready = 0;
    int listening = 0;
};

TEST_F(StreamServerLoopbackTest, AVerifiedPhoneReachesAReadyVideoPath) {
    auto simulator = makePhone(phone);
    simulator->connect();
    ASSERT_TRUE(simulator->waitUntil(
        [](const auto& o) { return o.controlState == platform::ConnectionState::ready; }));
    simulator->sendHello();
    ASSERT_TRUE(simulator->waitUntil([](const auto& o) { return o.streamConfig.has_value(); }));
    // A snapshot that outlives the connection: the secrets searched for at the end come from it,
    // after the server is gone.
    auto seen = simulator->observed();
    EXPECT_EQ(seen.macProofVerified, true);
    EXPECT_NE(seen.streamConfig->sessionID, 0u);
    // The phone and the server must agree on the session number, and 0 is what the server reports
    // when it has no session.
    EXPECT_EQ(seen.streamConfig->sessionID, server->currentSession());
    EXPECT_TRUE(ProtocolFeature::listed(seen.streamConfig->features, ProtocolFeature::macProof));

    simulator->openVideo();
    ASSERT_TRUE(simulator->waitUntil(
        [](const auto& o) { return o.videoState == platform::ConnectionState::ready; }));
    // The DTLS connection alone does not make the receiver ready; the phone's UDP hello over it
    // does.
    simulator->sendUDPHello();
    ASSERT_TRUE(recorder.waitUntil([&] { return ready == 1; }));
    EXPECT_TRUE(server->receiverAttached());
    auto lines = testing::logLines(*logger, "video_path_ready");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["cipher"], "0xCCAC");
    EXPECT_GE(lines[0]["max_datagram"].get<int>(), 1200);

    // The phone measures the clock through the Mac's pongs.
    simulator->sendClockPing();
    ASSERT_TRUE(simulator->waitUntil([](const auto& o) { return !o.clockSamples.empty(); }));

    server->stop("macStopped");
    server.reset();
    // Waiting for the end of the control connection makes sure the goodbye has been received
    // before the kinds are read. The last message must be the disconnect, so it has to be
    // delivered before the connection closes; on failure the connection error is printed.
    ASSERT_TRUE(simulator->waitUntil([](const auto& o) { return o.controlEnded; }));
    auto kinds = simulator->messageKinds();
    ASSERT_FALSE(kinds.empty());
    auto error = simulator->observed().controlError;
    EXPECT_EQ(kinds.back(), ControlMessage::Kind::disconnect)
        << (error ? error->description() : std::string("no error"));

    // The run log, zipped as a support report, carries none of the secrets of the exchange.
    logger->close();
    // Both values are dereferenced in the list below, so the test stops here if either is missing.
    ASSERT_TRUE(seen.channelBinding.has_value());
    ASSERT_TRUE(seen.streamConfig->macProof.has_value());
    const std::vector<testing::SecretSample> secrets{
        {"link secret", phone.linkSecret},
        {"device proof", SecureTransport::hmac(phone.linkSecret, *seen.channelBinding)},
        {"Mac proof", *seen.streamConfig->macProof},
        {"channel binding", *seen.channelBinding},
    };
    const std::string report = testing::runLogReportText(folder.path());
    // Shows that the report really holds this run's events. Without it an empty or unreadable
    // report would pass the search for secrets.
    ASSERT_NE(report.find("\"video_path_ready\""), std::string::npos);
    // `findSecrets` gives back a list of what it found, so comparing with an empty list makes a
    // failure print the finds.
    EXPECT_EQ(testing::findSecrets(report, secrets), std::vector<std::string>{});
}

}  // namespace
}  // namespace duvela
