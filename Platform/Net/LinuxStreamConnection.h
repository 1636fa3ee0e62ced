// A TCP connection, plain or TLS 1.2 through TLSEngine. Made by the TCP listener (from an accepted
// descriptor) or to dial a peer. Its socket lives on the Asio loop of its QueueBinding; its
// buffers, TLS session and handlers live on the owner's queue. A read brings a buffer of the
// size that arrived; no buffer is held while the connection waits. Reading pauses while more
// than `maxBufferedInput` bytes wait for the owner, so a peer cannot grow the process by sending
// faster than the owner receives; an accepted TLS connection that has not completed its
// handshake within `handshakeLimitNs` fails.
#pragma once

// A standard header first: Asio picks its allocator from the library configuration it sees,
// and every translation unit must pick the same one.
#include <cstdlib>

#include <asio.hpp>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/Net/Connection.h"
#include "Platform/Net/LinuxConnectionSupport.h"
#include "Platform/Net/LinuxListenerSupport.h"
#include "Platform/Net/LinuxSocketSupport.h"
#include "Platform/Net/LinuxTLSEngine.h"

namespace duvela::platform::linuxnet {

class LinuxStreamConnection final : public Connection,
                                    public std::enable_shared_from_this<LinuxStreamConnection> {
  public:
    // One control frame at its largest and a read's worth more.
    static constexpr std::size_t maxBufferedInput = (1 << 20) + 65536;

    // An accepted socket; the descriptor is owned from here on.
    static std::shared_ptr<LinuxStreamConnection> accepted(int fd, Endpoint remote,
                                                           std::shared_ptr<TLSContext> tls,
                                                           bool noDelay);
    static std::shared_ptr<LinuxStreamConnection> dialing(Endpoint remote,
                                                          std::shared_ptr<TLSContext> tls,
                                                          bool noDelay);
    ~LinuxStreamConnection() override;

    void setStateHandler(StateHandler handler) override;
    void start(std::shared_ptr<Queue> queue) override;
    void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) override;
    void send(Bytes data, SendCompletion completion) override;
    void sendBatch(std::vector<Bytes> datagrams) override;
    void cancel() override;
    ConnectionState state() const override { return state_.load(); }
    Endpoint remoteEndpoint() const override;
    std::shared_ptr<const TLSMetadata> tlsMetadata() const override;
    std::size_t maximumDatagramSize() const override { return 0; }

  private:
    LinuxStreamConnection() = default;
    struct PendingReceive {
        std::size_t minimum;
        std::size_t maximum;
        ReceiveCompletion completion;
    };
    struct PendingWrite {
        Bytes bytes;
        SendCompletion completion;
    };

    QueueBinding& binding() const { return *gate_.binding(); }

    // On the loop.
    void openSocket();
    void waitReadable();
    void closeSocketNow(Bytes farewell);

    // On the owner's queue.
    void begin();
    void connected();
    void readMore();
    void onRead(Bytes data, bool ended, std::optional<NetError> error);
    void deliverReceives();
    void doSend(Bytes data, SendCompletion completion);
    void flushTLSOutput();
    void enqueueWrite(Bytes bytes, SendCompletion completion);
    void writeNext();
    void writeDone(std::optional<NetError> error);
    void setState(ConnectionState state, std::optional<NetError> error = std::nullopt);
    void fail(NetError error);
    void doCancel();

    StartGate gate_;

    // Loop side; the accepted descriptor also under its mutex, so a cancel before start closes
    // it at once.
    std::mutex acceptedMutex_;
    int acceptedFd_ = -1;
    std::optional<asio::ip::tcp::socket> socket_;

    // Fixed before start.
    bool dial_ = false;
    bool noDelay_ = false;
    std::shared_ptr<TLSContext> tlsContext_;

    mutable std::mutex endpointMutex_;
    Endpoint remote_;
    std::atomic<ConnectionState> state_{ConnectionState::setup};
    std::atomic<bool> cancelled_{false};
    bool cancelBeforeStart_ = false;  // under the gate's lock until start

    // Owner side.
    std::shared_ptr<SessionBox> session_;
    StateHandler stateHandler_;
    Bytes inbound_;
    bool connected_ = false;
    bool reading_ = false;
    bool endOfStream_ = false;
    std::optional<NetError> readError_;
    std::deque<PendingReceive> receives_;
    std::deque<PendingWrite> writes_;
    std::vector<PendingWrite> beforeReady_;
    bool writing_ = false;
    Timer handshakeDeadline_;
};

}  // namespace duvela::platform::linuxnet
