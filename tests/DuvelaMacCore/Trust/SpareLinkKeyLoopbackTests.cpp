// A phone paired while the stream server runs, over real sockets on 127.0.0.1: the pairing flow
// hands it a spare link key that the running listeners already accept, and the phone connects
// with it at once, proves its device, checks the Mac's proof and opens its video path. The run log
// of the whole exchange, zipped as a support report, carries none of the secrets used.
#include <future>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DuvelaCommon/RunLogger.h"
#include "DuvelaCommon/SecureTransport.h"
#include "DuvelaMacCore/Transport/StreamServer.h"
#include "DuvelaMacCore/Trust/DeviceSecretCache.h"
#include "DuvelaMacCore/Trust/LinkKeyKeeper.h"
#include "DuvelaMacCore/Trust/PairingServer.h"
#include "DuvelaProtocol/PairingNames.h"
#include "DuvelaProtocol/PairingTicket.h"
#include "DuvelaProtocol/ProtocolFeature.h"
#include "Platform/Runtime/AsioSerialQueue.h"
#include "app/LinuxEngineServices.h"
#include "tests/DuvelaMacCore/Transport/ServerCallbacks.h"
#include "tests/support/LogLines.h"
#include "tests/support/NetLoopback.h"
#include "tests/support/PairingClient.h"
#include "tests/support/RunLogReport.h"
#include "tests/support/SecretScan.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/phone/PhoneSimulator.h"

