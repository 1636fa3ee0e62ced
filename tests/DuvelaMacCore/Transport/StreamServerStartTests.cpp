// Start, listener states, the Bonjour service and its TXT record, and stop, in virtual time.
#include "tests/DuvelaMacCore/Transport/VirtualStreamServer.h"

namespace duvela {
namespace {
namespace stream_server_start_tests {

using testing::PhoneSimulator;
using Kind = ControlMessage::Kind;

// Adds only a suite name to the shared fixture. Tests that need special options change `options`
// and make the server themselves, since the options are passed to make; the others call
// startServer.
class StreamServerStart : public testing::VirtualStreamServer {};

TEST_F(StreamServerStart, WithoutKeysNothingListens) {
    // The fixture's options carry one link key and no shared key, as the next test reads from the
    // security line, so clearing the link keys leaves nothing to secure a listener with.
    options.linkSecrets.clear();
    server = StreamServer::make(options, logger, callbacks->delegates(), services());
    auto started = server->start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind, StreamServer::StartError::Kind::noListenKeys);
    EXPECT_EQ(lines("server_refused_unsecured").size(), 1u);
    // Running the queues shows that the refused start left no work behind that would open a
    // listener later.
    clock->runUntilIdle();
    EXPECT_TRUE(lines("server_listening").empty());
}

TEST_F(StreamServerStart, LinkKeysAloneStartBothListenersOnFreePorts) {
    server = StreamServer::make(options, logger, callbacks->delegates(), services());
    std::vector<std::pair<std::string, std::optional<std::uint16_t>>> ready;
    callbacks->onListenerReady = [&](const std::string& kind, std::optional<std::uint16_t> port) {
        ready.emplace_back(kind, port);
    };
    ASSERT_TRUE(server->start().has_value());
    EXPECT_EQ(server->boundTCPPort(), std::nullopt);  // not before the listener is ready
    clock->runUntilIdle();
    ASSERT_EQ(ready.size(), 2u);
    // The ports are compared by position, so the TCP listener is expected to report before the UDP
    // one.
    EXPECT_EQ(ready[0].second, server->boundTCPPort());
    EXPECT_EQ(ready[1].second, server->boundUDPPort());
    EXPECT_NE(server->boundTCPPort(), server->boundUDPPort());
    auto security = lines("server_security").back();
    EXPECT_EQ(security["shared_key"], false);
    EXPECT_EQ(security["link_keys"], 1);
    EXPECT_EQ(security["device_check"], true);
    EXPECT_TRUE(advertiser->advertised.empty());  // no Bonjour name
    // Six seconds is past the five after which a missing registration is reported; without a name
    // there is no registration to miss.
    advanceSeconds(6);
    EXPECT_TRUE(lines("bonjour_not_registered").empty());
}

TEST_F(StreamServerStart, AListenerThatCannotBeMadeStopsTheStart) {
    // The failure is set for UDP alone, so this covers a start that could get half of what it
    // needs.
    network->failNextListener(platform::Transport::udp,
                              platform::NetError{platform::NetError::Kind::posix, EINVAL, "no"});
    server = StreamServer::make(options, logger, callbacks->delegates(), services());
    auto started = server->start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind, StreamServer::StartError::Kind::listener);
    clock->runUntilIdle();
    EXPECT_TRUE(lines("server_listening").empty());
    // The TCP side must not outlive the failed start, or phones could reach a server whose owner
    // was told it did not start.
    EXPECT_EQ(network->listener(platform::Transport::tcp, 49152), nullptr);
}

TEST_F(StreamServerStart, ListenerFailuresAndThePolicyWaitAreReported) {
    startServer();
    std::vector<std::string> failed;
    std::vector<bool> policy;
    callbacks->onListenerFailed = [&](const std::string& kind, const std::string&,
                                      const std::string& shown) {
        failed.push_back(kind + ": " + shown);
    };
    callbacks->onLocalNetworkPolicy = [&](bool denied) { policy.push_back(denied); };
    auto udp = network->listener(platform::Transport::udp, *server->boundUDPPort());
    auto tcp = network->listener(platform::Transport::tcp, *server->boundTCPPort());
    // Waiting is not failing: the TCP listener leads to the policy callback and a waiting line,
    // while `failed` below holds the UDP entry alone.
    tcp->wait(platform::NetError{platform::NetError::Kind::dns, -65570, "policy"});
    udp->fail(platform::NetError{platform::NetError::Kind::posix, ENETDOWN, "down"});
    clock->runUntilIdle();
    // The person reads the failure in Japanese, whatever the locale; the log keeps the number.
    EXPECT_EQ(failed, std::vector<std::string>{"udp: ネットワークが使えません"});
    EXPECT_EQ(policy, std::vector<bool>{true});
    EXPECT_EQ(lines("server_listener_waiting").back()["kind"], "tcp");
    EXPECT_EQ(lines("server_listener_failed").back()["kind"], "udp");
    // ENETDOWN is 100 on Linux, so the expected text depends on the platform's own error numbers.
    EXPECT_EQ(lines("server_listener_failed").back()["error"], "POSIX error 100: down");
}

TEST_F(StreamServerStart, TheServiceIsAdvertisedWithItsTXTRecordAndTheFirewallFlag) {
    options.bonjourName = "Studio Mac";
    options.macID = "MAC-1234";
    options.pairingVersion = 2;
    server = StreamServer::make(options, logger, callbacks->delegates(), services());
    server->setFirewallFlag(true);  // before start: the first record already carries it
    ASSERT_TRUE(server->start().has_value());
    clock->runUntilIdle();
    ASSERT_EQ(advertiser->advertised.size(), 1u);
    // A copy, because more records are added to the list below and this one is compared again
    // then.
    const platform::ServiceRecord first = advertiser->advertised[0];
    EXPECT_EQ(first.name, "Studio Mac");
    EXPECT_EQ(first.type, "_duvela._tcp");
    EXPECT_EQ(first.port, *server->boundTCPPort());
    EXPECT_EQ(first.txt, (platform::TXTRecord{{"id", "MAC-1234"}, {"pv", "2"}, {"fw", "1"}}));

    // Registered under another name after a conflict: later updates use that name.
    advertiser->completeRegistration("Studio Mac (2)");
    EXPECT_EQ(server->serviceName(), "Studio Mac (2)");
    // Two quick changes: the stale first update does nothing, the last is advertised.
    server->setFirewallFlag(false);
    server->setFirewallFlag(true);
    clock->runUntilIdle();
    // Two changes give one more advertisement, not two. Its record equals the first because the
    // flag ended where it began.
    ASSERT_EQ(advertiser->advertised.size(), 2u);
    EXPECT_EQ(advertiser->advertised[1].name, "Studio Mac (2)");
    EXPECT_EQ(advertiser->advertised[1].txt, first.txt);
    server->setFirewallFlag(false);
    clock->runUntilIdle();
    ASSERT_EQ(advertiser->advertised.size(), 3u);
    // With the flag off the fw key is left out of the record instead of being sent as 0.
    EXPECT_EQ(advertiser->advertised[2].txt,
              (platform::TXTRecord{{"id", "MAC-1234"}, {"pv", "2"}}));
    auto updates = lines("bonjour_txt_updated");
    // Three advertisements but two updates: the first one belongs to the start, and the stale
    // change is not logged.
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[1]["firewall"], false);
    advanceSeconds(6);
    EXPECT_TRUE(lines("bonjour_not_registered").empty());
}

