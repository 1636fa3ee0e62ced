// The in-memory network double: what servers' tests rely on (order, whole datagrams, TLS-PSK
// negotiation outcomes, metadata, scripted handshakes), all in virtual time on manual queues.
// And the real backend started on a manual queue: its handlers run on that queue too.
#include <gtest/gtest.h>

#include "Platform/Net/MemoryNet.h"
#include "Platform/Runtime/ManualQueue.h"
#include "tests/support/NetLoopback.h"

namespace duvela::platform {
namespace {

// The listener's first key and the base for the key cases further down: changing its bytes makes a
// wrong key, changing its identity makes an unknown one.
const PreSharedKey linkKey{Bytes(32, 0x42), "link-a"};

// Two keys with different identities, so a handshake succeeds only if the right one is picked by
// identity. A dial that asks for no particular suite is expected to end up with 0xCCAC, the first
// in the list.
NetParameters keyed(Transport transport) {
    NetParameters parameters;
    parameters.transport = transport;
    parameters.tls = TLSOptions{{linkKey, {Bytes(32, 0x43), "link-b"}}, {0xCCAC, 0x00A8}};
    return parameters;
}

// One end of a connection with everything it reported, each checked to run on its queue.
struct Watched {
    // The handlers capture `this`, so an instance must stay at one address while its connection
    // can still call back. That is why the tests hold it through unique_ptr.
    explicit Watched(std::shared_ptr<Connection> made) : connection(std::move(made)) {}

    std::shared_ptr<Connection> connection;
    std::vector<ConnectionStateChange> states;
    std::vector<Bytes> received;
    bool ended = false;
    std::optional<NetError> readError;
    // Sticky: it is only ever or-ed into, so a single callback on the wrong queue still shows when
    // the test checks at the end.
    bool offQueue = false;

    // The state handler goes in before start() so that the first change is not missed. The first
    // receive is issued straight away, without waiting for ready, so it is already pending when
    // data or a failure comes. Only a raw queue pointer is kept, so the queue has to outlive the
    // callbacks.
    void start(const std::shared_ptr<Queue>& queue) {
        Queue* raw = queue.get();
        connection->setStateHandler([this, raw](const ConnectionStateChange& change) {
            offQueue |= !raw->isCurrent();
            states.push_back(change);
        });
        connection->start(queue);
        read(raw);
    }
    // Keeps one receive outstanding by calling itself from the completion. Each takes between 1
    // and 65536 bytes, so a completion with data is never empty by request.
    void read(Queue* raw) {
        connection->receive(
            1, 65536,
            [this, raw](std::optional<Bytes> data, bool complete, std::optional<NetError> error) {
                offQueue |= !raw->isCurrent();
                // Moving the bytes out leaves the optional engaged, so the `!data` test below
                // still tells whether this completion carried data.
                if (data) received.push_back(std::move(*data));
                if (error) readError = error;
                // A datagram arrives complete; only an empty completion ends the flow or stream.
                if (complete && !data) ended = true;
                // After the end or an error no new receive is issued. Anything else, a complete
                // datagram included, asks for the next one.
                if (!ended && !error) read(raw);
            });
    }
    // Gives nullopt before the first report, so comparing with a state is simply false instead of
    // touching back() of an empty vector.
    std::optional<ConnectionState> last() const {
        if (states.empty()) return std::nullopt;
        return states.back().state;
    }
};

class MemoryNetTest : public ::testing::Test {
  protected:
    // Both queues share this clock, so one runUntilIdle() drives the server and the phone
    // together. They are separate queues so that isCurrent() can tell a callback delivered on the
    // wrong side.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<ManualQueue> serverQueue = std::make_shared<ManualQueue>(clock, "server");
    std::shared_ptr<ManualQueue> phoneQueue = std::make_shared<ManualQueue>(clock, "phone");
    std::shared_ptr<MemoryNetwork> network = MemoryNetwork::make();
    std::shared_ptr<Listener> listener;
    // Holding pointers keeps each Watched in place when the vector grows, so a `server` reference
    // taken from it survives later dials. Declared after the queues, it is also destroyed before
    // them.
    std::vector<std::unique_ptr<Watched>> accepted;
    std::vector<ListenerState> listenerStates;

