// The UDP listener with DTLS over real loopback sockets: cookies before state, one flow per
// peer behind one port, and datagrams that stay whole.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/NetLoopback.h"

namespace duvela::platform {
namespace {

using testing::ConnectionProbe;
using testing::ListenerProbe;

const Bytes videoKey(32, 0x42);
const char* const videoIdentity = "test-video-identity";

// Both ends call this, so key, identity, suites and versions agree and a handshake can succeed.
// The vector is taken by value and moved into the options.
NetParameters dtls(std::vector<std::uint16_t> suites = {0xCCAC, 0x00A8}) {
    NetParameters parameters;
    parameters.transport = Transport::udp;
    parameters.serviceClass = ServiceClass::interactiveVideo;
    parameters.tls = TLSOptions{{{videoKey, videoIdentity}}, std::move(suites), 0x0303, 0x0303};
    return parameters;
}

// A bare UDP socket on loopback, standing for a sender whose address may be forged.
class RawSocket {
  public:
    // Never bound by hand: the system assigns a port at the first send, and replies to that port
    // arrive on the same socket.
    RawSocket() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~RawSocket() { ::close(fd_); }
    void sendTo(std::uint16_t port, const Bytes& datagram) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
    }
    // Gives nullopt when nothing arrives in time or a call fails, which lets a test assert
    // silence. One call returns one datagram, cut at 2048 bytes if it were longer.
    std::optional<Bytes> receive(int timeoutMs) {
        pollfd descriptor{fd_, POLLIN, 0};
        if (::poll(&descriptor, 1, timeoutMs) != 1) return std::nullopt;
        Bytes buffer(2048);
        ssize_t count = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (count < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(count));
        return buffer;
    }

  private:
    int fd_;
};

// A DTLS 1.2 ClientHello record carrying `cookie`: just what a server reads before it decides
// whether the sender must prove its address.
Bytes clientHello(const Bytes& cookie) {
    // The body is 44 bytes plus the cookie: 2 for the version, 32 random, 1 for the empty session
    // id, 1 for the cookie length, then 8 for suites and compression. The length field is a single
    // byte, so a cookie may have at most 255 bytes.
    Bytes body = {0xFE, 0xFD};
    for (int i = 0; i < 32; ++i) body.push_back(static_cast<std::uint8_t>(i));
    body.push_back(0);  // session id
    body.push_back(static_cast<std::uint8_t>(cookie.size()));
    body.insert(body.end(), cookie.begin(), cookie.end());
    // A 4-byte suite list holding the same two values as the default in dtls(), then one
    // compression method, null.
    for (std::uint8_t byte : {0x00, 0x04, 0xCC, 0xAC, 0x00, 0xA8, 0x01, 0x00}) body.push_back(byte);
    // Appends three bytes, highest first, as handshake lengths are written: 44 becomes 00 00 2C.
    auto u24 = [](Bytes& out, std::size_t value) {
        out.push_back(static_cast<std::uint8_t>(value >> 16));
        out.push_back(static_cast<std::uint8_t>(value >> 8));
        out.push_back(static_cast<std::uint8_t>(value));
    };
    Bytes handshake = {0x01};
    u24(handshake, body.size());
    // Message sequence 0, fragment offset 0 and a fragment length equal to the full length: the
    // hello is the first message and comes in one piece. These fields bring the handshake header
    // to 12 bytes.
    handshake.insert(handshake.end(), {0x00, 0x00});
    u24(handshake, 0);
    u24(handshake, body.size());
    handshake.insert(handshake.end(), body.begin(), body.end());
    // Eleven bytes of record header, completed to 13 by the two length bytes below. With no cookie
    // the handshake is 44 + 12 = 56 bytes, so the length is 00 38 and the whole record has 69
    // bytes.
    Bytes record = {0x16, 0xFE, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};
    record.push_back(static_cast<std::uint8_t>(handshake.size() >> 8));
    record.push_back(static_cast<std::uint8_t>(handshake.size()));
    record.insert(record.end(), handshake.begin(), handshake.end());
    return record;
}

class DatagramListenerTest : public ::testing::Test {
  protected:
    // Server and client callbacks run on separate queues, as they would on two machines.
    std::shared_ptr<AsioSerialQueue> queue = AsioSerialQueue::create("test.udp");
    std::shared_ptr<AsioSerialQueue> clientQueue = AsioSerialQueue::create("test.phone");

