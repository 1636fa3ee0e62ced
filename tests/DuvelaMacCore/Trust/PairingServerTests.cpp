// The pairing server on the in-memory network, in virtual time: admission, time-outs, the single
// use of a ticket and the delivery of a grant, with the phone side played by the pairing client
// or by a scripted connection end.
#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "DuvelaMacCore/Trust/PairingServer.h"
#include "DuvelaProtocol/Base64.h"
#include "DuvelaProtocol/ControlFraming.h"
#include "Platform/Net/MemoryNet.h"
#include "Platform/Runtime/ManualQueue.h"
#include "tests/support/LogLines.h"
#include "tests/support/PairingClient.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela {
namespace {
namespace pairing_server_tests {

using platform::ConnectionState;
using platform::MemoryConnection;
using platform::MemoryDial;
using platform::Transport;
using testing::PairingClient;

// Virtual time is counted in nanoseconds, so the waits below are exact and take no real time.
constexpr std::uint64_t ms = 1'000'000;
constexpr std::uint64_t s = 1'000 * ms;

// Grants differ only in their device id, so a received one can be compared whole. The key and the
// secret have different bytes from each other and from the token.
PairGrantMessage grantFor(std::string deviceID) {
    PairGrantMessage grant;
    grant.macID = "5A1B2C3D-0000-4000-8000-ABCDEFABCDEF";
    grant.name = "Mac";
    grant.key = Bytes(32, 0x21);
    grant.deviceID = std::move(deviceID);
    grant.deviceSecret = Bytes(32, 0x22);
    grant.port = 47123;
    grant.hosts = {"192.168.1.10"};
    grant.linkKey = true;
    return grant;
}

// Dereferences the result unchecked, so it is only for messages that are known to encode.
Bytes frameOf(const ControlMessage& message) {
    return *ControlFraming::encode(message);
}

// A phone end scripted by the test: what it received, and whether the Mac ended it.
struct Phone {
    std::shared_ptr<MemoryConnection> end;
    ControlStreamDecoder decoder;
    std::vector<ControlMessage> received;
    bool ended = false;

    // The first read is queued at once, so nothing the Mac sends early is missed.
    void start(const std::shared_ptr<platform::Queue>& queue) {
        end->setStateHandler([](const platform::ConnectionStateChange&) {});
        end->start(queue);
        read();
    }
    // Each delivery asks for the next one until the stream ends. The callback holds a plain
    // pointer to this object, which is why dial returns it on the heap, where moving its owner
    // into a vector does not move it.
    void read() {
        end->receive(1, 65536,
                     [this](std::optional<Bytes> data, bool complete,
                            std::optional<platform::NetError> error) {
                         // Data is taken before the end is looked at, because the last bytes can
                         // arrive together with it.
                         if (data)
                             for (auto& message : decoder.feed(*data).messages)
                                 received.push_back(message);
                         if (complete || error) {
                             ended = true;
                             return;
                         }
                         read();
                     });
    }
    void send(Bytes bytes) { end->send(std::move(bytes), {}); }
    // A connection ended by the Mac shows either as the end of the stream or, for instance when it
    // is refused early, as a failed state.
    bool closedByMac() const { return ended || end->state() == ConnectionState::failed; }
};

class PairingServerTest : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    // A test that stopped the server itself sets the flag, which keeps it from being stopped
    // twice.
    void TearDown() override {
        if (server && !stopped) stopOffQueue();
    }

    // A new server with a log of its own and nothing recorded, on the same network and clock.
    void reset() {
        // Tables call this once per case, so the previous case's server is stopped before its
        // records are cleared.
        if (server && !stopped) stopOffQueue();
        server.reset();
        stopped = false;
        autoGrant = false;
        devicesMade = 0;
        readyPort.reset();
        failures.clear();
        requests.clear();
        // An unanswered reply keeps its server alive, so clearing these also lets go of the old
        // one.
        replies.clear();
        granted.clear();
        undelivered.clear();
        // Each run logs into a numbered directory of its own, so counts of log lines start from
        // zero.
        auto created = RunLogger::create(temp.path() / std::to_string(++runs), "pairing-test",
                                         false, std::nullopt);
        ASSERT_TRUE(created.has_value());
        logger = *created;
    }

