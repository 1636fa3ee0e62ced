// The pairing server's lifetime and the grant, driven through the flow: a real listener on
// loopback answers the phone simulator; the model's timers run in virtual time.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Duvela/Model/DemoData.h"
#include "DuvelaCommon/SecureTransport.h"
#include "Platform/Net/Connection.h"
#include "tests/Duvela/Pairing/PairingFlowRig.h"
#include "tests/support/PairingClient.h"
#include "tests/support/SecretScan.h"

namespace duvela {
namespace {

using testing::key32;
using testing::PairingClient;
using testing::PairingRig;
using testing::phone;

constexpr std::uint64_t ms = 1'000'000;

// A listening TCP socket on a free port, so that a listener asking for that port is refused.
struct HeldPort {
    int fd = -1;
    std::uint16_t port = 0;
    HeldPort() {
        // Dual-stack where the host has IPv6, so that no listener of either family gets it.
        fd = socket(AF_INET6, SOCK_STREAM, 0);
        if (fd >= 0) {
            int off = 0;
            (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_any;
            socklen_t length = sizeof address;
            if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                listen(fd, 1) == 0 &&
                getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
                port = ntohs(address.sin6_port);
                return;
            }
            close(fd);
        }
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t length = sizeof address;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            listen(fd, 1) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~HeldPort() {
        if (fd >= 0) close(fd);
    }
};

// The machine's addresses as the model lists them: loopback only, taken as wired. A listener that
// comes up reads the machine's own list again, so this is set once the listener is up.
void onlyLoopback(PairingRig& rig) {
    rig.model->set(&ModelState::addresses,
                   std::vector<LocalAddress>{{"lo", "127.0.0.1", 0, LocalAddress::Kind::wired}});
}

PairingFlow& launched(PairingRig& rig) {
    (void)rig.store->set(PairingRegistry::formatKey, 2);
    auto& flow = rig.make();
    rig.launch();
    onlyLoopback(rig);
    return flow;
}

std::shared_ptr<PairingClient> pairWith(const PairingTicket& ticket,
                                        PairingClient::Options options = {}) {
    static auto phoneQueue = platform::AsioSerialQueue::create("phone");
    auto client = PairingClient::make(phoneQueue, platform::systemConnectionFactory(), options);
    client->pair(ticket);
    return client;
}

TEST(PairingServerFlow, StartsOnlyWhenSomebodyCanPair) {
    PairingRig rig;
    auto& flow = launched(rig);
    flow.startPairingServer();  // not accepting, no screen
    rig.model->startAccepting(true, "macStopped");
    rig.main->runUntilIdle();
    flow.startPairingServer();  // no screen
    EXPECT_EQ(rig.serversMade, 0);
    EXPECT_FALSE(rig.model->state().pairingToken);
    EXPECT_FALSE(flow.currentPairingTicket());
}

TEST(PairingServerFlow, APortHeldTwiceFallsBackToOneTheSystemChooses) {
    PairingRig rig;
    auto& flow = launched(rig);
    HeldPort held;
    ASSERT_NE(held.port, 0);
    rig.model->set(&ModelState::pairingListenPort, held.port);
    rig.acceptWithScreenOpen();
    flow.startPairingServer();
    ASSERT_TRUE(rig.until([&] { return rig.lines("pairing_server_failed").size() == 1; }));
    EXPECT_FALSE(rig.model->state().pairingToken);
    rig.main->advance(500 * ms);
    ASSERT_TRUE(rig.until([&] { return rig.lines("pairing_server_failed").size() == 2; }));
    const auto fallback = rig.lines("pairing_port_fallback");
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(fallback[0]["port"], held.port);
    rig.main->advance(500 * ms);
    ASSERT_TRUE(rig.until([&] { return rig.model->state().pairingPort.has_value(); }));
    EXPECT_NE(*rig.model->state().pairingPort, held.port);
    EXPECT_EQ(rig.model->state().pairingListenPort, *rig.model->state().pairingPort);
    EXPECT_EQ(rig.model->state().pairingPortFailures, 0);
    EXPECT_EQ(rig.serversMade, 3);
    flow.stopPairingServer();
    EXPECT_FALSE(rig.model->state().pairingToken);
    EXPECT_FALSE(rig.model->state().pairingPort);
}

TEST(PairingServerFlow, APhonePairsThroughTheTicketAndTheTokenIsRenewed) {
    PairingRig rig;
    auto& flow = launched(rig);
    rig.model->set(&ModelState::pairingListenPort, std::uint16_t{0});
    rig.acceptWithScreenOpen();
    onlyLoopback(rig);
    flow.startPairingServer();
    ASSERT_TRUE(rig.until([&] { return flow.currentPairingTicket().has_value(); }));
    const auto ticket = *flow.currentPairingTicket();
    EXPECT_EQ(ticket.hosts, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(ticket.macID, flow.macPairingID());

    auto first = pairWith(ticket);
    ASSERT_TRUE(
        rig.until([&] { return !rig.model->state().devices.empty() && first->finished(); }));
    const auto grant = first->outcome().grant;
    ASSERT_TRUE(grant);
    EXPECT_TRUE(first->outcome().receiptSent);
    EXPECT_EQ(rig.ids(), std::vector<std::string>{grant->deviceID});
    EXPECT_EQ(rig.fake->items["device:" + grant->deviceID], grant->deviceSecret);
    EXPECT_EQ(grant->key, rig.fake->items["pairing-key"]);
    ASSERT_TRUE(rig.until([&] { return rig.model->state().pendingGrants.empty(); }));
    ASSERT_TRUE(rig.model->state().newDeviceNotice);
    EXPECT_EQ(rig.model->state().newDeviceNotice->ids, std::vector<std::string>{grant->deviceID});
    EXPECT_EQ(rig.model->state().pairingWatch->deviceID, grant->deviceID);

    // The spent ticket pairs nobody else while its server runs.
    auto second = pairWith(ticket);
    ASSERT_TRUE(rig.until([&] { return second->finished(); }));
    EXPECT_EQ(second->outcome().declined, "ticket_used");

    // The new link key restarts the listener: the old engine's stop ends, as a real one's does.
    for (auto& engine : rig.engines) engine->finishStops();

    // 1.5 s later a fresh token: the old ticket no longer opens the door, the new one does.
    rig.main->advance(1500 * ms);
    EXPECT_EQ(rig.lines("pairing_token_refreshed").size(), 1u);
    onlyLoopback(rig);  // the listener restarted for the new key and read the machine's list
    ASSERT_TRUE(rig.until([&] { return flow.currentPairingTicket().has_value(); }));
    const auto renewed = *flow.currentPairingTicket();
    EXPECT_NE(renewed.token, ticket.token);
    auto stale = pairWith(
        PairingTicket(ticket.macID, ticket.name, ticket.token, ticket.hosts, renewed.port));
    ASSERT_TRUE(rig.until([&] { return stale->finished(); }));
    EXPECT_FALSE(stale->outcome().grant);
    auto fresh = pairWith(renewed);
    ASSERT_TRUE(
        rig.until([&] { return rig.model->state().devices.size() == 2 && fresh->finished(); }));
    flow.stopPairingServer();
    EXPECT_FALSE(rig.model->state().pairingToken);

    // Nothing secret reached the run log in any of its text forms.
    const auto log = testing::fileContents(rig.logger->currentURL());
    ASSERT_FALSE(log.empty());
    std::vector<testing::SecretSample> secrets{{"first token", ticket.token},
                                               {"second token", renewed.token},
                                               {"link secret", grant->deviceSecret},
                                               {"shared key", grant->key}};
    if (fresh->outcome().grant)
        secrets.push_back({"second link secret", fresh->outcome().grant->deviceSecret});
    EXPECT_EQ(testing::findSecrets(log, secrets), std::vector<std::string>{});
    EXPECT_EQ(log.find(ticket.url()), std::string::npos);
    EXPECT_EQ(log.find(renewed.url()), std::string::npos);
}

TEST(PairingServerFlow, ADemoShowsACodeButOpensNoListener) {
    PairingRig rig;
    auto& flow = rig.make("pairing-first");
    rig.acceptWithScreenOpen();
    flow.startPairingServer();
    EXPECT_EQ(rig.serversMade, 0);
    EXPECT_FALSE(flow.pairingServerRunning());
    EXPECT_EQ(rig.model->state().pairingPort, std::uint16_t{51234});
    EXPECT_EQ(rig.model->state().pairingToken, DemoData::pairingToken());
    EXPECT_TRUE(rig.fake->calls.empty());
}

// A request straight to the grant, with the channel binding the connection would export.
PairingServer::Request requestFrom(std::optional<std::string> previous,
                                   std::optional<Bytes> proof) {
    PairingServer::Request request;
    request.message.protocolVersion = 2;
    request.message.clientName = "  ";
    request.message.deviceModel = "iPhone18,1";
    request.message.previousDeviceID = std::move(previous);
    request.message.previousProof = std::move(proof);
    request.host = "127.0.0.1";
    request.exporter = Bytes(32, 0xEE);
    return request;
}

TEST(PairingGrant, AReplacingPhoneEntersAFullBookOnlyWithAValidProof) {
    PairingRig rig;
    (void)rig.store->set(PairingRegistry::formatKey, 2);
    std::vector<PairedDevice> full;
    for (int i = 0; i < PairingBook::deviceLimit; ++i) {
        full.push_back(phone("P" + std::to_string(i)));
        rig.fake->items["device:P" + std::to_string(i)] = key32(static_cast<std::uint8_t>(i));
    }
    rig.storeList(full);
    auto& flow = rig.make();
    rig.launch();
    const Bytes binding(32, 0xEE);

    const auto wrong =
        flow.grantPairing(requestFrom("P3", SecureTransport::hmac(key32(4), binding)), binding);
    EXPECT_EQ(wrong.kind, PairingServer::Reply::Kind::decline);
    EXPECT_EQ(wrong.reason, "too_many_devices");
    EXPECT_EQ(rig.lines("pairing_previous_not_verified").size(), 1u);
    EXPECT_EQ(rig.model->state().devices.size(), 32u);

    const auto right =
        flow.grantPairing(requestFrom("P3", SecureTransport::hmac(key32(3), binding)), binding);
    ASSERT_EQ(right.kind, PairingServer::Reply::Kind::grant) << right.reason;
    const auto& grant = *right.grantMessage;
    EXPECT_EQ(grant.port, 47123);
    EXPECT_FALSE(grant.linkKey);
    EXPECT_EQ(rig.model->state().devices.size(), 33u);
    EXPECT_EQ(rig.model->state().devices.back().name, "iPhone");
    EXPECT_EQ(rig.model->state().pendingReplacements.at(grant.deviceID), "P3");
    EXPECT_EQ(rig.lines("pairing_device_replacing").at(0)["device"], "P3");
    EXPECT_EQ(rig.store->boolean(PairingFlow::sharedRetiredKey), false);

    // The new phone streams: the replacement completes and the old phone leaves.
    flow.confirmGrantDelivered(grant.deviceID);
    EXPECT_FALSE(rig.model->state().newDeviceNotice);  // a replacement raises no notice
    flow.completeReplacement(grant.deviceID);
    EXPECT_EQ(rig.model->state().devices.size(), 32u);
    EXPECT_FALSE(rig.fake->items.contains("device:P3"));
    EXPECT_EQ(rig.lines("pairing_device_replaced").at(0)["device"], "P3");
}

TEST(PairingGrant, AFailedKeychainSaveDeclinesAndKeepsTheSpareKey) {
    PairingRig rig;
    auto& flow = rig.make();
    rig.launch();
    rig.fake->items["pairing-key"] = key32(7);
    rig.fake->failWrites = true;
    const auto reply = flow.grantPairing(requestFrom(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(reply.reason, "store_failed");
    EXPECT_TRUE(rig.model->state().devices.empty());
    EXPECT_TRUE(rig.model->state().pendingGrants.empty());
    ASSERT_TRUE(rig.model->state().pairingWatch);
    EXPECT_EQ(rig.model->state().pairingWatch->progress.kind, PairingProgress::Kind::failed);
    const auto spare = rig.model->linkKeeperSlot()->spares().front();
    rig.fake->failWrites = false;
    const auto again = flow.grantPairing(requestFrom(std::nullopt, std::nullopt), std::nullopt);
    ASSERT_TRUE(again.grantMessage);
    EXPECT_EQ(again.grantMessage->deviceSecret, spare);
}

// A phone told it is paired while the settings lost it would be gone at the next start: a list
// that cannot be stored declines the grant as a failed keychain save does, and leaves nothing.
TEST(PairingGrant, AListThatCannotBeStoredDeclinesAndLeavesNothing) {
    PairingRig rig;
    auto& flow = rig.make();
    rig.launch();
    rig.fake->items["pairing-key"] = key32(7);
    rig.store->setFailing(true);
    const auto reply = flow.grantPairing(requestFrom(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(reply.reason, "store_failed");
    EXPECT_FALSE(reply.grantMessage);
    EXPECT_TRUE(rig.model->state().devices.empty());
    EXPECT_TRUE(rig.model->state().pendingGrants.empty());
    for (const auto& [account, bytes] : rig.fake->items)
        EXPECT_FALSE(account.starts_with("device:")) << account;
    ASSERT_TRUE(rig.model->state().pairingWatch);
    EXPECT_EQ(rig.model->state().pairingWatch->progress.kind, PairingProgress::Kind::failed);
    EXPECT_FALSE(rig.lines("pairing_list_store_failed").empty());
    EXPECT_TRUE(rig.lines("pairing_device_added").empty());

    rig.store->setFailing(false);
    const auto again = flow.grantPairing(requestFrom(std::nullopt, std::nullopt), std::nullopt);
    ASSERT_TRUE(again.grantMessage);
    EXPECT_EQ(rig.storedIDs(), std::vector<std::string>{again.grantMessage->deviceID});
}

TEST(PairingGrant, AnUndeliveredGrantIsRolledBackAndADeliveredOneIsWatched) {
    PairingRig rig;
    auto& flow = rig.make();
    rig.launch();
    auto linkRequest = requestFrom(std::nullopt, std::nullopt);
    linkRequest.message.clientName = "Test Phone";

    const auto lost = flow.grantPairing(linkRequest, std::nullopt);
    ASSERT_TRUE(lost.grantMessage);
    const auto lostID = lost.grantMessage->deviceID;
    EXPECT_EQ(rig.model->state().pendingGrants.at(lostID).name, "Test Phone");
    flow.forgetUndeliveredGrant(lostID);
    EXPECT_TRUE(rig.ids().empty());
    EXPECT_TRUE(rig.model->state().pendingGrants.empty());
    EXPECT_FALSE(rig.fake->items.contains("device:" + lostID));
    EXPECT_FALSE(rig.model->deviceSecrets().secret(lostID));
    EXPECT_EQ(rig.lines("pairing_device_undelivered").at(0)["device"], lostID);

    const auto kept = flow.grantPairing(linkRequest, std::nullopt);
    const auto id = kept.grantMessage->deviceID;
    flow.confirmGrantDelivered(id);
    flow.confirmGrantDelivered(id);  // a second receipt changes nothing
    EXPECT_EQ(rig.ids(), std::vector<std::string>{id});
    ASSERT_TRUE(rig.model->state().newDeviceNotice);
    EXPECT_EQ(rig.model->state().newDeviceNotice->count, 1);
    EXPECT_EQ(rig.model->state().pairingWatch->progress.kind, PairingProgress::Kind::registered);
    // The phone never comes: after 15 s the watch says so, and the firewall is read again at
    // once, as it is the likeliest block.
    EXPECT_EQ(rig.firewallReads, 0);
    rig.main->advance(15'000 * ms);
    EXPECT_EQ(rig.model->state().pairingWatch->progress.kind, PairingProgress::Kind::stalled);
    EXPECT_EQ(rig.lines("pairing_progress_stalled").size(), 1u);
    EXPECT_EQ(rig.firewallReads, 1);
    // An undelivered report after the receipt only drops the id from the link grants.
    flow.forgetUndeliveredGrant(id);
    EXPECT_EQ(rig.ids(), std::vector<std::string>{id});
}

TEST(PairingGrant, ExpiringTwiceLogsOnce) {
    PairingRig rig;
    auto& flow = rig.make();
    rig.launch();
    rig.acceptWithScreenOpen();
    flow.expirePairing("sleep");
    flow.expirePairing("sleep");
    EXPECT_EQ(rig.lines("pairing_expired").size(), 1u);
    EXPECT_TRUE(rig.model->state().pairingScreens.expired);
}

}  // namespace
}  // namespace duvela
