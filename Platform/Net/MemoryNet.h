// The test double of the secure-socket layer: an in-memory network whose listeners and
// connections implement Listener and Connection without a socket, so that servers run on manual
// queues in virtual time. Streams carry bytes in order, datagram flows carry datagrams whole;
// every handler and completion runs on the queue the listener or connection was started on.
//
// A keyed listener negotiates with the key a dialer offers, as TLS-PSK would: an unknown identity
// or a wrong key fails both ends with the status numbers of the real layer. A negotiated session
// reports a cipher suite and exports keying material that is equal on both ends of one
// connection and differs between connections, so channel bindings and proofs behave as on the
// wire. Tests can also script the handshake (stall it, fail it), the metadata (another suite, a
// failing export, none at all), the remote endpoint (host, port, interface) and later failures.
//
// Typical use: a server is given `network->listenerFactory()`; a test or the phone simulator dials
// with `network->connectionFactory()` (like makeConnection) or `network->dial(...)` for scripted
// cases, then drives the clock. Owned by the test; thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Net/Connection.h"
#include "Platform/Net/Listener.h"
#include "Platform/Net/NetTypes.h"

namespace duvela::platform {

class MemoryNetwork;
class MemoryListener;
struct MemoryPair;

// How one in-memory dial goes.
struct MemoryDial {
    enum class Handshake {
        complete,  // both ends become ready once both are started
        manual,    // both stay preparing until the test completes or fails it
        fail,      // both ends fail with `failure` once started
    };

    // The dialer as the listener's end reports it; port 0 takes a fresh port for each dial.
    Endpoint from{"192.168.1.20", 0, "en0"};
    // The key offered on a keyed listener; absent: the listener's first key (or plain transport
    // on a plain listener).
    std::optional<PreSharedKey> key;
    Handshake handshake = Handshake::complete;
    NetError failure{NetError::Kind::tls, TLSStatus::handshakeFailure, "handshake failed"};
    // Session metadata in place of what negotiation gives.
    std::optional<std::uint16_t> cipherSuite;
    bool exportFails = false;
    bool withoutMetadata = false;
    // What maximumDatagramSize reports on a ready datagram flow.
    std::size_t maximumDatagramSize = 1400;
};

class MemoryConnection final : public Connection,
                               public std::enable_shared_from_this<MemoryConnection> {
  public:
    ~MemoryConnection() override;

    void setStateHandler(StateHandler handler) override;
    void start(std::shared_ptr<Queue> queue) override;
    void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) override;
    void send(Bytes data, SendCompletion completion) override;
    void sendBatch(std::vector<Bytes> datagrams) override;
    void cancel() override;
    ConnectionState state() const override;
    Endpoint remoteEndpoint() const override;
    std::shared_ptr<const TLSMetadata> tlsMetadata() const override;
    std::size_t maximumDatagramSize() const override;

    // The other end; null once it is gone.
    std::shared_ptr<MemoryConnection> peer() const;
    // The last state the other end reported, also after it is gone (setup if it never started).
    ConnectionState peerState() const;
    // For a manual handshake: both ends become ready, or both fail with `error`.
    void completeHandshake();
    void failHandshake(NetError error);
    // This end fails now, as after a read or write error (pending receives get the error).
    void fail(NetError error);
    // This end reports the waiting state with `error`.
    void wait(NetError error);
    // Every message this end sent (a stream's sends one by one, a flow's datagrams), in order.
    std::vector<Bytes> sent() const;
    bool isCancelled() const { return state() == ConnectionState::cancelled; }

    // Made by MemoryNetwork only.
    MemoryConnection(std::shared_ptr<MemoryPair> pair, int side, Transport transport,
                     Endpoint remote, std::size_t maximumDatagramSize);

  private:
    friend struct MemoryPair;
    struct PendingReceive {
        std::size_t minimum;
        std::size_t maximum;
        ReceiveCompletion completion;
    };

    // Runs `work` on this end's queue, in order; kept until the end is started.
    void run(std::function<void()> work);
    // On the queue.
    void setState(ConnectionState state, std::optional<NetError> error = std::nullopt);
    void arrive(Bytes data);
    void peerEnded();
    void becameReady(std::shared_ptr<const TLSMetadata> metadata);
    void failed(NetError error);
    void deliverReceives();
    void transmit(Bytes data, SendCompletion completion);