    // Adjusts the options before the server is made, wires every callback to the records above and
    // returns once the port is known.
    void startServer(const std::function<void(PairingServer::Options&)>& adjust = {}) {
        PairingServer::Options options(token);
        if (adjust) adjust(options);
        server = PairingServer::make(
            options, logger,
            {serverQueue, network->listenerFactory(), [] {
                 return std::vector<LocalNetwork::Subnet>{{{192, 168, 1, 0}, {255, 255, 255, 0}}};
             }});
        server->onRequest = [this](PairingServer::Request request,
                                   PairingServer::ReplyCallback reply) {
            EXPECT_TRUE(serverQueue->isCurrent());
            requests.push_back(std::move(request));
            // Kept even when it is answered at once, so that tests can count the replies or answer
            // later, after the handler has returned.
            replies.push_back(std::move(reply));
            if (autoGrant) replies.back()(PairingServer::Reply::grant(grantFor(nextDevice())));
        };
        server->onReady = [this](std::uint16_t port) { readyPort = port; };
        server->onFailed = [this](std::string error) { failures.push_back(std::move(error)); };
        server->onGranted = [this](std::string id) {
            EXPECT_TRUE(serverQueue->isCurrent());
            granted.push_back(std::move(id));
        };
        server->onUndelivered = [this](std::string id) { undelivered.push_back(std::move(id)); };
        ASSERT_TRUE(server->start().has_value());
        // start only begins the listening; the port arrives through onReady when the queue runs.
        clock->runUntilIdle();
        ASSERT_TRUE(readyPort.has_value());
        port = *readyPort;
    }

    std::string nextDevice() { return "DEVICE-" + std::to_string(++devicesMade); }

    // A complete phone that holds the right token and follows the protocol. It needs the port, so
    // the server has to be started first.
    std::shared_ptr<PairingClient> client(PairingClient::Options options = {}) {
        auto phone = PairingClient::make(phoneQueue, network->connectionFactory(), options);
        PairingTicket ticket("5A1B2C3D-0000-4000-8000-ABCDEFABCDEF", "Mac", token, {"192.168.1.10"},
                             port);
        phone->pair(ticket);
        return phone;
    }

    // A bare connection without the pairing protocol, for tests that choose the bytes or the
    // course of the handshake themselves.
    std::unique_ptr<Phone> dial(MemoryDial options = {}) {
        auto phone = std::make_unique<Phone>();
        phone->end = network->dial(Transport::tcp, port, options);
        phone->start(phoneQueue);
        return phone;
    }

    std::vector<nlohmann::json> lines(std::string_view event) {
        return testing::logLines(*logger, event);
    }

    // stop and isBusy wait for the server's queue, which this thread drives.
    template <class F>
    auto offQueue(F body) {
        std::atomic<bool> done = false;
        std::invoke_result_t<F> result{};
        std::thread thread([&] {
            result = body();
            done = true;
            phoneQueue->post([] {});  // wakes the clock's wait
        });
        EXPECT_TRUE(clock->runUntil([&] { return done.load(); }));
        thread.join();
        return result;
    }
    void stopOffQueue() {
        // Set first, so that neither TearDown nor reset stops the server a second time.
        stopped = true;
        offQueue([&] {
            server->stop();
            return true;
        });
    }
    bool busy() {
        return offQueue([&] { return server->isBusy(); });
    }

    testing::TemporaryDirectory temp;
    std::shared_ptr<RunLogger> logger;
    // Both queues are built on this clock, so it must be declared before them. One advance then
    // moves the server and the phone together.
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::ManualQueue> serverQueue =
        std::make_shared<platform::ManualQueue>(clock, "duvela.pairing");
    std::shared_ptr<platform::ManualQueue> phoneQueue =
        std::make_shared<platform::ManualQueue>(clock, "phone");
    std::shared_ptr<platform::MemoryNetwork> network = platform::MemoryNetwork::make();
    Bytes token = Bytes(32, 0x11);
    std::shared_ptr<PairingServer> server;
    std::uint16_t port = 0;
    bool stopped = false;
    int runs = 0;
    bool autoGrant = false;
    int devicesMade = 0;