TEST_F(StreamServerStart, AMissingRegistrationIsReportedAfterFiveSeconds) {
    options.bonjourName = "Studio Mac";  // no Mac id: no TXT record
    server = StreamServer::make(options, logger, callbacks->delegates(), services());
    int missing = 0;
    callbacks->onBonjourMissing = [&] { ++missing; };
    ASSERT_TRUE(server->start().has_value());
    clock->runUntilIdle();
    ASSERT_EQ(advertiser->advertised.size(), 1u);
    EXPECT_EQ(advertiser->advertised[0].txt, std::nullopt);
    // Without a TXT record the flag has nothing to change, so the update log checked below stays
    // empty.
    server->setFirewallFlag(true);
    // completeRegistration has not been called yet, so the wait runs out. Five seconds must be
    // enough to the tick: a later timer would leave `missing` at 0.
    advanceSeconds(5);
    EXPECT_EQ(missing, 1);
    EXPECT_EQ(lines("bonjour_not_registered").back()["after_s"], 5.0);
    EXPECT_TRUE(lines("bonjour_txt_updated").empty());
    // A registration that arrives after the report is still accepted and logged.
    advertiser->completeRegistration("Studio Mac");
    EXPECT_EQ(lines("bonjour_registered").back()["name"], "Studio Mac");
}