    const std::shared_ptr<MemoryPair> pair_;
    const int side_;
    const Transport transport_;
    const Endpoint remote_;
    const std::size_t maximumDatagramSize_;

    mutable std::mutex mutex_;
    std::weak_ptr<Queue> queue_;
    Queue* queueRaw_ = nullptr;
    std::vector<std::function<void()>> beforeStart_;
    std::shared_ptr<const TLSMetadata> metadata_;
    std::vector<Bytes> sent_;
    std::atomic<ConnectionState> state_{ConnectionState::setup};

    // Touched on the queue only.
    StateHandler stateHandler_;
    std::vector<Bytes> inbound_;  // stream: one chunk per arrival; flow: one datagram each
    Bytes streamBytes_;
    bool endOfStream_ = false;
    std::optional<NetError> readError_;
    std::vector<PendingReceive> receives_;
    std::vector<std::pair<Bytes, SendCompletion>> beforeReady_;
};

class MemoryListener final : public Listener, public std::enable_shared_from_this<MemoryListener> {
  public:
    void setStateHandler(StateHandler handler) override;
    void setNewConnectionHandler(NewConnectionHandler handler) override;
    void start(std::shared_ptr<Queue> queue) override;
    void cancel() override;
    std::optional<std::uint16_t> port() const override;

    const NetParameters& parameters() const { return parameters_; }
    // Reports the failed or waiting state with `error`, as a listener the system refused.
    void fail(NetError error);
    void wait(NetError error);
    bool isCancelled() const;

    MemoryListener(std::weak_ptr<MemoryNetwork> network, NetParameters parameters,
                   std::uint16_t requestedPort);

  private:
    friend class MemoryNetwork;
    void run(std::function<void()> work);
    void report(ListenerState state, std::optional<NetError> error);
    // Hands a new connection's listener end over on the listener's queue.
    void accept(std::shared_ptr<MemoryConnection> connection);

    const std::weak_ptr<MemoryNetwork> network_;
    const NetParameters parameters_;
    const std::uint16_t requestedPort_;

    mutable std::mutex mutex_;
    std::weak_ptr<Queue> queue_;
    Queue* queueRaw_ = nullptr;
    std::optional<std::uint16_t> boundPort_;
    bool cancelled_ = false;
    StateHandler stateHandler_;
    NewConnectionHandler newConnectionHandler_;
};

class MemoryNetwork : public std::enable_shared_from_this<MemoryNetwork> {
  public:
    static std::shared_ptr<MemoryNetwork> make();

    // As makeListener: a listener found by transport and port once started.
    std::expected<std::shared_ptr<Listener>, NetError> makeListener(const NetParameters& parameters,
                                                                    std::uint16_t port);
    // As makeConnection: dials `remote.port` with the key the parameters offer, from
    // `defaultFrom` (a fresh port each time).
    std::expected<std::shared_ptr<Connection>, NetError> makeConnection(
        const NetParameters& parameters, const Endpoint& remote);
    // A scripted dial of the listener on `port`; the returned end is not started. With no
    // started listener there, the end fails with ECONNREFUSED once started.
    std::shared_ptr<MemoryConnection> dial(Transport transport, std::uint16_t port,
                                           MemoryDial options = {});

    ListenerFactory listenerFactory();
    ConnectionFactory connectionFactory();

    // The next makeListener of `transport` fails with `error` (a listener that cannot be made).
    void failNextListener(Transport transport, NetError error);
    // The started listener on a port, if any.
    std::shared_ptr<MemoryListener> listener(Transport transport, std::uint16_t port) const;
    // Where makeConnection dials from.
    void setDefaultFrom(Endpoint from);

  private:
    friend class MemoryListener;
    std::optional<std::uint16_t> bind(const std::shared_ptr<MemoryListener>& listener,
                                      std::uint16_t port);
    void unbind(const MemoryListener* listener);

    mutable std::mutex mutex_;
    std::map<std::pair<Transport, std::uint16_t>, std::weak_ptr<MemoryListener>> listeners_;
    std::map<Transport, NetError> failNext_;
    std::uint16_t nextPort_ = 49152;
    std::uint16_t nextClientPort_ = 50000;
    Endpoint defaultFrom_{"192.168.1.20", 0, "en0"};
};

}  // namespace duvela::platform
