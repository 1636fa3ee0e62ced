// Admission of control connections in virtual time: local network, blocks, pending slots and
// the handshake deadline, handshake failures per host, the cipher check, the busy rules with the
// busy probe, and the end of a receiver.
#include "tests/DuvelaMacCore/Transport/VirtualStreamServer.h"

#include "DuvelaCommon/SecureTransport.h"

namespace duvela {
namespace {
namespace stream_server_admission_tests {

using testing::PhoneSimulator;
using testing::secondNs;
using Kind = ControlMessage::Kind;

class StreamServerAdmission : public testing::VirtualStreamServer {
  protected:
    // A raw dial of the control listener, started on the phone queue.
    std::shared_ptr<platform::MemoryConnection> dial(platform::MemoryDial how) {
        auto connection = network->dial(platform::Transport::tcp, *server->boundTCPPort(), how);
        connection->start(phoneQueue);
        return connection;
    }
    platform::MemoryDial from(std::string host, platform::MemoryDial::Handshake handshake =
                                                    platform::MemoryDial::Handshake::complete) {
        platform::MemoryDial how;
        how.from = {std::move(host), 0, "wlan0"};
        how.handshake = handshake;
        return how;
    }
};

TEST_F(StreamServerAdmission, PeersOffTheLocalNetworkAreRefusedAndCountedOnceAMinute) {
    options.localNetworkOnly = true;
    options.localCheck = [](const platform::Endpoint& endpoint) {
        return endpoint.host.rfind("192.168.", 0) == 0;
    };
    startServer();
    int refusals = 0;
    callbacks->onRefusedNotLocal = [&] { ++refusals; };
    std::vector<std::shared_ptr<platform::MemoryConnection>> dials;
    for (int i = 0; i < 100; ++i) dials.push_back(dial(from("203.0.113.9")));
    clock->runUntilIdle();
    EXPECT_EQ(refusals, 100);
    for (const auto& connection : dials)
        EXPECT_NE(connection->state(), platform::ConnectionState::ready);
    auto logged = lines("control_refused_not_local");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["count"], 1);
    advanceSeconds(61);
    dial(from("203.0.113.9"));
    clock->runUntilIdle();
    logged = lines("control_refused_not_local");
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1]["count"], 100);
    // A phone on the local network still gets in.
    connectPhone(phone, true);
    EXPECT_EQ(readyCount, 1);
}

TEST_F(StreamServerAdmission, PendingHandshakesAreBoundedPerPeerAndInAllAndTimeOut) {
    startServer();
    using Handshake = platform::MemoryDial::Handshake;
    // Two stalled handshakes from one host, then a third: the oldest gives way. (A dialer sees
    // its connection reset when the server drops it.)
    const auto cut = platform::ConnectionState::failed;
    const auto waiting = platform::ConnectionState::preparing;
    auto a = dial(from("192.168.1.30", Handshake::manual));
    auto b = dial(from("192.168.1.30", Handshake::manual));
    auto c = dial(from("192.168.1.30", Handshake::manual));
    clock->runUntilIdle();
    EXPECT_EQ(a->state(), cut);
    EXPECT_EQ(b->state(), waiting);
    auto evicted = lines("control_pending_evicted");
    ASSERT_EQ(evicted.size(), 1u);
    EXPECT_EQ(evicted[0]["open"], 2);

    // Nine hosts within the deadline: the first admitted of all gives way to the ninth.
    std::vector<std::shared_ptr<platform::MemoryConnection>> many;
    for (int i = 0; i < 7; ++i) {
        many.push_back(dial(from("192.168.1." + std::to_string(40 + i), Handshake::manual)));
    }
    clock->runUntilIdle();
    EXPECT_EQ(b->state(), cut);
    EXPECT_EQ(c->state(), waiting);

    // Nobody finishes within 5 s: all are cut, counted in one line.
    advanceSeconds(5);
    EXPECT_EQ(c->state(), cut);
    for (const auto& connection : many) EXPECT_EQ(connection->state(), cut);
    auto timeouts = lines("control_handshake_timeout");
    ASSERT_EQ(timeouts.size(), 1u);
    EXPECT_EQ(timeouts[0]["count"], 1);
    // The slots are free again: a phone gets through.
    connectPhone(phone, true);
    EXPECT_EQ(readyCount, 1);
}