TEST_F(StreamServerStart, StopSaysGoodbyeAsThePhoneUnderstandsItAndClosesEverything) {
    // `features` is what the phone says it understands, `reason` is what stop is given, and `sent`
    // with `sentReason` is what must reach the phone. Without a sentReason just the kind is
    // checked.
    struct Case {
        const char* name;
        std::vector<std::string> features;
        std::string reason;
        Kind sent;
        std::optional<std::string> sentReason;
    };
    // The reason is translated to fit the phone: macRemoved goes out as deviceRemoved to a phone
    // that lists only macDisconnect, while macRelaunch goes out unchanged to a phone that lists
    // it, even though that phone does not list macDisconnect.
    const std::vector<Case> cases = {
        {"a phone without macDisconnect", {}, "macStopped", Kind::bye, {}},
        {"macRemoved to a phone that does not know it",
         {"macDisconnect"},
         "macRemoved",
         Kind::disconnect,
         "deviceRemoved"},
        {"macRelaunch to a phone that knows it",
         {"macRelaunch"},
         "macRelaunch",
         Kind::disconnect,
         "macRelaunch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // `dropped` belongs to the fixture and lives through the loop, so a leftover entry would
        // fail the check at the end of a later case.
        dropped.clear();
        startServer();
        PhoneSimulator::Identity identity = phone;
        identity.features = c.features;
        auto simulator = connectPhone(identity, true);
        // A second connection whose handshake is never finished. It has no control session to say
        // goodbye to, yet stop must close it as well; its phone side then reads as failed.
        platform::MemoryDial stalled;
        stalled.from = {"192.168.1.90", 0, "wlan0"};
        stalled.handshake = platform::MemoryDial::Handshake::manual;
        auto pending = network->dial(platform::Transport::tcp, *server->boundTCPPort(), stalled);
        pending->start(phoneQueue);
        clock->runUntilIdle();
        // Counted after both connections have settled, so that the lines they wrote are not blamed
        // on stop.
        std::size_t linesBefore = lines("").size();
        server->stop(c.reason);
        clock->runUntilIdle();
        auto kinds = simulator->messageKinds();
        ASSERT_FALSE(kinds.empty());
        // Just the last message matters: the goodbye must come after whatever the session sent
        // before it.
        EXPECT_EQ(kinds.back(), c.sent);
        if (c.sentReason) {
            EXPECT_EQ(simulator->observed().messages.back().payload<DisconnectMessage>().reason,
                      *c.sentReason);
        }
        EXPECT_TRUE(simulator->observed().controlEnded);
        EXPECT_EQ(pending->state(), platform::ConnectionState::failed);
        EXPECT_EQ(network->listener(platform::Transport::tcp, 49152), nullptr);
        EXPECT_FALSE(server->receiverAttached());
        // Stop writes nothing and tells the owner nothing.
        EXPECT_EQ(lines("").size(), linesBefore);
        EXPECT_TRUE(dropped.empty());
    }
}

TEST_F(StreamServerStart, StopOnTheServerQueueWouldNeverReturnAndIsRefused) {
    // In this style the child process runs the test again from the start instead of going on from
    // a bare fork, which is the sounder choice when the process may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    startServer();
    // The statement runs in the child process. Posting puts stop on the server queue, where
    // waiting for that same queue could not end; the child must die with a message on stderr that
    // contains the given text.
    EXPECT_DEATH(
        {
            serverQueue->post([this] { server->stop("macStopped"); });
            clock->runUntilIdle();
        },
        "server queue");
}

}  // namespace stream_server_start_tests
}  // namespace
}  // namespace duvela
