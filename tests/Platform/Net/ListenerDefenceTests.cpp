// The listeners against peers that misbehave on purpose, over real sockets on 127.0.0.1: crowds
// that never complete a handshake, running out of descriptors, DTLS flows opened without the key,
// and a peer that sends faster than its owner reads. Deadlines run in virtual time on a manual
// queue (the sockets sit on the shared I/O loop).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "Platform/Net/Listener.h"
#include "Platform/Runtime/ManualQueue.h"
#include "tests/support/NetLoopback.h"

namespace duvela::platform {
namespace {

constexpr std::uint64_t secondNs = 1'000'000'000;

using testing::pumpUntil;

const PreSharedKey videoKey{Bytes(32, 0x42), "video"};

NetParameters keyed(Transport transport, PreSharedKey key = videoKey) {
    NetParameters parameters;
    parameters.transport = transport;
    parameters.tls =
        TLSOptions{{std::move(key)},
                   transport == Transport::tcp ? std::vector<std::uint16_t>{0xCCAC}
                                               : std::vector<std::uint16_t>{0xCCAC, 0x00A8},
                   0x0303,
                   0x0303};
    return parameters;
}

// A plain client socket on 127.0.0.1 that the test drives by hand.
class RawClient {
  public:
    RawClient() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)) {}
    explicit RawClient(std::uint16_t port) : RawClient() { connectTo(port); }
    void connectTo(std::uint16_t port) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd descriptor{fd_, POLLOUT, 0};
        ::poll(&descriptor, 1, 5000);
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Whether the server has closed its end (reading gives end of stream or a reset).
    bool closedByServer() {
        std::uint8_t byte = 0;
        ssize_t count = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
        return count == 0 || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    int fd() const { return fd_; }

  private:
    int fd_;
};

// Accepts every connection on `queue` and keeps it with what it reported.
struct Accepting {
    std::vector<std::shared_ptr<Connection>> connections;
    std::vector<std::vector<ConnectionStateChange>> states;
    std::optional<std::uint16_t> port;