    // Port 0 lets the system pick a free one, and the real number is kept in `port` for dial, so a
    // test must call listen first. The checks are EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    std::shared_ptr<ListenerProbe> listen(const NetParameters& parameters) {
        auto listener = makeListener(parameters, 0);
        EXPECT_TRUE(listener.has_value());
        auto probe = ListenerProbe::start(*listener, queue);
        port = probe->waitReady();
        EXPECT_NE(port, 0);
        return probe;
    }
    std::shared_ptr<ConnectionProbe> dial(const NetParameters& parameters) {
        auto connection = makeConnection(parameters, Endpoint{"127.0.0.1", port, {}});
        EXPECT_TRUE(connection.has_value());
        return ConnectionProbe::attach(*connection, clientQueue);
    }
    std::uint16_t port = 0;
};

TEST_F(DatagramListenerTest, AForgedFirstDatagramGetsOnlyACookie) {
    auto server = listen(dtls());
    RawSocket forger;
    Bytes hello = clientHello({});
    forger.sendTo(port, hello);
    auto reply = forger.receive(5000);
    ASSERT_TRUE(reply.has_value());
    // One HelloVerifyRequest, no larger than what provoked it.
    ASSERT_GT(reply->size(), 13u);
    // Byte 13 is the first one after the record header and holds the handshake type, so the size
    // check above must come before it is read. The hello had 69 bytes, so the reply may have no
    // more: a forged address cannot be sent more than the forger spent.
    EXPECT_EQ((*reply)[0], 0x16);
    EXPECT_EQ((*reply)[13], 3);
    EXPECT_LE(reply->size(), hello.size());
    // A second datagram within 100 ms would mean that the server keeps resending to an address
    // nobody has proved.
    EXPECT_FALSE(forger.receive(100).has_value());

    // A made-up cookie is answered the same way; the sender still has no flow.
    forger.sendTo(port, clientHello(Bytes(16, 0xAB)));
    auto again = forger.receive(5000);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)[13], 3);

    // A peer that answers its cookie does get a flow, and it is the only one.
    auto phone = dial(dtls());
    ASSERT_EQ(phone->waitSettled(), ConnectionState::ready);
    ASSERT_TRUE(server->waitAccepted(0));
    // A count of one also shows that neither of the forger's hellos opened a flow.
    EXPECT_EQ(server->acceptedCount(), 1u);
}

TEST_F(DatagramListenerTest, TwoPeersOnOnePortAreKeptApart) {
    auto server = listen(dtls());
    auto first = dial(dtls());
    ASSERT_EQ(first->waitSettled(), ConnectionState::ready);
    // Accepting the first flow before the second peer dials fixes the order: index 0 is the first
    // peer and index 1 the second.
    auto firstFlow = server->waitAccepted(0);
    auto second = dial(dtls());
    ASSERT_EQ(second->waitSettled(), ConnectionState::ready);
    auto secondFlow = server->waitAccepted(1);
    ASSERT_TRUE(firstFlow && secondFlow);
    ASSERT_TRUE(firstFlow->waitFor(ConnectionState::ready));
    ASSERT_TRUE(secondFlow->waitFor(ConnectionState::ready));
    EXPECT_NE(firstFlow->connection->remoteEndpoint().port,
              secondFlow->connection->remoteEndpoint().port);
    EXPECT_EQ(firstFlow->connection->remoteEndpoint().interfaceName, "lo");

    std::vector<Bytes> fromFirst, fromSecond;
    // Sizes run from 100 to 104 for one peer and 200 to 204 for the other, with different filling.
    // A datagram that was merged, split, reordered or given to the wrong flow would break the
    // comparison.
    for (std::uint8_t i = 0; i < 5; ++i) {
        fromFirst.push_back(Bytes(100 + i, 0xA0));
        fromSecond.push_back(Bytes(200 + i, 0xB0));
    }
    first->connection->sendBatch(fromFirst);
    second->connection->sendBatch(fromSecond);
    EXPECT_EQ(firstFlow->receive(5), fromFirst);
    EXPECT_EQ(secondFlow->receive(5), fromSecond);

    // The way back: each reply must reach its own peer although both are served from the same
    // port.
    firstFlow->connection->send(Bytes{1}, nullptr);
    secondFlow->connection->send(Bytes{2}, nullptr);
    EXPECT_EQ(first->receive(1), std::vector<Bytes>{Bytes{1}});
    EXPECT_EQ(second->receive(1), std::vector<Bytes>{Bytes{2}});
}