TEST_F(StreamServerAdmission, ThreeTLSFailuresOfAHostWithinAMinuteRefuseIt) {
    startServer();
    std::vector<std::string> refused;
    callbacks->onReceiverRefused = [&](const std::string& host) { refused.push_back(host); };
    platform::MemoryDial wrongKey = from("192.168.1.50");
    wrongKey.key =
        platform::PreSharedKey{Bytes(32, 1), SecureTransport::linkIdentity(phone.linkSecret)};
    for (int i = 0; i < 2; ++i) dial(wrongKey);
    clock->runUntilIdle();
    advanceSeconds(61);  // the window starts again
    dial(wrongKey);
    clock->runUntilIdle();
    EXPECT_TRUE(refused.empty());
    dial(wrongKey);
    dial(wrongKey);
    dial(wrongKey);  // a fourth in the window does not fire again
    clock->runUntilIdle();
    EXPECT_EQ(refused, std::vector<std::string>{"192.168.1.50"});
    auto failed = lines("control_handshake_failed");
    ASSERT_EQ(failed.size(), 2u);  // once per host and minute
    EXPECT_EQ(failed[0]["count"], 1);

    // Connections that completed their handshake and failed later (here busy probes) count
    // for nothing.
    auto streaming = connectPhone(phone, true);
    platform::MemoryDial fine = from("192.168.1.51");
    for (int i = 0; i < 3; ++i) {
        auto connection = dial(fine);
        clock->runUntilIdle();
        connection->peer()->fail(platform::NetError{platform::NetError::Kind::tls,
                                                    platform::TLSStatus::badRecordMAC, "late"});
        clock->runUntilIdle();
    }
    EXPECT_EQ(refused.size(), 1u);
    EXPECT_TRUE(server->receiverAttached());
}

TEST_F(StreamServerAdmission, TheFailureTableStaysBoundedUnderAFloodOfHosts) {
    startServer();
    std::vector<std::string> refused;
    callbacks->onReceiverRefused = [&](const std::string& host) { refused.push_back(host); };
    auto failFrom = [&](const std::string& host) {
        platform::MemoryDial failing = from(host);
        failing.handshake = platform::MemoryDial::Handshake::fail;
        dial(failing);
        clock->runUntilIdle();
    };
    auto host = [](int i) {
        return "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1";
    };
    for (int i = 0; i < 600; ++i) failFrom(host(i));
    // All in the current minute: only the cap bounds the table, by dropping the oldest hosts.
    // The first host lost its first failure; the last one kept it.
    for (int i = 0; i < 2; ++i) {
        failFrom(host(0));
        failFrom(host(599));
    }
    EXPECT_EQ(refused, std::vector<std::string>{host(599)});
    EXPECT_EQ(lines("control_handshake_failed").size(), 5u);  // five lines a minute in all
}

TEST_F(StreamServerAdmission, SessionsWithoutTLSMetadataOrWithAForeignSuiteAreRefused) {
    startServer();
    struct Case {
        const char* name;
        platform::MemoryDial dial;
        bool adopted;
    };
    platform::MemoryDial bare = from("192.168.1.70");
    bare.withoutMetadata = true;
    platform::MemoryDial foreign = from("192.168.1.71");
    foreign.cipherSuite = 0xC02F;
    platform::MemoryDial aes = from("192.168.1.72");
    aes.cipherSuite = 0x00A8;
    for (const Case& c : {Case{"no metadata", bare, false}, Case{"foreign suite", foreign, false},
                          Case{"the datagram channel's second suite", aes, true}}) {
        SCOPED_TRACE(c.name);
        std::size_t accepted = lines("control_accepted").size();
        auto connection = dial(c.dial);
        clock->runUntilIdle();
        EXPECT_EQ(lines("control_accepted").size(), accepted + (c.adopted ? 1 : 0));
        EXPECT_EQ(connection->peerState() == platform::ConnectionState::cancelled, !c.adopted);
    }
    EXPECT_EQ(lines("control_not_psk").size(), 2u);
}

