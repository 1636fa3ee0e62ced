// The secure transport over real sockets on 127.0.0.1: what the phone and the Mac each see of one
// TLS or DTLS session.
#include <gtest/gtest.h>

#include "DuvelaCommon/SecureTransport.h"
#include "DuvelaCommon/SecureTransportLabels.h"
#include "tests/support/NetLoopback.h"

namespace duvela {
namespace {

using platform::ConnectionState;
using platform::Endpoint;
using platform::NetParameters;
using platform::PreSharedKey;
using testing::ConnectionProbe;
using testing::ListenerProbe;

// Runs both ends of a session in one process. `listen` must come first: it starts a listener on a
// port chosen by the system and stores the number in `port`, which `dial` then connects to. Each
// end has its own serial queue, so the callbacks of one do not wait behind those of the other. A
// test then waits for each end's state separately and compares what the two report.
class SecureTransportLoopbackTest : public ::testing::Test {
  protected:
    std::shared_ptr<platform::AsioSerialQueue> queue =
        platform::AsioSerialQueue::create("test.server");
    std::shared_ptr<platform::AsioSerialQueue> clientQueue =
        platform::AsioSerialQueue::create("test.client");
    // The two secrets differ, so using one where the other belongs changes the derived key and the
    // handshake fails.
    Bytes shared = Bytes(32, 0x11);
    Bytes link = Bytes(32, 0x22);

    std::shared_ptr<ListenerProbe> listen(const NetParameters& parameters) {
        auto listener = platform::makeListener(parameters, 0);
        EXPECT_TRUE(listener.has_value());
        auto probe = ListenerProbe::start(*listener, queue);
        port = probe->waitReady();
        EXPECT_NE(port, 0);
        return probe;
    }

    std::shared_ptr<ConnectionProbe> dial(NetParameters parameters) {
        auto connection = platform::makeConnection(parameters, Endpoint{"127.0.0.1", port, {}});
        EXPECT_TRUE(connection.has_value());
        return ConnectionProbe::attach(*connection, clientQueue);
    }

    // The phone's side: one key under one identity, with the given suites and versions.
    static NetParameters phone(platform::Transport transport, PreSharedKey key,
                               std::vector<std::uint16_t> suites, std::uint16_t version = 0x0303) {
        NetParameters parameters;
        parameters.transport = transport;
        // The same value is passed as lowest and highest version, so the client offers exactly one
        // and cannot settle on another.
        parameters.tls =
            platform::TLSOptions{{std::move(key)}, std::move(suites), version, version};
        return parameters;
    }

    // Key and identity both come from the link secret, so a listener that holds the same secret
    // can work out the same pair by itself.
    PreSharedKey controlLinkKey() const {
        return {SecureTransport::derive(link, securelabels::controlLinkKeyLabel),
                SecureTransport::linkIdentity(link)};
    }