TEST_F(DatagramListenerTest, ADatagramTooLargeForOneRecordIsRefusedWhole) {
    auto server = listen(dtls());
    auto phone = dial(dtls());
    ASSERT_EQ(phone->waitSettled(), ConnectionState::ready);
    auto flow = server->waitAccepted(0);
    ASSERT_TRUE(flow && flow->waitFor(ConnectionState::ready));
    // Taken from the ready flow and not written as a constant, so the sizes below sit exactly at
    // the edge and one byte past it.
    std::size_t limit = flow->connection->maximumDatagramSize();
    ASSERT_GE(limit, 1200u);

    testing::Recorder recorder;
    // The outer optional tells whether the completion has run, the inner one whether it carried an
    // error. A single optional could not tell a send still pending from one that succeeded.
    std::optional<std::optional<NetError>> outcome;
    flow->connection->send(Bytes(limit + 1, 1), [&](std::optional<NetError> error) {
        // The completion runs on another thread while this one waits, so the outcome is written
        // through the recorder, which the wait below also uses.
        recorder.update([&] { outcome = error; });
    });
    ASSERT_TRUE(recorder.waitUntil([&] { return outcome.has_value(); }));
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ((*outcome)->code, EMSGSIZE);

    // The flow is still good for datagrams that fit.
    flow->connection->send(Bytes(limit, 2), nullptr);
    EXPECT_EQ(phone->receive(1), std::vector<Bytes>{Bytes(limit, 2)});

    // In a batch only the oversized one stays behind; the others arrive whole and in order.
    std::vector<Bytes> batch = {Bytes(limit, 3), Bytes(limit + 1, 4), Bytes(1, 5), Bytes(700, 6)};
    // Sizes are limit, limit + 1, 1 and 700. Three datagrams are expected, and index 1 is the one
    // missing.
    flow->connection->sendBatch(batch);
    EXPECT_EQ(phone->receive(3), (std::vector<Bytes>{batch[0], batch[2], batch[3]}));
}

TEST_F(DatagramListenerTest, PlainDatagramsNeverOpenAFlowOnAKeyedListener) {
    auto server = listen(dtls());
    NetParameters plain;
    plain.transport = Transport::udp;
    auto stranger = dial(plain);
    // Plain UDP has no handshake, so the stranger is ready without any answer from the server;
    // this says nothing about having been accepted.
    ASSERT_EQ(stranger->waitSettled(), ConnectionState::ready);
    // All ten are sent before the phone dials, so a flow opened for the stranger would take index
    // 0 or raise the count.
    for (int i = 0; i < 10; ++i) stranger->connection->send(Bytes(100, 0x44), nullptr);
    // Only the peer that speaks DTLS gets a flow: the first flow handed over is the ready one.
    auto phone = dial(dtls());
    ASSERT_EQ(phone->waitSettled(), ConnectionState::ready);
    auto first = server->waitAccepted(0);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->waitFor(ConnectionState::ready));
    EXPECT_EQ(server->acceptedCount(), 1u);
}

