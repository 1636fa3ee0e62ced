// One TLS 1.2 or DTLS 1.2 session on OpenSSL, driven through memory buffers: the owner feeds the
// bytes (or datagrams) that arrived, takes the bytes to send, and moves plaintext in and out.
// Keeping the socket out of the engine lets one UDP port carry many DTLS peers and lets TCP and
// UDP share the same handshake, error mapping and metadata code. Not thread-safe: the owning
// connection serialises every call. Only Platform/Net uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "DuvelaBase/Bytes.h"
#include "Platform/Net/NetTypes.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace duvela::platform::linuxnet {

// The largest DTLS datagram we emit. It keeps a full packet inside a 1500-byte IPv6 link
// (1500 - 40 - 8), so a 1200-byte application datagram is one record in one unfragmented packet.
inline constexpr std::size_t dtlsLinkMTU = 1452;

enum class TLSRole { client, server };

// The settings shared by every session of one listener or client: an SSL_CTX with the keys,
// suites and versions of the options. Immutable once made; shared by the sessions it makes.
class TLSContext {
  public:
    static std::expected<std::shared_ptr<TLSContext>, NetError> make(const TLSOptions& options,
                                                                     TLSRole role, bool datagram);
    ~TLSContext();
    TLSContext(const TLSContext&) = delete;
    TLSContext& operator=(const TLSContext&) = delete;

    SSL_CTX* native() const { return ctx_; }
    bool datagram() const { return datagram_; }
    TLSRole role() const { return role_; }
    const std::vector<PreSharedKey>& keys() const { return keys_; }
    // Secret of the DTLS cookies: an address can answer a cookie only if it received it.
    const Bytes& cookieSecret() const { return cookieSecret_; }

  private:
    TLSContext() = default;
    SSL_CTX* ctx_ = nullptr;
    bool datagram_ = false;
    TLSRole role_ = TLSRole::server;
    std::vector<PreSharedKey> keys_;
    Bytes cookieSecret_;
};

class TLSEngine {
  public:
    // The records of one batch of datagrams, back to back, and where each ends. Kept by the
    // sender between batches so that its buffers are reused.
    struct RecordBatch {
        Bytes bytes;
        std::vector<std::size_t> ends;
    };

    // What one call to advance() produced.
    struct Progress {
        bool handshakeCompleted = false;  // the handshake finished during this call
        bool peerClosed = false;          // close_notify or end of stream after the handshake
        std::optional<NetError> error;    // the session failed; it is unusable afterwards
    };

    static std::expected<std::unique_ptr<TLSEngine>, NetError> make(
        std::shared_ptr<TLSContext> context);
    // A DTLS server session whose first ClientHello already passed the cookie check.
    // `peer` names the remote address for the cookie callbacks, which run again when the
    // adopted session processes the ClientHello.
    static std::unique_ptr<TLSEngine> adopt(std::shared_ptr<TLSContext> context, SSL* ssl,
                                            std::string peer);
    ~TLSEngine();
    TLSEngine(const TLSEngine&) = delete;
    TLSEngine& operator=(const TLSEngine&) = delete;

    // Bytes from the network; for DTLS exactly one datagram per call.
    void feed(std::span<const std::uint8_t> bytes);
    void feedEndOfStream();
    // Runs the handshake or decrypts what was fed; each decrypted record (for DTLS one
    // datagram) is appended to `records`.
    Progress advance(std::vector<Bytes>& records);
    // Encrypts application data; for DTLS one call is one record and must fit maxDatagramSize().
    std::expected<void, NetError> write(std::span<const std::uint8_t> plaintext);
    // DTLS: encrypts each datagram as one record into `batch` (replacing what it held), with
    // nothing copied or allocated per record. A datagram too large for one record is left out
    // and its error answered while the others still go; any other failure ends the batch there.
    std::optional<NetError> writeDatagrams(std::span<const Bytes> datagrams, RecordBatch& batch);
    // Produces a close_notify alert (to be sent with takeOutput).
    void shutdown();

    // Everything to send, in order (TLS).
    Bytes takeOutput();
    // Everything to send as datagrams, records packed without exceeding the link MTU (DTLS).
    std::vector<Bytes> takeDatagrams();
    bool hasOutput() const;

    bool handshakeDone() const { return handshakeDone_; }
    std::uint16_t cipherSuite() const;
    std::optional<Bytes> exportKeyingMaterial(std::string_view label, std::size_t length) const;
    // Largest plaintext one DTLS record carries (0 before the handshake for TLS).
    std::size_t maxDatagramSize() const;
    // Whether the key exchange has been sent (client) or received (server): a DTLS handshake
    // that dies after this point died on a Finished no key could open, which over datagrams is
    // dropped in silence instead of alerted.
    bool pastKeyExchange() const;
    // DTLS retransmission: time until the next timer is due, and what to do when it is.
    std::optional<std::chrono::microseconds> retransmitTimeout() const;
    std::optional<NetError> handleRetransmitTimeout();

    // What the session wrote and has not been taken; filled by the engine's output BIO, one
    // `ends` entry per write (for DTLS, one per record).
    struct Output {
        Bytes bytes;
        std::vector<std::size_t> ends;
    };

  private:
    TLSEngine() = default;
    void attachOutput();

    std::shared_ptr<TLSContext> context_;
    Output output_;
    SSL* ssl_ = nullptr;
    bool handshakeDone_ = false;
    bool failed_ = false;
    bool endOfStream_ = false;
    std::string peer_;
};

// The status number of the error queue's last TLS failure (see TLSStatus), with its text.
NetError tlsErrorFromQueue(bool duringHandshake, bool endOfStreamSeen);
// The status a received alert maps to (alert description numbers of the TLS registry).
int tlsStatusForAlert(int alert);

// The DTLS cookie of a peer (its address text), valid for the current and the previous minute.
Bytes dtlsCookie(const Bytes& secret, const std::string& peer, std::int64_t minute);

}  // namespace duvela::platform::linuxnet