    std::uint16_t port = 0;
};

TEST_F(SecureTransportLoopbackTest, ControlChannelNegotiatesTheStreamSuiteAndBothProofsVerify) {
    // The listener knows two links and the client uses the second. The handshake can succeed only
    // if the identity sent by the client selects the matching key.
    auto server = listen(SecureTransport::tcpParameters(
        std::optional(SecureTransport::ListenKeys{shared, {Bytes(32, 0x33), link}}), false));
    auto client = dial(phone(platform::Transport::tcp, controlLinkKey(), {0xCCAC}));
    ASSERT_EQ(client->waitSettled(), ConnectionState::ready);
    auto accepted = server->waitAccepted(0);
    ASSERT_TRUE(accepted);
    // The client being ready does not mean that the server's callback has run, so each end is
    // awaited by itself.
    ASSERT_TRUE(accepted->waitFor(ConnectionState::ready));

    EXPECT_EQ(SecureTransport::negotiatedCipherSuite(*client->connection), 0xCCAC);
    EXPECT_EQ(SecureTransport::negotiatedCipherSuite(*accepted->connection), 0xCCAC);
    EXPECT_EQ(SecureTransport::usesAllowedCipherSuite(*accepted->connection), true);

    auto phoneBinding = SecureTransport::channelBinding(*client->connection);
    auto macBinding = SecureTransport::channelBinding(*accepted->connection);
    ASSERT_TRUE(phoneBinding && macBinding);
    EXPECT_EQ(phoneBinding->size(), 32u);
    // Both ends compute the binding from their own view of the session and do not send it. Equal
    // values show that they share one session, which is what the proofs below rest on.
    EXPECT_EQ(*phoneBinding, *macBinding);

    // The device proof travels over the channel it binds and verifies at the Mac.
    Bytes deviceProof = SecureTransport::hmac(link, *phoneBinding);
    client->connection->send(deviceProof, nullptr);
    auto received = accepted->receive(1, 32, 32);
    ASSERT_EQ(received.size(), 1u);
    // Checked against the Mac's own binding. A proof made over the binding of a different session
    // would therefore not match.
    EXPECT_TRUE(SecureTransport::verify(received[0], link, *macBinding));

    // The answer uses the same secret and binding but has its own pair of functions for making and
    // checking it; the phone checks it against the binding it computed itself.
    Bytes macProof = SecureTransport::macProof(link, *macBinding);
    accepted->connection->send(macProof, nullptr);
    auto back = client->receive(1, 32, 32);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_TRUE(SecureTransport::verifyMacProof(back[0], link, *phoneBinding));
    EXPECT_EQ(accepted->connection->remoteEndpoint().host, "127.0.0.1");
    // "lo" is the name of the loopback interface on Linux.
    EXPECT_EQ(accepted->connection->remoteEndpoint().interfaceName, "lo");
}

TEST_F(SecureTransportLoopbackTest, PairingChannelAcceptsTheTokenKeyAndBindsBothEnds) {
    Bytes token = SecureTransport::randomKey();
    auto server = listen(SecureTransport::pairingParameters(token));
    // Both roles take their parameters from the same function, so the token is all the two ends
    // need to have in common.
    auto client = dial(SecureTransport::pairingParameters(token));
    ASSERT_EQ(client->waitSettled(), ConnectionState::ready);
    auto accepted = server->waitAccepted(0);
    ASSERT_TRUE(accepted && accepted->waitFor(ConnectionState::ready));
    EXPECT_EQ(SecureTransport::negotiatedCipherSuite(*accepted->connection),
              SecureTransport::pskCipherSuite);
    EXPECT_EQ(SecureTransport::channelBinding(*client->connection),
              SecureTransport::channelBinding(*accepted->connection));
}

TEST_F(SecureTransportLoopbackTest, KeyFailuresAreClassifiedOnBothEnds) {
    struct Case {
        const char* name;
        PreSharedKey offered;
        bool unknownIdentity;
    };
    // The first case has a known identity with a wrong key, the second the right key under an
    // identity the listener does not hold. Both count as a key mismatch, but only the second as an
    // unknown identity.
    const Case cases[] = {
        {"wrong key", {Bytes(32, 0x99), SecureTransport::linkIdentity(link)}, false},
        {"unknown identity", {controlLinkKey().key, "duvela-link-id:0000000000000000"}, true},
    };
    auto server = listen(SecureTransport::tcpParameters(
        std::optional(SecureTransport::ListenKeys::forLink(link)), false));
    std::size_t index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = dial(phone(platform::Transport::tcp, c.offered, {0xCCAC}));
        ASSERT_EQ(client->waitSettled(), ConnectionState::failed);
        auto clientError = client->error();
        ASSERT_TRUE(clientError);
        EXPECT_TRUE(SecureTransport::isKeyMismatch(*clientError)) << clientError->description();
        // The client cannot know which identities the listener holds, so it can tell the two cases
        // apart only by how the server ends the handshake.
        EXPECT_EQ(SecureTransport::isUnknownIdentity(*clientError), c.unknownIdentity)
            << clientError->description();

        // One listener serves both cases, so the index moves on to the connection that belongs to
        // this one.
        auto accepted = server->waitAccepted(index++);
        ASSERT_TRUE(accepted);
        ASSERT_EQ(accepted->waitSettled(), ConnectionState::failed);
        auto serverError = accepted->error();
        ASSERT_TRUE(serverError);
        EXPECT_TRUE(SecureTransport::isKeyMismatch(*serverError)) << serverError->description();
        EXPECT_EQ(SecureTransport::isUnknownIdentity(*serverError), c.unknownIdentity)
            << serverError->description();
        // A failed handshake leaves no binding, so no proof can be made or checked over such a
        // connection.
        EXPECT_EQ(SecureTransport::channelBinding(*accepted->connection), std::nullopt);
    }
}

TEST_F(SecureTransportLoopbackTest, AClientOfferingOnlyTLS13IsRefused) {
    auto server = listen(SecureTransport::tcpParameters(
        std::optional(SecureTransport::ListenKeys::forLink(link)), false));
    // Key, identity and suite are the ones that work elsewhere; only the version differs, so the
    // refusal can come from nothing else.
    auto client = dial(phone(platform::Transport::tcp, controlLinkKey(), {0xCCAC}, 0x0304));
    EXPECT_EQ(client->waitSettled(), ConnectionState::failed);
    auto accepted = server->waitAccepted(0);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->waitSettled(), ConnectionState::failed);
    auto error = accepted->error();
    ASSERT_TRUE(error);
    EXPECT_TRUE(SecureTransport::isTLSError(*error));
    // The key was right, so this failure must stay apart from those that point to a wrong or
    // unknown key.
    EXPECT_FALSE(SecureTransport::isKeyMismatch(*error));
}