TEST(ConnectionTest, APlainStreamNeverBecomesReadyOnAKeyedListener) {
    auto queue = AsioSerialQueue::create("test.plain");
    NetParameters keyed;
    keyed.tls = TLSOptions{{{Bytes(32, 1), "control"}}, {0xCCAC}, 0x0303, 0x0303};
    auto server = ListenerProbe::start(*makeListener(keyed, 0), queue);
    std::uint16_t port = server->waitReady();
    // The client uses default parameters, without TLS, and is ready as soon as the TCP connection
    // stands.
    auto stranger = ConnectionProbe::attach(
        *makeConnection(NetParameters{}, Endpoint{"127.0.0.1", port, {}}), queue);
    ASSERT_EQ(stranger->waitSettled(), ConnectionState::ready);
    // Plain text is no TLS record, so the server's handshake fails on it.
    std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    stranger->connection->send(Bytes(request.begin(), request.end()), nullptr);
    // Unlike the datagram listener, a stream listener hands the connection over before its
    // handshake has succeeded, so the failure shows on the accepted connection.
    auto accepted = server->waitAccepted(0);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->waitSettled(), ConnectionState::failed);
    auto error = accepted->error();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, NetError::Kind::tls);
    EXPECT_EQ(accepted->connection->tlsMetadata(), nullptr);
}

TEST_F(DatagramListenerTest, PlainFlowsAreDemultiplexedByPeer) {
    NetParameters plain;
    plain.transport = Transport::udp;
    auto server = listen(plain);
    auto first = dial(plain);
    auto second = dial(plain);
    ASSERT_EQ(first->waitSettled(), ConnectionState::ready);
    ASSERT_EQ(second->waitSettled(), ConnectionState::ready);
    // Without a handshake the server learns of a peer only from its first datagram, so each send
    // must come before the matching waitAccepted. The order of the sends, not of the dials,
    // decides the indexes.
    first->connection->send(Bytes{0xA}, nullptr);
    auto firstFlow = server->waitAccepted(0);
    ASSERT_TRUE(firstFlow);
    // The datagram that opened the flow is also delivered on it, not used up.
    EXPECT_EQ(firstFlow->receive(1), std::vector<Bytes>{Bytes{0xA}});
    second->connection->send(Bytes{0xB}, nullptr);
    auto secondFlow = server->waitAccepted(1);
    ASSERT_TRUE(secondFlow);
    EXPECT_EQ(secondFlow->receive(1), std::vector<Bytes>{Bytes{0xB}});
    EXPECT_EQ(firstFlow->connection->tlsMetadata(), nullptr);
}

TEST(ListenerTest, ABusyPortIsReportedAsAFailedListener) {
    auto queue = AsioSerialQueue::create("test.listen");
    for (Transport transport : {Transport::tcp, Transport::udp}) {
        NetParameters parameters;
        parameters.transport = transport;
        auto first = ListenerProbe::start(*makeListener(parameters, 0), queue);
        std::uint16_t taken = first->waitReady();
        ASSERT_NE(taken, 0);
        auto second = ListenerProbe::start(*makeListener(parameters, taken), queue);
        // Returns once the listener has settled, here by failing, so the port it gives is of no
        // use. The states must then be exactly one `failed`, with no `ready` before it.
        second->waitReady();
        EXPECT_EQ(second->recorder.locked([&] { return second->states; }),
                  std::vector<ListenerState>{ListenerState::failed});
        EXPECT_EQ(second->listener->port(), std::nullopt);
        // The cancel finishes on the queue, so the loop waits for the `cancelled` state before it
        // lets this listener go and tries the next transport.
        first->listener->cancel();
        EXPECT_TRUE(first->recorder.waitUntil([&] {
            return !first->states.empty() && first->states.back() == ListenerState::cancelled;
        }));
    }
}

TEST(ListenerTest, UnusableTLSOptionsAreRefusedWhenTheListenerIsMade) {
    NetParameters parameters;
    // First a suite that cannot be used, then no suite at all, both without any key. The refusal
    // must come from makeListener itself, before a port is opened or a state reported.
    parameters.tls = TLSOptions{{}, {0x1234}, 0x0303, 0x0303};
    EXPECT_FALSE(makeListener(parameters, 0).has_value());
    parameters.tls = TLSOptions{{}, {}, 0x0303, 0x0303};
    EXPECT_FALSE(makeListener(parameters, 0).has_value());
}