TEST_F(StreamServerAdmission, ASecondPhoneGetsTheBusyTreatment) {
    startServer();
    std::vector<std::pair<std::string, bool>> busy;
    callbacks->onReceiverRefusedBusy = [&](const std::string& host, bool same) {
        busy.emplace_back(host, same);
    };
    auto streaming = connectPhone(phone, true);
    ASSERT_EQ(readyCount, 1);
    advanceSeconds(1);
    streaming->send(ControlMessage::keyframeRequest("probe"));  // heard just now
    clock->runUntilIdle();

    struct Case {
        const char* name;
        std::string host;
        bool otherDevice;
        StreamServer::DeviceLookup lookup;  // of the other device
        std::vector<std::string> features;
        std::vector<Kind> received;
        std::optional<std::string> reason;
        std::optional<bool> sameReceiver;
        bool blocked;
    };
    PhoneSimulator::Identity other = phone;
    other.deviceID = "SECOND-PHONE";
    const auto known = StreamServer::DeviceLookup::known(phone.linkSecret);
    const auto unknown = StreamServer::DeviceLookup::unknown();
    const std::vector<Case> cases = {
        {"another verified phone",
         "192.168.1.21",
         true,
         known,
         phone.features,
         {Kind::bye},
         {},
         false,
         false},
        {"the same phone again",
         "192.168.1.20",
         false,
         known,
         phone.features,
         {Kind::bye},
         {},
         true,
         false},
        {"an unknown phone that can be told",
         "192.168.1.22",
         true,
         unknown,
         {"macDisconnect", "deviceNotVerified"},
         {Kind::disconnect},
         "deviceNotVerified",
         {},
         false},
        {"an unknown phone that cannot",
         "192.168.1.23",
         true,
         unknown,
         {},
         {Kind::bye},
         {},
         {},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        busy.clear();
        PhoneSimulator::Identity identity = c.otherDevice ? other : phone;
        identity.features = c.features;
        devices[other.deviceID] = c.lookup;
        auto second = makePhone(identity, {c.host, 0, "wlan0"});
        second->connect();
        clock->runUntilIdle();
        second->sendHello();
        clock->runUntilIdle();
        auto seen = second->observed();
        std::vector<Kind> kinds;
        for (const auto& message : seen.messages) kinds.push_back(message.kind());
        EXPECT_EQ(kinds, c.received);
        EXPECT_TRUE(seen.controlEnded);
        if (c.reason) {
            EXPECT_EQ(seen.messages.at(0).payload<DisconnectMessage>().reason, *c.reason);
        }
        if (c.sameReceiver) {
            ASSERT_EQ(busy.size(), 1u);
            EXPECT_EQ(busy[0].first, c.host);
            EXPECT_EQ(busy[0].second, *c.sameReceiver);
        } else {
            EXPECT_TRUE(busy.empty());
        }
        // Only the phone that could not be told is kept out for 10 s.
        std::size_t refusedBefore = lines("control_refused_blocked").size();
        dial(from(c.host));
        clock->runUntilIdle();
        EXPECT_EQ(lines("control_refused_blocked").size() > refusedBefore, c.blocked);
        advanceSeconds(0.2);
        streaming->send(ControlMessage::keyframeRequest("probe"));
        clock->runUntilIdle();
    }
    EXPECT_TRUE(server->receiverAttached());
    EXPECT_EQ(streaming->observed().controlEnded, false);
}

TEST_F(StreamServerAdmission, BusyProbesAreFewAndShortLived) {
    startServer();
    auto streaming = connectPhone(phone, true);
    std::vector<std::shared_ptr<platform::MemoryConnection>> probes;
    for (int i = 0; i < 5; ++i) probes.push_back(dial(from("192.168.1." + std::to_string(80 + i))));
    clock->runUntilIdle();
    auto refused = lines("control_refused_busy");
    ASSERT_EQ(refused.size(), 1u);  // the fifth was cut at once
    EXPECT_EQ(refused[0]["verified"], "skipped");
    EXPECT_EQ(probes[4]->peerState(), platform::ConnectionState::cancelled);

    // A probe whose length prefix is too large is closed at once; one that says nothing waits
    // out its 5 s.
    probes[0]->send(Bytes{0x7F, 0xFF, 0xFF, 0xFF}, nullptr);
    probes[1]->send(Bytes{0, 0, 0, 2, '{', '}'}, nullptr);  // a frame that is no message
    clock->runUntilIdle();
    EXPECT_EQ(probes[0]->peerState(), platform::ConnectionState::cancelled);
    EXPECT_EQ(probes[1]->peerState(), platform::ConnectionState::ready);
    advanceSeconds(5);
    EXPECT_EQ(probes[1]->peerState(), platform::ConnectionState::cancelled);
    EXPECT_EQ(lines("control_busy_no_hello").size(), 3u);
    EXPECT_TRUE(server->receiverAttached());
}

TEST_F(StreamServerAdmission, ASilentReceiverIsReplacedByTheNextPhone) {
    startServer();
    auto first = connectPhone(phone, true);
    advanceSeconds(3);
    auto second = connectPhone(phone, true, {"192.168.1.21", 0, "wlan0"});
    EXPECT_TRUE(first->observed().controlEnded);
    EXPECT_EQ(dropped, std::vector<std::string>{"replaced"});
    EXPECT_EQ(readyCount, 2);
    EXPECT_TRUE(second->observed().streamConfig);
}

TEST_F(StreamServerAdmission, APhoneThatClosedByItsUserIsReportedSo) {
    startServer();
    auto simulator = connectPhone(phone, true);
    simulator->send(ControlMessage::disconnect(DisconnectMessage{"receiverUser"}));
    clock->runUntilIdle();
    simulator->close();
    clock->runUntilIdle();
    EXPECT_EQ(dropped, std::vector<std::string>{"receiver_user"});
    EXPECT_EQ(lines("receiver_dropped").back()["reason"], "receiver_user");
    // Nothing is left to end a second time.
    server->closeReceiver("macUser");
    clock->runUntilIdle();
    EXPECT_EQ(dropped.size(), 1u);
}

}  // namespace stream_server_admission_tests
}  // namespace
}  // namespace duvela