    void start(const std::shared_ptr<Listener>& listener, const std::shared_ptr<Queue>& queue) {
        listener->setStateHandler(
            [this, weak = std::weak_ptr<Listener>(listener)](const ListenerStateChange& change) {
                auto listener = weak.lock();
                if (listener && change.state == ListenerState::ready) port = listener->port();
            });
        listener->setNewConnectionHandler([this, weakQueue = std::weak_ptr<Queue>(queue)](
                                              std::shared_ptr<Connection> connection) {
            auto queue = weakQueue.lock();
            if (!queue) return;
            std::size_t index = connections.size();
            connections.push_back(connection);
            states.emplace_back();
            connection->setStateHandler([this, index](const ConnectionStateChange& change) {
                states[index].push_back(change);
            });
            connection->start(queue);
        });
        listener->start(queue);
    }
    std::size_t count(ConnectionState state) const {
        std::size_t n = 0;
        for (const auto& changes : states) {
            n += !changes.empty() && changes.back().state == state ? 1 : 0;
        }
        return n;
    }
};

class ListenerDefence : public ::testing::Test {
  protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>(clock, "server");
};

TEST_F(ListenerDefence, HandshakesThatNeverStartAreCappedPerSourceAndCutAtTheirDeadline) {
    auto listener = *makeListener(keyed(Transport::tcp), 0);
    Accepting accepting;
    accepting.start(listener, queue);
    ASSERT_TRUE(clock->runUntil([&] { return accepting.port.has_value(); }));

    // Twenty connections from one address that never send a ClientHello: the oldest give way
    // to the newest beyond sixteen.
    std::vector<std::unique_ptr<RawClient>> crowd;
    for (int i = 0; i < 20; ++i) crowd.push_back(std::make_unique<RawClient>(*accepting.port));
    ASSERT_TRUE(clock->runUntil([&] { return accepting.connections.size() == 20; }));
    auto closed = [&] {
        std::size_t n = 0;
        for (auto& client : crowd) n += client->closedByServer() ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(pumpUntil(*clock, [&] { return closed() == 4; }))
        << closed() << " closed, " << accepting.count(ConnectionState::cancelled) << " cancelled, "
        << accepting.count(ConnectionState::preparing) << " preparing";
    EXPECT_EQ(accepting.count(ConnectionState::cancelled), 4u);

    // The rest are cut when their handshake deadline passes.
    clock->advance(10 * secondNs);
    ASSERT_TRUE(pumpUntil(*clock, [&] { return closed() == 20; }));
    EXPECT_EQ(accepting.count(ConnectionState::failed), 16u);
    for (const auto& changes : accepting.states) {
        if (changes.back().state == ConnectionState::failed) {
            EXPECT_EQ(changes.back().error->code, ETIMEDOUT);
        }
    }
    listener->cancel();
    clock->runUntil([] { return false; }, std::chrono::milliseconds(20));
}

TEST_F(ListenerDefence, DTLSFlowsWithoutTheKeyAreCappedAndTimeOutAsAKeyMismatch) {
    auto listener = *makeListener(keyed(Transport::udp), 0);
    Accepting accepting;
    accepting.start(listener, queue);
    ASSERT_TRUE(clock->runUntil([&] { return accepting.port.has_value(); }));

    // Ten phones that pass the cookie exchange but hold another key for the same identity.
    PreSharedKey wrong{Bytes(32, 0x99), videoKey.identity};
    std::vector<std::shared_ptr<Connection>> phones;
    std::vector<std::vector<ConnectionStateChange>> phoneStates(10);
    for (int i = 0; i < 10; ++i) {
        auto phone = *makeConnection(keyed(Transport::udp, wrong),
                                     Endpoint{"127.0.0.1", *accepting.port, {}});
        phone->setStateHandler([&, i](const ConnectionStateChange& change) {
            phoneStates[static_cast<std::size_t>(i)].push_back(change);
        });
        phone->start(queue);
        phones.push_back(phone);
    }
    ASSERT_TRUE(clock->runUntil([&] { return accepting.connections.size() == 10; }));
    // Only eight from one address stay in their handshake; the two oldest were let go.
    ASSERT_TRUE(
        pumpUntil(*clock, [&] { return accepting.count(ConnectionState::cancelled) == 2; }));
    EXPECT_EQ(accepting.count(ConnectionState::preparing), 8u);

    // Within the deadline the handshakes end, reported as what they are: wrong keys.
    for (int step = 0; step < 20; ++step) {
        clock->advance(secondNs / 2);
        clock->runUntil([] { return false; }, std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(clock->runUntil([&] { return accepting.count(ConnectionState::failed) == 8; }));
    for (const auto& changes : accepting.states) {
        if (changes.back().state != ConnectionState::failed) continue;
        ASSERT_TRUE(changes.back().error);
        EXPECT_EQ(changes.back().error->kind, NetError::Kind::tls);
        EXPECT_EQ(changes.back().error->code, TLSStatus::badRecordMAC)
            << changes.back().error->description();
    }
    for (auto& phone : phones) phone->cancel();
    listener->cancel();
    clock->runUntil([] { return false; }, std::chrono::milliseconds(20));
}

TEST_F(ListenerDefence, APeerSendingFasterThanItsOwnerReadsIsHeldBack) {
    NetParameters plain;
    auto listener = *makeListener(plain, 0);
    Accepting accepting;
    accepting.start(listener, queue);
    ASSERT_TRUE(clock->runUntil([&] { return accepting.port.has_value(); }));
    RawClient sender(*accepting.port);
    ASSERT_TRUE(clock->runUntil([&] { return accepting.count(ConnectionState::ready) == 1; }));

    // Nobody receives on the server's connection: the sender stalls once the socket buffers
    // and the connection's own bounded buffer are full.
    const Bytes chunk(64 * 1024, 0x5A);
    std::size_t sent = 0;
    constexpr std::size_t ceiling = 96u << 20;
    while (sent < ceiling) {
        ssize_t count =
            ::send(sender.fd(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;
        // Let the server side run; no progress for a while means the sender is held back.
        clock->runUntil([] { return false; }, std::chrono::milliseconds(300));
        pollfd descriptor{sender.fd(), POLLOUT, 0};
        if (::poll(&descriptor, 1, 0) == 0) break;
    }
    EXPECT_LT(sent, 48u << 20) << "the server buffered what its owner never asked for";

    // Once the owner reads, everything arrives.
    std::size_t received = 0;
    auto connection = accepting.connections.at(0);
    std::function<void()> read = [&] {
        connection->receive(1, 1 << 20,
                            [&](std::optional<Bytes> data, bool, std::optional<NetError> error) {
                                if (data) received += data->size();
                                if (!error && data) read();
                            });
    };
    read();
    ASSERT_TRUE(clock->runUntil([&] { return received == sent; }, std::chrono::seconds(30)));
    connection->cancel();
    listener->cancel();
    clock->runUntil([] { return false; }, std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace duvela::platform