// Descriptors of this process that are sockets and would stay open in a program it starts
// (the embedded X server, for one).
std::vector<int> inheritableSockets() {
    std::vector<int> found;
    std::error_code error;
    // Each entry is a link named after the descriptor, and a socket's target begins with
    // "socket:". The descriptor the iteration itself uses is a directory and so drops out.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code linkError;
        auto target = std::filesystem::read_symlink(entry.path(), linkError).string();
        // A link that can no longer be read belongs to a descriptor closed in the meantime and is
        // skipped, as is one for which fcntl fails below.
        if (linkError || !target.starts_with("socket:")) continue;
        int fd = std::stoi(entry.path().filename().string());
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) found.push_back(fd);
    }
    return found;
}

TEST(ConnectionTest, NoSocketOfListenersOrConnectionsIsInheritedByAStartedProgram) {
    auto queue = AsioSerialQueue::create("test.cloexec");
    for (Transport transport : {Transport::tcp, Transport::udp}) {
        NetParameters plain;
        plain.transport = transport;
        auto server = ListenerProbe::start(*makeListener(plain, 0), queue);
        std::uint16_t port = server->waitReady();
        auto client =
            ConnectionProbe::attach(*makeConnection(plain, Endpoint{"127.0.0.1", port, {}}), queue);
        ASSERT_EQ(client->waitSettled(), ConnectionState::ready);
        // On UDP this datagram is what makes the server open its flow; on TCP the connection alone
        // would be enough.
        client->connection->send(Bytes{0x1}, nullptr);
        auto accepted = server->waitAccepted(0);
        ASSERT_TRUE(accepted);
        EXPECT_EQ(accepted->waitSettled(), ConnectionState::ready);
        // Looks while listener, client and accepted connection are all open. The whole process is
        // searched, so a socket opened elsewhere without the close-on-exec flag would show up too.
        // The message prints 1 for TCP and 0 for UDP.
        EXPECT_EQ(inheritableSockets(), std::vector<int>{}) << (transport == Transport::tcp);
        client->connection->cancel();
        accepted->connection->cancel();
        server->listener->cancel();
    }
}

TEST(ConnectionTest, CancelEndsPendingReceivesAndReportsCancelled) {
    auto queue = AsioSerialQueue::create("test.cancel");
    NetParameters plain;
    auto server = ListenerProbe::start(*makeListener(plain, 0), queue);
    std::uint16_t port = server->waitReady();
    auto client =
        ConnectionProbe::attach(*makeConnection(plain, Endpoint{"127.0.0.1", port, {}}), queue);
    ASSERT_EQ(client->waitSettled(), ConnectionState::ready);

    testing::Recorder recorder;
    std::optional<NetError> receiveError;
    bool completed = false;
    // The server sends nothing, so this receive is still pending when the cancel below arrives.
    client->connection->receive(
        1, 10, [&](std::optional<Bytes> data, bool, std::optional<NetError> error) {
            recorder.update([&] {
                // Set only when no data came with the completion; a receive that ended with data
                // would leave it false and fail the wait.
                completed = !data.has_value();
                receiveError = error;
            });
        });
    client->connection->cancel();
    ASSERT_TRUE(recorder.waitUntil([&] { return completed; }));
    ASSERT_TRUE(receiveError.has_value());
    EXPECT_EQ(receiveError->code, ECANCELED);
    EXPECT_TRUE(client->waitFor(ConnectionState::cancelled));

    // The peer sees the stream end.
    auto accepted = server->waitAccepted(0);
    ASSERT_TRUE(accepted);
    // An empty result means the stream ended without a single byte, as the client sent none before
    // cancelling.
    EXPECT_TRUE(accepted->receive(1).empty());
}

}  // namespace
}  // namespace duvela::platform