TEST_F(SecureTransportLoopbackTest, PlainTransportHasNoSecurityMetadata) {
    auto server = listen(SecureTransport::tcpParameters(std::optional<Bytes>(), false));
    // Default parameters carry no TLS options, which matches a listener that was given no key.
    NetParameters plain;
    auto client = dial(plain);
    ASSERT_EQ(client->waitSettled(), ConnectionState::ready);
    auto accepted = server->waitAccepted(0);
    ASSERT_TRUE(accepted && accepted->waitFor(ConnectionState::ready));
    EXPECT_EQ(SecureTransport::channelBinding(*accepted->connection), std::nullopt);
    EXPECT_EQ(SecureTransport::negotiatedCipherSuite(*accepted->connection), std::nullopt);
    // The answer is empty, not false, so a caller can tell a connection without TLS from one with
    // a suite that is not allowed.
    EXPECT_EQ(SecureTransport::usesAllowedCipherSuite(*accepted->connection), std::nullopt);
}

TEST_F(SecureTransportLoopbackTest, VideoChannelPrefersChaChaAndFallsBackToAESWhenOfferedAlone) {
    auto server = listen(SecureTransport::udpParameters(
        std::optional(SecureTransport::ListenKeys{shared, {}}), false));
    PreSharedKey key{SecureTransport::derive(shared, securelabels::videoSharedKeyLabel),
                     std::string(securelabels::videoSharedIdentity)};
    struct Case {
        std::vector<std::uint16_t> offered;
        std::uint16_t expected;
    };
    // The first client lists 0x00A8 ahead of 0xCCAC and still gets 0xCCAC, so the listener's
    // preference decides, not the order of the offer. The second offers 0x00A8 alone and gets it.
    const Case cases[] = {{{0x00A8, 0xCCAC}, 0xCCAC}, {{0x00A8}, 0x00A8}};
    std::size_t index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        auto client = dial(phone(platform::Transport::udp, key, c.offered));
        ASSERT_EQ(client->waitSettled(), ConnectionState::ready);
        auto accepted = server->waitAccepted(index++);
        ASSERT_TRUE(accepted && accepted->waitFor(ConnectionState::ready));
        EXPECT_EQ(SecureTransport::negotiatedCipherSuite(*client->connection), c.expected);
        EXPECT_EQ(SecureTransport::negotiatedCipherSuite(*accepted->connection), c.expected);
        auto binding = SecureTransport::channelBinding(*accepted->connection);
        ASSERT_TRUE(binding);
        EXPECT_EQ(binding, SecureTransport::channelBinding(*client->connection));

        // A full-size application datagram crosses as one datagram, both ways.
        EXPECT_GE(accepted->connection->maximumDatagramSize(), 1200u);
        Bytes datagram(1200, 0x5A);
        client->connection->send(datagram, nullptr);
        auto received = accepted->receive(1);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0], datagram);
        std::vector<Bytes> batch;
        // Each of the 20 datagrams is filled with its own index. Comparing the whole list then
        // reveals a lost, merged or swapped datagram, not just a wrong count.
        for (std::uint8_t i = 0; i < 20; ++i) batch.push_back(Bytes(1200, i));
        accepted->connection->sendBatch(batch);
        EXPECT_EQ(client->receive(20), batch);
    }
}

}  // namespace
}  // namespace duvela