    std::optional<std::uint16_t> readyPort;
    std::vector<std::string> failures;
    std::vector<PairingServer::Request> requests;
    std::vector<PairingServer::ReplyCallback> replies;
    std::vector<std::string> granted;
    std::vector<std::string> undelivered;
};

TEST_F(PairingServerTest, ListensOnAnyPortAndReportsFailures) {
    startServer();
    EXPECT_NE(port, 0);
    EXPECT_EQ(server->boundPort(), port);
    ASSERT_EQ(lines("pairing_listening").size(), 1u);
    EXPECT_EQ(lines("pairing_listening")[0]["port"], port);
    // The listener's one key is derived from the token, offered under the pairing identity.
    const auto& keys = network->listener(Transport::tcp, port)->parameters().tls->preSharedKeys;
    EXPECT_EQ(keys, PairingClient::parameters(token).tls->preSharedKeys);

    // The listener fails after it was ready, which is reported through onFailed; start has long
    // returned.
    network->listener(Transport::tcp, port)
        ->fail({platform::NetError::Kind::posix, EADDRINUSE, "in use"});
    clock->runUntilIdle();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(lines("pairing_listener_failed").size(), 1u);

    stopOffQueue();
    EXPECT_EQ(server->boundPort(), std::nullopt);
    EXPECT_EQ(lines("pairing_stopped").size(), 1u);

    // A listener that cannot be made at all is different: start itself returns the error.
    network->failNextListener(Transport::tcp, {platform::NetError::Kind::posix, EACCES, "denied"});
    auto refused = PairingServer::make(PairingServer::Options(token), logger,
                                       {serverQueue, network->listenerFactory(), {}});
    EXPECT_FALSE(refused->start().has_value());
}

TEST_F(PairingServerTest, GrantWithReceiptIsGrantedOnceAndTheTicketIsSpent) {
    startServer();
    auto phone = client();
    clock->runUntilIdle();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].message, PairingClient::request({}));
    EXPECT_EQ(requests[0].host, "192.168.1.20");
    ASSERT_TRUE(requests[0].exporter.has_value());
    EXPECT_EQ(requests[0].exporter->size(), 32u);
    // The server counts as busy while a request waits for the owner's answer, not just while bytes
    // are moving.
    EXPECT_TRUE(busy());  // with the owner

    replies[0](PairingServer::Reply::grant(grantFor("A")));
    clock->runUntilIdle();
    EXPECT_EQ(phone->outcome().grant, grantFor("A"));
    EXPECT_TRUE(phone->outcome().receiptSent);
    EXPECT_EQ(granted, std::vector<std::string>{"A"});
    EXPECT_TRUE(undelivered.empty());
    ASSERT_EQ(lines("pairing_granted").size(), 1u);
    EXPECT_EQ(lines("pairing_granted")[0]["receipt"], true);
    EXPECT_EQ(lines("pairing_grant_sent").size(), 1u);
    ASSERT_EQ(lines("pairing_request").size(), 1u);
    EXPECT_EQ(lines("pairing_request")[0]["client"], "Test Phone");
    EXPECT_EQ(lines("pairing_request")[0]["device_model"], "iPhone15,2");

    // The connection stays open for 300 ms after the receipt: still there at 299 ms, gone one
    // millisecond later.
    clock->advance(299 * ms);
    EXPECT_FALSE(phone->finished());
    clock->advance(1 * ms);  // closed 0.3 s after the receipt
    EXPECT_TRUE(phone->finished());

    // The same ticket again: declined without asking the owner.
    auto second = client();
    clock->runUntilIdle();
    EXPECT_EQ(second->outcome().declined, "ticket_used");
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_EQ(lines("pairing_ticket_used").size(), 1u);
    // A declined phone gets the same 300 ms before the connection is closed.
    clock->advance(300 * ms);
    EXPECT_TRUE(second->finished());
    EXPECT_EQ(granted.size(), 1u);

    // No secret of the grant, nor the token, reaches the log.
    std::ifstream in(logger->currentURL());
    const std::string log(std::istreambuf_iterator<char>(in), {});
    for (const auto& secret : {grantFor("A").deviceSecret, grantFor("A").key, token})
        EXPECT_EQ(log.find(base64::encode(secret)), std::string::npos);
}