    // Port 0 leaves the choice to the network. Both handlers are set before start(), and the port
    // is read only after the queues have run; 0 comes back if the listener has none by then.
    std::uint16_t listen(const NetParameters& parameters, std::uint16_t port = 0) {
        listener = *network->listenerFactory()(parameters, port);
        listener->setStateHandler(
            [this](const ListenerStateChange& change) { listenerStates.push_back(change.state); });
        listener->setNewConnectionHandler([this](std::shared_ptr<Connection> connection) {
            EXPECT_TRUE(serverQueue->isCurrent());
            accepted.push_back(std::make_unique<Watched>(std::move(connection)));
            accepted.back()->start(serverQueue);
        });
        listener->start(serverQueue);
        clock->runUntilIdle();
        return listener->port().value_or(0);
    }

    // Returns once both queues are idle, so an automatic handshake has already succeeded or failed
    // on both ends and a manual one is left in preparing.
    std::unique_ptr<Watched> dial(Transport transport, std::uint16_t port, MemoryDial options) {
        auto phone = std::make_unique<Watched>(network->dial(transport, port, options));
        phone->start(phoneQueue);
        clock->runUntilIdle();
        return phone;
    }
};

TEST_F(MemoryNetTest, StreamsKeepByteOrderAndFlowsKeepDatagramsWhole) {
    for (Transport transport : {Transport::tcp, Transport::udp}) {
        SCOPED_TRACE(transport == Transport::tcp ? "stream" : "flow");
        // Each round looks at accepted[0], so the stream's connection must be gone before the
        // flow's arrives.
        accepted.clear();
        std::uint16_t port = listen(keyed(transport));
        ASSERT_NE(port, 0);
        auto phone = dial(transport, port, {});
        ASSERT_EQ(accepted.size(), 1u);
        Watched& server = *accepted[0];
        EXPECT_EQ(phone->last(), ConnectionState::ready);
        EXPECT_EQ(server.last(), ConnectionState::ready);

        phone->connection->send(Bytes{1, 2}, nullptr);
        phone->connection->sendBatch({Bytes{3}, Bytes{4, 5, 6}});
        clock->runUntilIdle();
        // A stream may merge or split what was sent, so only the joined bytes count: {1, 2}, {3}
        // and {4, 5, 6} become 1 to 6. A flow must hand over exactly those three datagrams.
        if (transport == Transport::tcp) {
            Bytes joined;
            for (const Bytes& chunk : server.received)
                joined.insert(joined.end(), chunk.begin(), chunk.end());
            EXPECT_EQ(joined, (Bytes{1, 2, 3, 4, 5, 6}));
        } else {
            EXPECT_EQ(server.received, (std::vector<Bytes>{{1, 2}, {3}, {4, 5, 6}}));
        }
        // A datagram larger than the flow carries is refused whole.
        std::optional<NetError> oversized;
        if (transport == Transport::udp) {
            // The refusal arrives through the completion handler, so the queues have to run before
            // `oversized` is looked at.
            server.connection->send(Bytes(1401, 0),
                                    [&](std::optional<NetError> error) { oversized = error; });
            clock->runUntilIdle();
            ASSERT_TRUE(oversized);
            EXPECT_EQ(oversized->code, EMSGSIZE);
        }
        phone->connection->cancel();
        clock->runUntilIdle();
        // The stream's end, or DTLS close_notify, reaches the other side.
        EXPECT_TRUE(server.ended);
        EXPECT_FALSE(server.offQueue || phone->offQueue);
        listener->cancel();
        clock->runUntilIdle();
    }
}

TEST_F(MemoryNetTest, KeysNegotiateAsPreSharedKeyTLSWithPerConnectionBindings) {
    std::uint16_t port = listen(keyed(Transport::tcp));
    struct Case {
        const char* name;
        std::optional<PreSharedKey> offered;
        // Empty when the handshake should succeed, otherwise the status the server must report.
        std::optional<int> serverStatus;
    };
    // The wrong key uses a known identity, so a key is found and the mismatch shows as a bad
    // record MAC. The unknown identity carries the right bytes but fails because no key has that
    // name.
    const Case cases[] = {
        {"known key", linkKey, std::nullopt},
        {"second key of the listener", PreSharedKey{Bytes(32, 0x43), "link-b"}, std::nullopt},
        {"wrong key", PreSharedKey{Bytes(32, 0x99), "link-a"}, TLSStatus::badRecordMAC},
        {"unknown identity", PreSharedKey{linkKey.key, "nobody"}, TLSStatus::unknownPSKIdentity},
    };
    std::vector<Bytes> bindings;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryDial options;
        options.key = c.offered;
        auto phone = dial(Transport::tcp, port, options);
        Watched& server = *accepted.back();
        // A failed handshake must fail on both ends and leave no session metadata. Skipping the
        // rest keeps `bindings` to the successful cases.
        if (c.serverStatus) {
            ASSERT_EQ(server.last(), ConnectionState::failed);
            EXPECT_EQ(server.states.back().error->code, *c.serverStatus);
            EXPECT_EQ(phone->last(), ConnectionState::failed);
            EXPECT_EQ(server.connection->tlsMetadata(), nullptr);
            continue;
        }
        ASSERT_EQ(server.last(), ConnectionState::ready);
        auto serverSession = server.connection->tlsMetadata();
        auto phoneSession = phone->connection->tlsMetadata();
        ASSERT_TRUE(serverSession && phoneSession);
        EXPECT_EQ(serverSession->negotiatedCipherSuite(), 0xCCAC);
        // Both ends must derive the same bytes from the same label and length, and a different
        // label must give different bytes.
        auto binding = serverSession->exportKeyingMaterial("EXPORTER-test", 32);
        ASSERT_TRUE(binding);
        EXPECT_EQ(binding, phoneSession->exportKeyingMaterial("EXPORTER-test", 32));
        EXPECT_NE(binding, serverSession->exportKeyingMaterial("EXPORTER-other", 32));
        bindings.push_back(*binding);
    }
    // Two of the four cases succeed, so two bindings are expected; the check also guards the
    // indexing below.
    ASSERT_EQ(bindings.size(), 2u);
    EXPECT_NE(bindings[0], bindings[1]);
}

TEST_F(MemoryNetTest, ScriptedHandshakesMetadataAndEndpoints) {
    std::uint16_t port = listen(keyed(Transport::tcp));

    MemoryDial stalled;
    stalled.from = Endpoint{"fe80::1", 5000, "wlan0"};
    stalled.handshake = MemoryDial::Handshake::manual;
    auto phone = dial(Transport::tcp, port, stalled);
    Watched& server = *accepted.back();
    EXPECT_EQ(server.last(), ConnectionState::preparing);
    EXPECT_EQ(server.connection->remoteEndpoint(), (Endpoint{"fe80::1", 5000, "wlan0"}));
    // A minute of virtual time, in nanoseconds. The double puts no deadline of its own on a manual
    // handshake, so a server under test has to bring one.
    clock->advance(60'000'000'000);
    EXPECT_EQ(server.last(), ConnectionState::preparing);
    server.connection->send(Bytes{7}, nullptr);  // waits for the handshake
    // The scripting calls belong to the concrete type. The cast is unchecked and holds because
    // this connection came from the memory network.
    auto concrete = std::static_pointer_cast<MemoryConnection>(server.connection);
    concrete->completeHandshake();
    clock->runUntilIdle();
    EXPECT_EQ(server.last(), ConnectionState::ready);
    EXPECT_EQ(phone->received, (std::vector<Bytes>{{7}}));

    MemoryDial odd;
    // Takes the listener's second suite and makes the exporter fail while metadata is still
    // present, a different case from the missing metadata below.
    odd.cipherSuite = 0x00A8;
    odd.exportFails = true;
    dial(Transport::tcp, port, odd);
    auto session = accepted.back()->connection->tlsMetadata();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->negotiatedCipherSuite(), 0x00A8);
    EXPECT_EQ(session->exportKeyingMaterial("EXPORTER-test", 32), std::nullopt);

    MemoryDial bare;
    // The connection still becomes ready, so ready alone does not promise that tlsMetadata() is
    // non-null.
    bare.withoutMetadata = true;
    dial(Transport::tcp, port, bare);
    EXPECT_EQ(accepted.back()->last(), ConnectionState::ready);
    EXPECT_EQ(accepted.back()->connection->tlsMetadata(), nullptr);

    MemoryDial failing;
    failing.handshake = MemoryDial::Handshake::fail;
    failing.failure = NetError{NetError::Kind::tls, TLSStatus::handshakeFailure, "timed out"};
    dial(Transport::tcp, port, failing);
    ASSERT_EQ(accepted.back()->last(), ConnectionState::failed);
    EXPECT_EQ(accepted.back()->states.back().error->code, TLSStatus::handshakeFailure);

    // A later read error on an established connection.
    auto live = std::static_pointer_cast<MemoryConnection>(accepted[1]->connection);
    // Index 1 is the second dial, the one with suite 0x00A8; index 0 was the stalled one. The
    // error must reach both the state handler and the receive that Watched keeps pending.
    live->fail(NetError{NetError::Kind::posix, ECONNRESET, "reset"});
    clock->runUntilIdle();
    EXPECT_EQ(accepted[1]->last(), ConnectionState::failed);
    EXPECT_EQ(accepted[1]->readError->code, ECONNRESET);
}

TEST_F(MemoryNetTest, ListenersBindPortsAndReportScriptedStates) {
    std::uint16_t port = listen(keyed(Transport::tcp));
    EXPECT_EQ(listenerStates, (std::vector<ListenerState>{ListenerState::ready}));
    // Creating a listener on a taken port succeeds; the conflict is reported only as a failed
    // state after start().
    auto second = *network->listenerFactory()(keyed(Transport::tcp), port);
    std::optional<ListenerState> secondState;
    second->setStateHandler([&](const ListenerStateChange& change) { secondState = change.state; });
    second->start(serverQueue);
    clock->runUntilIdle();
    EXPECT_EQ(secondState, ListenerState::failed);

    // This failure, by contrast, comes from creation itself and is used up by one attempt: the
    // first UDP listener is refused, the next is made.
    network->failNextListener(Transport::udp, NetError{NetError::Kind::posix, EINVAL, "no"});
    EXPECT_FALSE(network->makeListener(keyed(Transport::udp), 0).has_value());
    EXPECT_TRUE(network->makeListener(keyed(Transport::udp), 0).has_value());

    // The queues do not run between wait() and cancel(), yet waiting must still be reported, and
    // ahead of cancelled.
    std::static_pointer_cast<MemoryListener>(listener)->wait(
        NetError{NetError::Kind::dns, -65570, "policy"});
    listener->cancel();
    clock->runUntilIdle();
    EXPECT_EQ(listenerStates,
              (std::vector<ListenerState>{ListenerState::ready, ListenerState::waiting,
                                          ListenerState::cancelled}));
    // Nobody listens there any more.
    auto refused = dial(Transport::tcp, port, {});
    // A refused dial still yields a connection object; the refusal arrives as its failed state.
    ASSERT_EQ(refused->last(), ConnectionState::failed);
    EXPECT_EQ(refused->states.back().error->code, ECONNREFUSED);
}

// The real backend with a queue that is not an Asio queue: sockets sit on the shared I/O loop and
// every handler still runs on the manual queue.
TEST(LinuxNetOnManualQueue, HandlersRunOnTheQueueTheyWereStartedOn) {
    auto clock = std::make_shared<ManualClock>();
    auto queue = std::make_shared<ManualQueue>(clock, "server");
    NetParameters parameters = keyed(Transport::tcp);
    auto listener = *makeListener(parameters, 0);
    std::optional<std::uint16_t> port;
    std::unique_ptr<Watched> server;
    bool offQueue = false;
    listener->setStateHandler([&](const ListenerStateChange& change) {
        offQueue |= !queue->isCurrent();
        if (change.state == ListenerState::ready) port = listener->port();
    });
    listener->setNewConnectionHandler([&](std::shared_ptr<Connection> connection) {
        offQueue |= !queue->isCurrent();
        server = std::make_unique<Watched>(std::move(connection));
        server->start(queue);
    });
    listener->start(queue);
    // Work comes in from the I/O loop here, so an idle queue does not mean the peer is done. Each
    // step therefore waits for a condition instead of using runUntilIdle().
    ASSERT_TRUE(clock->runUntil([&] { return port.has_value(); }));

    NetParameters phone = parameters;
    // The client offers one key while the listener holds two.
    phone.tls->preSharedKeys = {linkKey};
    auto client =
        std::make_unique<Watched>(*makeConnection(phone, Endpoint{"127.0.0.1", *port, {}}));
    client->start(queue);
    // The two ends become ready at different moments, and `server` is null until the listener
    // accepts, so the condition tests it first.
    ASSERT_TRUE(clock->runUntil([&] {
        return server && server->last() == ConnectionState::ready &&
               client->last() == ConnectionState::ready;
    }));
    client->connection->send(Bytes{'h', 'i'}, nullptr);
    ASSERT_TRUE(clock->runUntil([&] { return server && !server->received.empty(); }));
    EXPECT_EQ(server->received.front(), (Bytes{'h', 'i'}));
    client->connection->cancel();
    // The server must see the end caused by its peer, so its own connection is cancelled only
    // afterwards.
    ASSERT_TRUE(clock->runUntil([&] { return server->ended; }));
    server->connection->cancel();
    listener->cancel();
    // The condition is never true, so this runs for the whole 50 ms. Late callbacks from the
    // cancels land while the locals they capture still exist, and are covered by the check below.
    clock->runUntil([&] { return false; }, std::chrono::milliseconds(50));
    EXPECT_FALSE(offQueue || server->offQueue || client->offQueue);
}

}  // namespace
}  // namespace duvela::platform
