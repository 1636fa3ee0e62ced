// A UDP flow, plain or DTLS 1.2 through TLSEngine. A server flow shares its listener's socket and
// receives the datagrams the listener demultiplexed for its peer; a dialing flow has a connected
// socket of its own on the loop of its QueueBinding. Handshake, decryption and handlers run on the
// owner's queue. Datagram sends encrypt on the caller's thread and go out with sendmmsg, so a
// batch from the send queue never waits for the connection's queue. A DTLS handshake has
// `handshakeLimitNs` to complete; one that dies after the key exchange is reported as a probable
// key mismatch, since a Finished that no key opens is dropped in silence over datagrams.
#pragma once

// A standard header first: Asio picks its allocator from the library configuration it sees,
// and every translation unit must pick the same one.
#include <cstdlib>

#include <asio.hpp>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include "Platform/Net/Connection.h"
#include "Platform/Net/LinuxConnectionSupport.h"
#include "Platform/Net/LinuxSocketSupport.h"
#include "Platform/Net/LinuxTLSEngine.h"

namespace duvela::platform::linuxnet {

// A UDP socket shared by a listener and its flows (or owned by a dialing flow); it stays open
// while any of them needs it. The binding keeps a shared loop alive for as long as the socket.
struct UDPSocketBox {
    explicit UDPSocketBox(std::shared_ptr<QueueBinding> loopBinding)
        : binding(std::move(loopBinding)), socket(binding->context()) {}
    std::shared_ptr<QueueBinding> binding;
    asio::ip::udp::socket socket;
    // The descriptor, for senders on other threads; set once when the socket opened.
    std::atomic<int> fd{-1};
    int family = 0;
    // Whether the kernel cuts runs of equal datagrams for this socket (cleared when it refuses).
    std::atomic<bool> segmentation{true};
};

class LinuxUDPListener;

class LinuxDatagramConnection final : public Connection,
                                      public std::enable_shared_from_this<LinuxDatagramConnection> {
  public:
    static std::shared_ptr<LinuxDatagramConnection> serverFlow(
        std::weak_ptr<LinuxUDPListener> listener, std::shared_ptr<UDPSocketBox> socket,
        SocketAddress peer, Endpoint remote, std::unique_ptr<TLSEngine> engine);
    static std::shared_ptr<LinuxDatagramConnection> dialing(Endpoint remote,
                                                            std::shared_ptr<TLSContext> tls,
                                                            ServiceClass serviceClass);
    ~LinuxDatagramConnection() override;

    // A datagram the listener received for this flow; callable from the listener's queue.
    void deliver(Bytes datagram);

    void setStateHandler(StateHandler handler) override;
    void start(std::shared_ptr<Queue> queue) override;
    void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) override;
    void send(Bytes data, SendCompletion completion) override;
    void sendBatch(std::vector<Bytes> datagrams) override;
    void sendBatchFrom(std::span<const Bytes> datagrams) override;
    void cancel() override;
    ConnectionState state() const override { return state_.load(); }
    Endpoint remoteEndpoint() const override;
    std::shared_ptr<const TLSMetadata> tlsMetadata() const override;
    std::size_t maximumDatagramSize() const override;

  private:
    LinuxDatagramConnection() = default;
    QueueBinding& binding() const { return *gate_.binding(); }

    // On the loop.
    void openDialingSocket();
    void readMore();

    // On the owner's queue.
    void begin();
    void beginHandshake();
    void handleDatagram(Bytes datagram);
    void deliverReceives();
    void armRetransmit();
    NetError handshakeTimedOut() const;
    void becameReady();
    void setState(ConnectionState state, std::optional<NetError> error = std::nullopt);
    void fail(NetError error);
    void doCancel();

    // Any thread.
    void transmit(std::span<const Bytes> datagrams, int* lastErrno = nullptr);
    std::optional<NetError> sendNow(std::span<const Bytes> datagrams);

    StartGate gate_;

    std::weak_ptr<LinuxUDPListener> listener_;
    std::shared_ptr<UDPSocketBox> socket_;
    SocketAddress peer_;
    mutable std::mutex endpointMutex_;
    Endpoint remote_;
    bool dial_ = false;
    ServiceClass serviceClass_ = ServiceClass::bestEffort;
    std::shared_ptr<TLSContext> tlsContext_;
    std::shared_ptr<SessionBox> session_;

    std::deque<Bytes> inboxBeforeStart_;

    std::atomic<ConnectionState> state_{ConnectionState::setup};
    std::atomic<bool> cancelled_{false};
    bool cancelBeforeStart_ = false;  // under the gate's lock until start
    StateHandler stateHandler_;
    std::deque<Bytes> datagrams_;
    std::deque<ReceiveCompletion> receives_;
    bool endOfStream_ = false;
    std::optional<NetError> readError_;
    Timer retransmitTimer_;
    Timer handshakeDeadline_;
    std::mutex beforeReadyMutex_;
    std::vector<std::pair<Bytes, SendCompletion>> beforeReady_;
};

}  // namespace duvela::platform::linuxnet