TEST_F(PairingServerTest, TheOwnerGetsThePhonesNameAsOneShortLine) {
    // The first name shows all the steps. The bell becomes a space, the line break and the escape
    // after it become one space together, and the visible "[31m" stays. That makes 17 characters,
    // and 15 of the x's fill the name up to 32.
    struct Case {
        const char* what;
        std::string sent;
        std::string handed;
    };
    const Case cases[] = {
        {"over-long, with controls and a line break",
         "Anna\x07's\n\x1B[31mphone" + std::string(100'000, 'x'),
         "Anna 's [31mphone" + std::string(15, 'x')},
        {"nothing visible", "\t\r\n\x01", "iPhone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        startServer();
        PairingClient::Options options;
        options.clientName = c.sent;
        auto phone = client(options);
        clock->runUntilIdle();
        ASSERT_EQ(requests.size(), 1u);
        // The name is cleaned before the owner sees it, and the log gets the same cleaned name. If
        // nothing visible is left, "iPhone" stands in for it.
        EXPECT_EQ(requests[0].message.clientName, c.handed);
        ASSERT_EQ(lines("pairing_request").size(), 1u);
        EXPECT_EQ(lines("pairing_request")[0]["client"], c.handed);
        replies[0](PairingServer::Reply::decline("other"));
        clock->runUntilIdle();
    }
}

TEST_F(PairingServerTest, GrantWithoutReceiptIsGrantedWhenSentAndClosedLater) {
    startServer();
    autoGrant = true;
    PairingClient::Options options;
    // A phone that does not announce a receipt cannot be waited for, so its grant counts as
    // delivered once it is sent.
    options.announceReceipt = false;
    auto phone = client(options);
    clock->runUntilIdle();
    EXPECT_EQ(granted, std::vector<std::string>{"DEVICE-1"});
    ASSERT_EQ(lines("pairing_granted").size(), 1u);
    // The field is left out altogether, not written as false.
    EXPECT_FALSE(lines("pairing_granted")[0].contains("receipt"));
    EXPECT_FALSE(phone->outcome().ended);
    EXPECT_TRUE(busy());  // ready until it is closed
    // Without a receipt the connection is held for 500 ms after the grant, so that the phone has
    // time to read it.
    clock->advance(499 * ms);
    EXPECT_FALSE(phone->outcome().ended);
    clock->advance(1 * ms);
    EXPECT_TRUE(phone->outcome().ended);
    EXPECT_FALSE(busy());
}

// A grant whose receipt never comes, names another device or is cut off by the phone is reported
// as undelivered, and the ticket can be used again. Otherwise a failed delivery would leave the
// user with a spent ticket and no paired phone.
TEST_F(PairingServerTest, UndeliveredGrantsFreeTheTicketAgain) {
    struct Case {
        const char* what;
        PairingClient::Receipt receipt;
        std::uint64_t wait;
        const char* event;
    };
    const std::vector<Case> cases = {
        {"no receipt within 10 s", PairingClient::Receipt::withhold, 10 * s,
         "pairing_receipt_timeout"},
        {"a receipt for another device", PairingClient::Receipt::wrongDevice, 0,
         "pairing_receipt_unexpected"},
        {"the phone closes instead", PairingClient::Receipt::close, 0, "pairing_receipt_missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        startServer();
        autoGrant = true;
        PairingClient::Options options;
        options.receipt = c.receipt;
        auto phone = client(options);
        clock->runUntilIdle();
        EXPECT_TRUE(granted.empty());
        // For the 10 s case: at 9.999 s the grant is still open and the server busy, and the last
        // millisecond ends it.
        if (c.wait > 0) {
            clock->advance(c.wait - 1 * ms);
            EXPECT_TRUE(undelivered.empty());
            EXPECT_TRUE(busy());
            clock->advance(1 * ms);
        }
        EXPECT_EQ(undelivered, std::vector<std::string>{"DEVICE-1"});
        EXPECT_EQ(lines(c.event).size(), 1u);
        EXPECT_TRUE(granted.empty());

        // The ticket grants again: the next request goes to the owner.
        auto again = client();
        clock->runUntilIdle();
        EXPECT_EQ(requests.size(), 2u);
        EXPECT_EQ(granted, std::vector<std::string>{"DEVICE-2"});
    }
}

TEST_F(PairingServerTest, HandshakeAndRequestTimeOuts) {
    startServer();
    MemoryDial manual;
    // Leaves the handshake open until the test completes it, which lets the two phones fall on
    // either side of the limit.
    manual.handshake = MemoryDial::Handshake::manual;
    auto slow = dial(manual);
    auto late = dial(manual);
    clock->advance(2900 * ms);
    slow->end->completeHandshake();
    clock->advance(100 * ms);  // 3.0 s after the accept
    // Completing the handshake now is of no use: at 3.0 s the server has already given the
    // connection up.
    late->end->completeHandshake();
    clock->runUntilIdle();
    EXPECT_FALSE(slow->closedByMac());
    EXPECT_TRUE(late->closedByMac());
    EXPECT_EQ(lines("pairing_handshake_timeout").size(), 1u);
    EXPECT_EQ(lines("pairing_handshake_timeout")[0]["count"], 1);

    // Ready but silent: dropped 10 s after the accept.
    clock->advance(6999 * ms);
    EXPECT_FALSE(slow->closedByMac());
    clock->advance(1 * ms);
    EXPECT_TRUE(slow->closedByMac());
    EXPECT_EQ(lines("pairing_request_timeout").size(), 1u);

    // An owner answering after the request time-out: the grant is undelivered, nothing is sent.
    auto phone = client();
    clock->runUntilIdle();
    ASSERT_EQ(replies.size(), 1u);
    // The owner takes 12 s, which is past the 10 s limit. The reply can still be called, and
    // reporting the grant as undelivered tells the owner that this device was not paired.
    clock->advance(12 * s);
    replies[0](PairingServer::Reply::grant(grantFor("LATE")));
    clock->runUntilIdle();
    EXPECT_EQ(undelivered, std::vector<std::string>{"LATE"});
    EXPECT_EQ(phone->outcome().grant, std::nullopt);
    EXPECT_FALSE(busy());
}

// Shows which byte streams still lead to a request and which end the connection. In each case that
// reaches the owner, exactly one request is handed over and its answer still gets back to the
// phone.
TEST_F(PairingServerTest, RequestFramingTable) {
    const Bytes request = frameOf(ControlMessage::pairRequest(PairingClient::request({})));
    const Bytes hello = frameOf(ControlMessage::hello(HelloMessage{}));
    const Bytes garbage = *ControlFraming::frame("{\"nonsense\":1}");
    // As a big-endian length these bytes give 1,048,577, one more than 1 MiB. The connection is
    // dropped on the length alone, since no body ever follows.
    Bytes tooLong{0x00, 0x10, 0x00, 0x01};
    struct Case {
        const char* what;
        std::vector<Bytes> writes;
        std::size_t requests;
        bool dropped;
        const char* event;
    };
    // A hello behind the request is ignored, although the same hello in first place ends the
    // connection.
    Bytes withExtra = request;
    withExtra.insert(withExtra.end(), hello.begin(), hello.end());
    // A frame that does not decode is skipped, and the request after it in the same read still
    // counts.
    Bytes afterGarbage = garbage;
    afterGarbage.insert(afterGarbage.end(), request.begin(), request.end());
    const std::vector<Case> cases = {
        {"split across reads",
         {Bytes(request.begin(), request.begin() + 4), Bytes(request.begin() + 4, request.end())},
         1,
         false,
         nullptr},
        {"a second message in the same read", {withExtra}, 1, false, nullptr},
        {"an undecodable frame first", {afterGarbage}, 1, false, nullptr},
        {"a hello first", {hello}, 0, true, "pairing_unexpected_message"},
        {"a frame above the limit", {tooLong}, 0, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        startServer();
        auto phone = dial();
        clock->runUntilIdle();
        for (const auto& bytes : c.writes) {
            phone->send(bytes);
            // Running the queues between the writes makes each one arrive as a read of its own.
            clock->runUntilIdle();
        }
        EXPECT_EQ(requests.size(), c.requests);
        EXPECT_EQ(phone->closedByMac(), c.dropped);
        if (c.event) {
            EXPECT_EQ(lines(c.event).size(), 1u);
        }
        if (c.requests == 1) {
            replies[0](PairingServer::Reply::decline("mac_busy"));
            clock->runUntilIdle();
            ASSERT_EQ(phone->received.size(), 1u);
            EXPECT_EQ(phone->received[0], ControlMessage::pairDeclined("mac_busy"));
            EXPECT_EQ(lines("pairing_declined")[0]["reason"], "mac_busy");
            // As with any decline, the message goes out first and the connection closes 300 ms
            // later.
            clock->advance(300 * ms);
            EXPECT_TRUE(phone->closedByMac());
        }
    }
}

TEST_F(PairingServerTest, OnlyPeersOnTheLocalNetworkAreAdmitted) {
    startServer();
    MemoryDial routed;
    routed.from = {"203.0.113.5", 0, "en0"};
    std::vector<std::unique_ptr<Phone>> phones;
    for (int i = 0; i < 7; ++i) phones.push_back(dial(routed));
    clock->runUntilIdle();
    for (const auto& phone : phones) EXPECT_TRUE(phone->closedByMac());
    // Seven are refused but only five are logged; the other two are merely counted, so a flood of
    // connections cannot fill the log.
    EXPECT_EQ(lines("pairing_refused_not_local").size(), 5u);
    EXPECT_EQ(lines("pairing_refused_not_local")[0]["remote"], "203.0.113.5:50000");

    // After a minute the next refusal is logged again, and its count of 3 takes in the two that
    // were left out.
    clock->advance(60 * s);
    phones.push_back(dial(routed));
    clock->runUntilIdle();
    auto logged = lines("pairing_refused_not_local");
    ASSERT_EQ(logged.size(), 6u);
    EXPECT_EQ(logged.back()["count"], 3);  // the two silent ones and this one
    EXPECT_TRUE(requests.empty());

    MemoryDial linkLocal;
    // Link-local addresses are admitted although the configured subnet does not contain them.
    linkLocal.from = {"169.254.3.4", 0, "en0"};
    auto phone = dial(linkLocal);
    clock->runUntilIdle();
    EXPECT_FALSE(phone->closedByMac());
}

TEST_F(PairingServerTest, NinthReadyConnectionIsRefusedAsBusy) {
    // The eight phones stay silent, so the usual 10 s limit would drop them while the clock moves
    // on below.
    startServer([](PairingServer::Options& o) { o.requestTimeoutS = 1000; });
    std::vector<std::unique_ptr<Phone>> phones;
    for (int i = 0; i < 8; ++i) {
        MemoryDial from;
        // Each phone has its own address and finishes its handshake before the next one dials, so
        // the bounds on pending handshakes do not come into play.
        from.from = {"192.168.1." + std::to_string(30 + i), 0, "en0"};
        phones.push_back(dial(from));
        clock->runUntilIdle();
    }
    for (const auto& phone : phones) EXPECT_FALSE(phone->closedByMac());
    EXPECT_TRUE(busy());

    auto ninth = dial();
    clock->runUntilIdle();
    EXPECT_TRUE(ninth->closedByMac());
    ASSERT_EQ(lines("pairing_refused_busy").size(), 1u);
    EXPECT_EQ(lines("pairing_refused_busy")[0]["remote"], "192.168.1.20");
    EXPECT_EQ(lines("pairing_refused_busy")[0]["open"], 8);

    // Ten seconds after the logged refusal another phone is turned away just the same, but without
    // a new line.
    clock->advance(10 * s);
    phones.push_back(dial());
    clock->runUntilIdle();
    EXPECT_TRUE(phones.back()->closedByMac());
    EXPECT_EQ(lines("pairing_refused_busy").size(), 1u);
    clock->advance(51 * s);  // 61 s after the logged refusal
    phones.push_back(dial());
    clock->runUntilIdle();
    EXPECT_EQ(lines("pairing_refused_busy").size(), 2u);
}

// Unfinished handshakes are limited to two per peer and eight in all. A newcomer is let in and the
// oldest one gives way, so stalled connections cannot keep a phone out.
TEST_F(PairingServerTest, PendingHandshakesAreBoundedPerPeerAndInAll) {
    startServer();
    MemoryDial manual;
    manual.handshake = MemoryDial::Handshake::manual;
    auto first = dial(manual);
    auto second = dial(manual);
    auto third = dial(manual);  // the same peer key: the oldest of its key gives way
    clock->runUntilIdle();
    EXPECT_TRUE(first->closedByMac());
    EXPECT_FALSE(second->closedByMac());
    EXPECT_FALSE(third->closedByMac());
    ASSERT_EQ(lines("pairing_pending_evicted").size(), 1u);
    EXPECT_EQ(lines("pairing_pending_evicted")[0]["open"], 2);

    // Six more peers fill the eight slots; a ninth peer evicts the oldest of all.
    std::vector<std::unique_ptr<Phone>> others;
    // With second and third still pending, the first six peers make eight. The seventh is one too
    // many, and second is the oldest by then.
    for (int i = 0; i < 7; ++i) {
        MemoryDial from = manual;
        from.from = {"192.168.1." + std::to_string(40 + i), 0, "en0"};
        others.push_back(dial(from));
        clock->runUntilIdle();
    }
    EXPECT_TRUE(second->closedByMac());
    EXPECT_FALSE(third->closedByMac());
    for (const auto& other : others) EXPECT_FALSE(other->closedByMac());
    EXPECT_EQ(lines("pairing_pending_evicted").size(), 2u);
}

// A completed handshake is not enough: the session must show that it used the pre-shared key. One
// with another suite and one with no metadata to check are both dropped.
TEST_F(PairingServerTest, ASessionWithoutThePSKSuiteIsDropped) {
    startServer();
    MemoryDial otherSuite;
    otherSuite.cipherSuite = 0x00A8;
    MemoryDial noMetadata;
    noMetadata.withoutMetadata = true;
    for (const auto& options : {otherSuite, noMetadata}) {
        auto phone = dial(options);
        clock->runUntilIdle();
        EXPECT_TRUE(phone->closedByMac());
    }
    EXPECT_EQ(lines("pairing_not_psk").size(), 2u);

    // A phone holding another ticket's token never completes its handshake.
    auto stranger = PairingClient::make(phoneQueue, network->connectionFactory(), {});
    // This token differs from the server's, so the derived keys do not match and the phone sees an
    // error instead of a session.
    stranger->pair(PairingTicket("5A1B2C3D-0000-4000-8000-ABCDEFABCDEF", "Mac", Bytes(32, 0x12),
                                 {"192.168.1.10"}, port));
    clock->runUntilIdle();
    EXPECT_FALSE(stranger->outcome().ready);
    EXPECT_TRUE(stranger->outcome().error.has_value());
    EXPECT_TRUE(requests.empty());
}

TEST_F(PairingServerTest, SingleUseHoldsOneRequestAtATimeUnlessTurnedOff) {
    startServer();
    auto first = client();
    // Both phones ask at the same time. The first holds the ticket while the owner decides, so the
    // second is declined even though nothing has been granted yet.
    auto second = client();
    clock->runUntilIdle();
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_EQ(second->outcome().declined, "ticket_used");
    replies[0](PairingServer::Reply::decline("too_many_devices"));
    clock->runUntilIdle();
    EXPECT_EQ(first->outcome().declined, "too_many_devices");
    auto third = client();  // declined by the owner: the ticket is still unused
    clock->runUntilIdle();
    EXPECT_EQ(requests.size(), 2u);
    // A reply made from no value is a decline with the reason "other".
    replies[1](PairingServer::Reply::from(std::nullopt));
    clock->runUntilIdle();
    EXPECT_EQ(third->outcome().declined, "other");
    reset();
    startServer([](PairingServer::Options& o) { o.singleUse = false; });
    auto a = client();
    auto b = client();
    clock->runUntilIdle();
    EXPECT_EQ(requests.size(), 2u);
    replies[0](PairingServer::Reply::grant(grantFor("A")));
    replies[1](PairingServer::Reply::grant(grantFor("B")));
    clock->runUntilIdle();
    EXPECT_EQ(granted, (std::vector<std::string>{"A", "B"}));
    // With single use off, even two delivered grants do not spend the ticket, and a third request
    // reaches the owner.
    auto c = client();
    clock->runUntilIdle();
    EXPECT_EQ(requests.size(), 3u);
}

TEST_F(PairingServerTest, AGrantThatCannotBeEncodedIsDeclinedAndUndelivered) {
    startServer();
    auto phone = client();
    clock->runUntilIdle();
    PairGrantMessage huge = grantFor("HUGE");
    // The name alone is longer than the frame limit, so the grant cannot be encoded.
    huge.name = std::string(1'100'000, 'x');
    replies[0](PairingServer::Reply::grant(huge));
    clock->runUntilIdle();
    EXPECT_EQ(undelivered, std::vector<std::string>{"HUGE"});
    ASSERT_EQ(lines("pairing_declined").size(), 1u);
    // The reason is in the log only; the phone just sees the connection end without a grant.
    EXPECT_EQ(lines("pairing_declined")[0]["reason"], "encode");
    EXPECT_TRUE(phone->outcome().ended);
    EXPECT_EQ(phone->outcome().grant, std::nullopt);
}

TEST_F(PairingServerTest, StopReportsGrantsBeingDeliveredOnTheCallingThread) {
    // With single use on, the second request would be declined while the first grant is being
    // delivered, and it would never wait with the owner.
    startServer([](PairingServer::Options& o) { o.singleUse = false; });
    autoGrant = true;
    PairingClient::Options withhold;
    withhold.receipt = PairingClient::Receipt::withhold;
    auto delivering = client(withhold);
    clock->runUntilIdle();
    // Turned off between the two phones: the first grant is on its way without a receipt, while
    // the second request stays unanswered.
    autoGrant = false;
    auto waiting = client();  // its request stays with the owner
    clock->runUntilIdle();
    ASSERT_EQ(replies.size(), 2u);
    ASSERT_TRUE(undelivered.empty());

    std::thread::id reportedOn;
    // Replaces the fixture's handler to note the thread as well. The test reads both values only
    // after that thread has been joined.
    server->onUndelivered = [&](std::string id) {
        reportedOn = std::this_thread::get_id();
        undelivered.push_back(std::move(id));
    };
    const std::thread::id stoppedOn = offQueue([&] {
        server->stop();
        return std::this_thread::get_id();
    });
    // offQueue was used directly here, so the flag has to be set by hand.
    stopped = true;
    // Only the grant on its way is reported. The waiting request has no grant yet, so there is
    // nothing to take back.
    EXPECT_EQ(undelivered, std::vector<std::string>{"DEVICE-1"});
    EXPECT_EQ(reportedOn, stoppedOn);
    EXPECT_NE(reportedOn, std::this_thread::get_id());
    EXPECT_FALSE(busy());
    EXPECT_EQ(server->boundPort(), std::nullopt);
    clock->advance(20 * s);  // late timers find nothing
    EXPECT_EQ(undelivered.size(), 1u);
    EXPECT_TRUE(delivering->outcome().ended);
    EXPECT_TRUE(waiting->outcome().ended);

    // The owner's answer after stop: undelivered at once, nothing sent.
    replies[1](PairingServer::Reply::grant(grantFor("LATE")));
    clock->runUntilIdle();
    EXPECT_EQ(undelivered, (std::vector<std::string>{"DEVICE-1", "LATE"}));
    EXPECT_EQ(waiting->outcome().grant, std::nullopt);
}

TEST_F(PairingServerTest, AReleasedServerGoesQuiet) {
    startServer([](PairingServer::Options& o) { o.requestTimeoutS = 1; });
    auto phone = client();
    clock->runUntilIdle();
    ASSERT_EQ(replies.size(), 1u);
    // Watches the server without keeping it alive, so the test can tell when it is really gone.
    std::weak_ptr<PairingServer> weak = server;
    server.reset();
    EXPECT_FALSE(weak.expired());  // the pending reply keeps it
    replies.clear();
    EXPECT_TRUE(weak.expired());
    // Goes well past the 1 s request limit, so a timer left over from the server would fire here
    // if it could still do anything.
    clock->advance(20 * s);
    EXPECT_TRUE(undelivered.empty());
    EXPECT_TRUE(phone->outcome().ended);  // its connections were closed
    stopped = true;
}

using PairingServerDeathTest = PairingServerTest;

TEST_F(PairingServerDeathTest, StopAndIsBusyRefuseToRunOnTheServersOwnQueue) {
    // In this style the child process runs the test again from its start instead of going on from
    // a fork, which suits a test whose fixture uses threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    startServer();
    // Both calls wait for the server's queue, so from a task on that queue they would wait for
    // themselves; the process is ended with a message instead. The block runs in the child only,
    // so the server here stays usable for the second check and for TearDown.
    EXPECT_DEATH(
        {
            serverQueue->post([&] { server->stop(); });
            clock->runUntilIdle();
        },
        "stop called on its own queue");
    EXPECT_DEATH(
        {
            serverQueue->post([&] { server->isBusy(); });
            clock->runUntilIdle();
        },
        "isBusy called on its own queue");
}

}  // namespace pairing_server_tests
}  // namespace
}  // namespace duvela
