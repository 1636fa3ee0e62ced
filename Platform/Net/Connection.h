// A connection of the secure-socket layer: a TCP stream (plain or TLS 1.2) or a UDP flow (plain
// or DTLS 1.2). Made by a listener for each peer, or by makeConnection to dial one (and, in tests,
// by the in-memory network of MemoryNet.h). The owner installs the state handler, starts it on a
// queue of its own choosing (any Queue: a serial queue of the application, a manual queue of a
// test) and then reads and writes; every handler and completion runs on that queue. send,
// sendBatch and cancel may be called from any thread. Shared ownership: the listener hands out
// shared pointers and keeps none of its own for TCP; a started connection keeps its queue alive
// while it has work for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "DuvelaBase/Bytes.h"
#include "Platform/Net/NetTypes.h"
#include "Platform/Runtime/Queue.h"

namespace duvela::platform {

// What an established TLS or DTLS session tells about itself.
class TLSMetadata {
  public:
    virtual ~TLSMetadata() = default;
    // The cipher suite's registry number, e.g. 0xCCAC.
    virtual std::uint16_t negotiatedCipherSuite() const = 0;
    // RFC 5705 keying-material exporter without a context value; absent when the export fails.
    virtual std::optional<Bytes> exportKeyingMaterial(std::string_view label,
                                                      std::size_t length) const = 0;
};

class Connection {
  public:
    using StateHandler = std::function<void(const ConnectionStateChange&)>;
    // data (absent when nothing arrived), isComplete (the stream ended), error.
    using ReceiveCompletion =
        std::function<void(std::optional<Bytes>, bool, std::optional<NetError>)>;
    using SendCompletion = std::function<void(std::optional<NetError>)>;

    virtual ~Connection() = default;

    virtual void setStateHandler(StateHandler handler) = 0;
    // Starts once, on `queue`; later calls do nothing.
    virtual void start(std::shared_ptr<Queue> queue) = 0;
    // Streams: completes once at least `minimum` (>= 1) bytes, at most `maximum`, are there, or
    // the stream ended or failed. Datagram flows: completes with one whole datagram.
    virtual void receive(std::size_t minimum, std::size_t maximum,
                         ReceiveCompletion completion) = 0;
    // Sends one message (bytes of a stream, or one datagram). An empty completion means the
    // caller does not track the send. Sends made before the connection is ready wait for it.
    virtual void send(Bytes data, SendCompletion completion) = 0;
    // Sends datagrams in one go, in order, without completion tracking.
    virtual void sendBatch(std::vector<Bytes> datagrams) = 0;
    // The same for datagrams that stay the caller's; a flow that seals or copies them as it sends
    // saves the caller a copy of the whole batch.
    virtual void sendBatchFrom(std::span<const Bytes> datagrams) {
        sendBatch(std::vector<Bytes>(datagrams.begin(), datagrams.end()));
    }
    virtual void cancel() = 0;

    virtual ConnectionState state() const = 0;
    virtual Endpoint remoteEndpoint() const = 0;
    // Absent for plain transport and before the handshake completed.
    virtual std::shared_ptr<const TLSMetadata> tlsMetadata() const = 0;
    // The largest datagram one send carries whole (0 for streams and before ready).
    virtual std::size_t maximumDatagramSize() const = 0;
};

// Dials `remote` with the given parameters; the TLS options then hold the one key to offer.
std::expected<std::shared_ptr<Connection>, NetError> makeConnection(const NetParameters& parameters,
                                                                    const Endpoint& remote);

// How a dialer that can use the real or the in-memory network (MemoryNet.h) makes connections.
using ConnectionFactory = std::function<std::expected<std::shared_ptr<Connection>, NetError>(
    const NetParameters&, const Endpoint&)>;
// makeConnection.
ConnectionFactory systemConnectionFactory();

}  // namespace duvela::platform