namespace duvela {
namespace {

using testing::PairingClient;
using testing::PhoneSimulator;

// The stream server's options, the pairing ticket and the grant all carry this same id.
constexpr std::string_view macID = "5A1B2C3D-0000-4000-8000-ABCDEFABCDEF";
constexpr std::string_view newDeviceID = "0E0C4B7A-1111-4222-8333-944455566677";

TEST(SpareLinkKeyLoopbackTest, APhonePairedWhileTheServerRunsConnectsWithItsSpareKey) {
    testing::TemporaryDirectory folder;
    const auto logs = folder.path() / "logs";
    auto created = RunLogger::create(logs, RunLogger::applicationName, false, std::nullopt);
    ASSERT_TRUE(created) << created.error().description();
    std::shared_ptr<RunLogger> logger = *created;

    // The pairing flow's state, touched only on its own queue once the servers run: no phone
    // paired yet, a shared pairing key in the keychain, link secrets in the cache.
    const Bytes firstSharedKey = SecureTransport::randomKey();
    // A separate copy, because the keeper's second callback may replace it. The first key is kept
    // so that the scan at the end can look for both.
    Bytes sharedKey = firstSharedKey;
    bool sharedRetired = false;
    std::vector<std::string> pairedIDs;
    // The lookup behind the cache finds nothing, so the only device secret it can return is the
    // one stored when the grant is made. It is shared because the server's verifier holds it too.
    auto deviceSecrets = std::make_shared<DeviceSecretCache>(
        [](const std::string&) -> std::optional<Bytes> { return std::nullopt; });
    // The callbacks are matched by position, so their order matters. They capture this test's
    // locals by reference, and those must outlive any work that calls the keeper.
    LinkKeyKeeper keeper({
        [&] { return std::optional<Bytes>(sharedKey); },
        [&] {
            sharedKey = SecureTransport::randomKey();
            return true;
        },
        [&](const std::string& id) { return deviceSecrets->secret(id); },
        [] { return std::set<std::string>{}; },
        [&] { return sharedRetired; },
        [&](bool retired) { sharedRetired = retired; },
        [] { return SecureTransport::randomKey(); },
    });

    // The accept start: the listeners take the keeper's key set, spares included.
    const auto listen = keeper.listenSet(pairedIDs);
    ASSERT_TRUE(listen.has_value());
    // No phone is paired yet, so a full pool here consists of spares alone.
    ASSERT_EQ(listen->links.size(), LinkKeyKeeper::poolSize);
    // Records the key set the listeners are started with. The pairing flow passes it back to the
    // keeper, which can then choose a key that those listeners already accept.
    const std::optional<LinkKeyPlan::Applied> running = listen->applied;

    StreamServer::Options options;
    // Both keys must come from the same listen set as `running`. Otherwise the keeper would grant
    // from a set that the listeners do not hold.
    options.pairingKey = listen->shared;
    options.linkSecrets = listen->links;
    options.macID = std::string(macID);
    options.refuseWhileBusy = true;
    // The engine's verifier answers from the paired phones' secrets.
    options.deviceVerifier = [deviceSecrets](const std::string& id) {
        // The cache is asked at the time of each lookup, so a phone stored after the server was
        // made is still found. Until then its id is unknown.
        if (auto secret = deviceSecrets->secret(id))
            return StreamServer::DeviceLookup::known(std::move(*secret));
        return StreamServer::DeviceLookup::unknown();
    };
    auto callbacks = std::make_shared<testing::ServerCallbacks>();
    auto server = StreamServer::make(options, logger, callbacks->delegates(),
                                     LinuxEngineServices::serverServices());
    callbacks->makeStreamConfig = [](std::uint32_t session, std::uint16_t udpPort) {
        auto config =
            StreamConfigMessage::make(session, VideoCodecName::hevc, 1170, 2532, 60, udpPort);
        config.features = std::vector<std::string>{std::string(ProtocolFeature::linkKey)};
        return std::optional<StreamConfigMessage>(std::move(config));
    };
    // There is nothing to capture in this test, so preparation reports completion at once.
    callbacks->prepare = [](const ReceiverPeer&, StreamServer::Completion done) { done(); };
    testing::Recorder recorder;
    // Counters and not flags, so that a listener reported ready a second time would show in the
    // check near the end.
    int listenersReady = 0;
    int receiverReady = 0;
    std::vector<std::string> granted;
    std::optional<LinkKeyKeeper::Grant::Kind> grantKind;
    std::optional<Bytes> pairingBinding;
    callbacks->onListenerReady = [&](const std::string&, std::optional<std::uint16_t>) {
        recorder.update([&] { ++listenersReady; });
    };
    callbacks->onReceiverReady = [&] { recorder.update([&] { ++receiverReady; }); };
    ASSERT_TRUE(server->start().has_value());
    // The bound port is optional and is dereferenced next, so both listeners must have reported
    // ready first.
    ASSERT_TRUE(recorder.waitUntil([&] { return listenersReady == 2; }));
    const std::uint16_t streamPort = *server->boundTCPPort();

    // The pairing flow grants on its own queue, as the application's main thread does; the queue
    // goes (and joins) before the state its work touches.
    auto main = platform::AsioSerialQueue::create("test.main");
    // The pairing server and the ticket share this token, so the phone learns it by parsing the
    // ticket's URL.
    const Bytes token = SecureTransport::randomKey();
    auto pairing = PairingServer::make(PairingServer::Options(token), logger,
                                       {platform::AsioSerialQueue::create("duvela.pairing"),
                                        platform::systemListenerFactory(),
                                        {}});
    pairing->onRequest = [&](PairingServer::Request request, PairingServer::ReplyCallback reply) {
        // The request and the reply are moved into the posted work because this callback returns
        // before the work runs. Everything else is captured by reference, which is why the queue
        // is drained before the test ends.
        main->post([&, request = std::move(request), reply = std::move(reply)] {
            // Kept only so that the final scan can search the log for it.
            recorder.update([&] { pairingBinding = request.exporter; });
            const bool linkKeyMode =
                ProtocolFeature::listed(request.message.features, ProtocolFeature::linkKey);
            // The phone must offer link keys and the running listeners must be ready for a grant.
            // Each path through this handler replies exactly once, then ends.
            if (!linkKeyMode || !keeper.listenerReadyForGrant(true, running)) {
                reply(PairingServer::Reply::decline(std::string(PairDecline::macBusy)));
                return;
            }
            auto grant = keeper.grant(running, pairedIDs);
            if (!grant) {
                reply(PairingServer::Reply::decline(std::string(PairDecline::storeFailed)));
                return;
            }
            recorder.update([&] { grantKind = grant->kind; });
            const std::string id(newDeviceID);
            // The secret must be stored before the reply goes out: the phone may connect as soon
            // as it has the grant, and the verifier would otherwise not know its id.
            deviceSecrets->store(id, grant->key);
            pairedIDs.push_back(id);
            PairGrantMessage message;
            message.macID = std::string(macID);
            message.name = "Mac";
            // A fresh key that the stream server was not given. The phone below connects with the
            // device secret, so this one matters only to the secret scan.
            message.key = SecureTransport::randomKey();
            message.deviceID = id;
            message.deviceSecret = grant->key;
            // The port of the server that is already running, so the phone can dial it without any
            // listener being opened for it.
            message.port = streamPort;
            message.hosts = {"127.0.0.1"};
            message.linkKey = true;
            reply(PairingServer::Reply::grant(std::move(message)));
        });
    };
    pairing->onGranted = [&](std::string id) { recorder.update([&] { granted.push_back(id); }); };
    std::optional<std::uint16_t> pairingPort;
    pairing->onReady = [&](std::uint16_t port) { recorder.update([&] { pairingPort = port; }); };
    ASSERT_TRUE(pairing->start().has_value());
    ASSERT_TRUE(recorder.waitUntil([&] { return pairingPort.has_value(); }));
    const std::string url =
        PairingTicket(std::string(macID), "Mac", token, {"127.0.0.1"}, *recorder.locked([&] {
            return pairingPort;
        })).url();

    // The phone scans the code and pairs (a ticket names only private addresses: loopback is
    // dialled directly).
    const auto ticket = PairingTicket::parse(url);
    // The ticket goes through its URL text and back, so the phone works only with what the code
    // itself carries.
    ASSERT_TRUE(ticket.has_value());
    auto phoneQueue = platform::AsioSerialQueue::create("test.phone");
    PairingClient::Options asking;
    asking.linkKey = true;
    auto pairingPhone =
        PairingClient::make(phoneQueue, platform::systemConnectionFactory(), asking);
    pairingPhone->pair(*ticket, platform::Endpoint{"127.0.0.1", ticket->port, ""});
    ASSERT_TRUE(recorder.waitUntil([&] { return !granted.empty(); }));
    ASSERT_TRUE(pairingPhone->outcome().grant.has_value());
    const PairGrantMessage grant = *pairingPhone->outcome().grant;
    EXPECT_EQ(recorder.locked([&] { return grantKind; }), LinkKeyKeeper::Grant::Kind::inListener);
    ASSERT_EQ(grant.linkKey, true);
    ASSERT_EQ(grant.deviceSecret.size(), 32u);
    // The identity is derived from the secret, so finding it in the running set shows
    // independently of the reported grant kind that the listeners were started with this key.
    EXPECT_TRUE(running->identities.contains(SecureTransport::linkIdentity(grant.deviceSecret)));
    ASSERT_FALSE(grant.hosts.empty());

    // It connects to the running stream server under its new link key.
    PhoneSimulator::Identity identity;
    // The identity is filled from the grant alone. No shared key is handed to the simulator, so
    // the connection rests on the new link key.
    identity.deviceID = grant.deviceID;
    identity.linkSecret = grant.deviceSecret;
    auto phone = PhoneSimulator::make(identity, {phoneQueue, platform::systemConnectionFactory(),
                                                 grant.hosts.front(), grant.port});
    phone->connect();
    ASSERT_TRUE(phone->waitUntil([](const auto& o) {
        return o.controlState == platform::ConnectionState::ready;
    })) << (phone->observed().controlError ? phone->observed().controlError->description() : "");
    phone->sendHello();
    ASSERT_TRUE(phone->waitUntil([](const auto& o) { return o.streamConfig.has_value(); }));
    const auto seen = phone->observed();
    EXPECT_EQ(seen.macProofVerified, true);
    // Both values are dereferenced again when the secrets are collected, so the test stops here if
    // either is absent.
    ASSERT_TRUE(seen.streamConfig->macProof.has_value());
    ASSERT_TRUE(seen.channelBinding.has_value());
    EXPECT_EQ(seen.streamConfig->sessionID, server->currentSession());
    // The server knows the key as this phone's own link key.
    EXPECT_TRUE(ProtocolFeature::listed(seen.streamConfig->features, ProtocolFeature::linkKey));

    // Video is opened only once the stream config has arrived, since that message carries the UDP
    // port. The UDP hello then waits for the video connection to be ready.
    phone->openVideo();
    ASSERT_TRUE(phone->waitUntil(
        [](const auto& o) { return o.videoState == platform::ConnectionState::ready; }));
    phone->sendUDPHello();
    ASSERT_TRUE(recorder.waitUntil([&] { return receiverReady == 1; }));

    // Nothing was restarted on the way.
    EXPECT_EQ(recorder.locked([&] { return listenersReady; }), 2);
    EXPECT_EQ(server->boundTCPPort(), streamPort);
    // An accepted phone leaves no rejection entry. The log is read here while the logger is still
    // open.
    EXPECT_TRUE(testing::logLines(*logger, "control_device_rejected").empty());

    phone->close();
    server->stop("macStopped");
    pairing->stop();
    // The pairing flow's queue holds references to this test's state: let it finish.
    auto drained = std::make_shared<std::promise<void>>();
    // The queue is serial, so this marker runs after all work posted earlier. Once the future is
    // ready, no earlier handler can still touch the locals.
    main->post([drained] { drained->set_value(); });
    drained->get_future().wait();
    // Closed before the report is built, so that the report covers the whole run, shutdown
    // included.
    logger->close();

    // Values the phone sent or derived count as secrets too. The device proof is recomputed here
    // as the HMAC of the channel binding under the link secret.
    std::vector<testing::SecretSample> secrets{
        {"pairing token", token},
        {"shared pairing key", firstSharedKey},
        {"rotated shared key", sharedKey},
        {"pairing key", grant.key},
        {"link secret", grant.deviceSecret},
        {"device proof", SecureTransport::hmac(grant.deviceSecret, *seen.channelBinding)},
        {"Mac proof", *seen.streamConfig->macProof},
        {"channel binding", *seen.channelBinding},
        {"pairing URL", Bytes(url.begin(), url.end())},
    };
    // The granted key was one of the spares and is already listed as the link secret, so it is
    // skipped to avoid a double entry.
    for (const Bytes& link : listen->links)
        if (link != grant.deviceSecret) secrets.push_back({"spare link key", link});
    if (auto binding = recorder.locked([&] { return pairingBinding; }))
        secrets.push_back({"pairing channel binding", *binding});

    const std::string report = testing::runLogReportText(logs);
    // Guards against an empty pass: a report without any entries would contain no secrets either.
    // These two entries show that both the pairing and the stream connection were logged.
    ASSERT_NE(report.find("\"control_hello\""), std::string::npos);
    ASSERT_NE(report.find("\"pairing_granted\""), std::string::npos);
    EXPECT_EQ(testing::findSecrets(report, secrets), std::vector<std::string>{});
    EXPECT_EQ(report.find(url), std::string::npos);
}

}  // namespace
}  // namespace duvela
