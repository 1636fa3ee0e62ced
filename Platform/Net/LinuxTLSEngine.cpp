/*
 * Runs TLS and DTLS sessions on OpenSSL without touching a socket. A context is built once from
 * the options and owns the keys, suites, versions and cookie secret; the OpenSSL callbacks find
 * their way back to it through app data. Each engine reads from a memory BIO that feed() fills and
 * writes through a custom BIO into its own output buffer. The owner's cycle is feed, advance, then
 * take the output, because a handshake step, an alert or a retransmission only becomes bytes
 * waiting there. Once a call marks the engine failed, advance() does nothing more and the write
 * calls refuse, though output already produced can still be taken.
 */
#include "Platform/Net/LinuxTLSEngine.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Platform/Net/Crypto.h"

namespace duvela::platform::linuxnet {

namespace {

// Bytes kept of each cookie MAC. generateCookie copies the whole value into OpenSSL's cookie
// buffer without a check of its own, so this must stay within that buffer.
constexpr std::size_t cookieLength = 16;

// Maps a wire version to OpenSSL's constant, or -1 when the transport has no such version: 0x0301
// and 0x0304 are accepted for streams but refused for datagrams. TLSContext::make tests for the
// negative value before handing anything to OpenSSL.
int protocolVersion(std::uint16_t wire, bool datagram) {
    if (datagram) {
        // The options speak in TLS numbers; DTLS 1.2 is the datagram form of TLS 1.2.
        switch (wire) {
            case 0x0302:
                return DTLS1_VERSION;
            case 0x0303:
                return DTLS1_2_VERSION;
            default:
                return -1;
        }
    }
    switch (wire) {
        case 0x0301:
            return TLS1_VERSION;
        case 0x0302:
            return TLS1_1_VERSION;
        case 0x0303:
            return TLS1_2_VERSION;
        case 0x0304:
            return TLS1_3_VERSION;
        default:
            return -1;
    }
}

NetError configurationError(std::string detail) {
    return NetError{NetError::Kind::tls, TLSStatus::internalError, std::move(detail)};
}

// The pointer is borrowed: TLSContext::make stores it, and it stays valid because every engine
// holds a shared reference to its context and frees its SSL before letting go of it.
const TLSContext* contextOf(SSL* ssl) {
    return static_cast<const TLSContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
}

// The server picks the key by the identity the client offers; an identity it does not know
// ends the handshake with unknown_psk_identity.
unsigned int serverPSK(SSL* ssl, const char* identity, unsigned char* psk, unsigned int maxLength) {
    const TLSContext* context = contextOf(ssl);
    if (context == nullptr || identity == nullptr) return 0;
    std::string_view offered(identity);
    for (const PreSharedKey& entry : context->keys()) {
        // An entry with an empty or oversized key is passed over and the search goes on, so among
        // duplicate identities the first usable one wins. Returning a length of 0 is how OpenSSL
        // is told that there is no key.
        if (entry.identity == offered && !entry.key.empty() && entry.key.size() <= maxLength) {
            std::memcpy(psk, entry.key.data(), entry.key.size());
            return static_cast<unsigned int>(entry.key.size());
        }
    }
    return 0;
}

// A client holds one key for the listener it dials: the first entry.
unsigned int clientPSK(SSL* ssl, const char* /*hint*/, char* identity, unsigned int maxIdentity,
                       unsigned char* psk, unsigned int maxLength) {
    const TLSContext* context = contextOf(ssl);
    if (context == nullptr || context->keys().empty()) return 0;
    const PreSharedKey& entry = context->keys().front();
    // The extra byte is the terminating zero that OpenSSL expects after the identity: one of 10
    // characters needs room for 11. If either part does not fit, nothing is copied and the
    // handshake fails for want of a key.
    if (entry.identity.size() + 1 > maxIdentity || entry.key.size() > maxLength) return 0;
    std::memcpy(identity, entry.identity.c_str(), entry.identity.size() + 1);
    std::memcpy(psk, entry.key.data(), entry.key.size());
    return static_cast<unsigned int>(entry.key.size());
}

// The steady clock keeps cookies valid when the wall clock is set. Its epoch means nothing outside
// this machine, which is enough because the same context both makes and checks a cookie.
std::int64_t currentMinute() {
    return std::chrono::duration_cast<std::chrono::minutes>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int generateCookie(SSL* ssl, unsigned char* cookie, unsigned int* length) {
    const TLSContext* context = contextOf(ssl);
    // The session's app data must point at the peer's address text before OpenSSL asks for a
    // cookie; without it the callback reports failure. adopt() sets it again for the session it
    // takes over.
    const auto* peer = static_cast<const std::string*>(SSL_get_app_data(ssl));
    if (context == nullptr || peer == nullptr) return 0;
    Bytes value = dtlsCookie(context->cookieSecret(), *peer, currentMinute());
    std::memcpy(cookie, value.data(), value.size());
    *length = static_cast<unsigned int>(value.size());
    return 1;
}

int verifyCookie(SSL* ssl, const unsigned char* cookie, unsigned int length) {
    const TLSContext* context = contextOf(ssl);
    const auto* peer = static_cast<const std::string*>(SSL_get_app_data(ssl));
    if (context == nullptr || peer == nullptr) return 0;
    std::span<const std::uint8_t> offered(cookie, length);
    std::int64_t minute = currentMinute();
    // The previous minute is tried too, so a cookie made just before the minute turns still works.
    // One made in minute 41 passes during 41 and 42 and is refused from 43 on, which gives it a
    // life of between one and two minutes.
    for (std::int64_t m : {minute, minute - 1}) {
        if (crypto::constantTimeEqual(offered, dtlsCookie(context->cookieSecret(), *peer, m))) {
            return 1;
        }
    }
    return 0;
}

// Turns suite numbers into the colon-separated names OpenSSL wants, keeping their order. The
// lookup needs a session, hence the short-lived probe. 0x00A8 is split into the bytes 00 and A8
// and yields PSK-AES128-GCM-SHA256. One number OpenSSL does not know voids the whole list and is
// returned in `unknown`, so a misconfigured suite is reported instead of silently dropped.
std::string cipherListFor(SSL_CTX* ctx, const std::vector<std::uint16_t>& suites,
                          std::string& unknown) {
    SSL* probe = SSL_new(ctx);
    if (probe == nullptr) return {};
    std::string list;
    for (std::uint16_t suite : suites) {
        const unsigned char bytes[2] = {static_cast<unsigned char>(suite >> 8),
                                        static_cast<unsigned char>(suite & 0xFF)};
        const SSL_CIPHER* cipher = SSL_CIPHER_find(probe, bytes);
        if (cipher == nullptr) {
            unknown = fmt::format("0x{:04X}", suite);
            SSL_free(probe);
            return {};
        }
        if (!list.empty()) list += ':';
        list += SSL_CIPHER_get_name(cipher);
    }
    SSL_free(probe);
    return list;
}

}  // namespace

// Authenticates the text "peer|minute" with the secret and keeps the first 16 of the 32 MAC bytes.
// The cookie can be recomputed from its inputs, so the server stores nothing for an address that
// has not yet answered.
Bytes dtlsCookie(const Bytes& secret, const std::string& peer, std::int64_t minute) {
    std::string message = fmt::format("{}|{}", peer, minute);
    Bytes mac = crypto::hmacSHA256(
        secret, std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
    mac.resize(cookieLength);
    return mac;
}

std::expected<std::shared_ptr<TLSContext>, NetError> TLSContext::make(const TLSOptions& options,
                                                                      TLSRole role, bool datagram) {
    std::shared_ptr<TLSContext> context(new TLSContext());
    context->datagram_ = datagram;
    context->role_ = role;
    context->keys_ = options.preSharedKeys;
    // A fresh secret for each context: a cookie issued under one context does not verify under
    // another.
    context->cookieSecret_ = crypto::randomBytes(32);

    const SSL_METHOD* method =
        datagram ? (role == TLSRole::server ? DTLS_server_method() : DTLS_client_method())
                 : (role == TLSRole::server ? TLS_server_method() : TLS_client_method());
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (ctx == nullptr) return std::unexpected(configurationError("SSL_CTX_new failed"));
    // From here the context owns the SSL_CTX, so each early error return below frees it through
    // the destructor.
    context->ctx_ = ctx;
    SSL_CTX_set_app_data(ctx, context.get());

    int minimum = protocolVersion(options.minimumVersion, datagram);
    int maximum = protocolVersion(options.maximumVersion, datagram);
    if (minimum < 0 || maximum < 0 || SSL_CTX_set_min_proto_version(ctx, minimum) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, maximum) != 1) {
        return std::unexpected(
            configurationError(fmt::format("unsupported protocol versions 0x{:04X}-0x{:04X}",
                                           options.minimumVersion, options.maximumVersion)));
    }

    if (options.cipherSuites.empty()) {
        return std::unexpected(configurationError("no cipher suite offered"));
    }
    std::string unknown;
    std::string list = cipherListFor(ctx, options.cipherSuites, unknown);
    if (list.empty()) {
        return std::unexpected(configurationError("unknown cipher suite " + unknown));
    }
    if (SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1) {
        return std::unexpected(configurationError("cipher list rejected: " + list));
    }
    // OpenSSL's error queue belongs to the thread, not to the context. Anything left over from the
    // setup calls could be mistaken for the failure of a later one.
    ERR_clear_error();
    // TLS 1.3 suites are configured by a call of their own, apart from the cipher list above. For
    // datagrams this branch is always taken, since protocolVersion has already refused 0x0304.
    if (options.maximumVersion < 0x0304) {
        SSL_CTX_set_ciphersuites(ctx, "");
    }

    // Every handshake must present a pre-shared key: no resumption by ticket or session id, so
    // a key withdrawn from the listener cannot be bypassed by resuming an older session.
    std::uint64_t flags = SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION;
    // The order of options.cipherSuites on the server decides the suite, not the order the client
    // offers.
    if (role == TLSRole::server) flags |= SSL_OP_CIPHER_SERVER_PREFERENCE;
    // Stops OpenSSL from asking the BIO for an MTU, a question controlOutput answers with 0. The
    // engines set dtlsLinkMTU themselves.
    if (datagram) flags |= SSL_OP_NO_QUERY_MTU;
    SSL_CTX_set_options(ctx, flags);
    // An idle session keeps no read or write buffer: a crowd of connections that never speak
    // costs little memory each.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

    if (role == TLSRole::server) {
        SSL_CTX_set_psk_server_callback(ctx, serverPSK);
        if (datagram) {
            SSL_CTX_set_cookie_generate_cb(ctx, generateCookie);
            SSL_CTX_set_cookie_verify_cb(ctx, verifyCookie);
        }
    } else {
        SSL_CTX_set_psk_client_callback(ctx, clientPSK);
    }
    return context;
}

TLSContext::~TLSContext() {
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    // Freed memory keeps what it held: the context's copies of the keys go with it.
    for (PreSharedKey& entry : keys_) OPENSSL_cleanse(entry.key.data(), entry.key.size());
    // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
    // away.
    OPENSSL_cleanse(cookieSecret_.data(), cookieSecret_.size());
}

namespace {

// The engine's output BIO appends every write to the engine's own buffer, so records are taken
// without a copy and a batch of DTLS records lands in one reused buffer.
int writeOutput(BIO* bio, const char* data, std::size_t length, std::size_t* written) {
    // `ends` holds running totals, not lengths: writes of 100 and 50 bytes leave 100 and 150.
    // Every write is accepted in full, so OpenSSL never has to wait for room on the output side.
    auto* output = static_cast<TLSEngine::Output*>(BIO_get_data(bio));
    output->bytes.insert(output->bytes.end(), data, data + length);
    output->ends.push_back(output->bytes.size());
    *written = length;
    return 1;
}

// Like a memory BIO: what was written counts as sent (no write is pending), or DTLS would
// shrink its next fragments by everything the engine holds for the socket.
long controlOutput(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// OpenSSL refuses reads and writes on a BIO that is not marked as initialised.
int createOutput(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// The method table is built on first use, under the thread-safe initialisation of a local static,
// and kept for the life of the process because every engine's BIO refers to it.
BIO_METHOD* outputMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* made =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "duvela engine output");
        BIO_meth_set_write_ex(made, writeOutput);
        BIO_meth_set_ctrl(made, controlOutput);
        BIO_meth_set_create(made, createOutput);
        return made;
    }();
    return method;
}

}  // namespace

// The BIO keeps the address of output_, so an engine must never change its place in memory; it is
// created on the heap and cannot be copied. The SSL takes ownership of the BIO and frees any write
// BIO it had before.
void TLSEngine::attachOutput() {
    BIO* out = BIO_new(outputMethod());
    BIO_set_data(out, &output_);
    SSL_set0_wbio(ssl_, out);
}

std::expected<std::unique_ptr<TLSEngine>, NetError> TLSEngine::make(
    std::shared_ptr<TLSContext> context) {
    SSL* ssl = SSL_new(context->native());
    if (ssl == nullptr) return std::unexpected(configurationError("SSL_new failed"));
    BIO* in = BIO_new(BIO_s_mem());
    // An empty input buffer means "wait for more", not end of stream.
    BIO_set_mem_eof_return(in, -1);
    SSL_set0_rbio(ssl, in);
    if (context->datagram()) SSL_set_mtu(ssl, dtlsLinkMTU);
    if (context->role() == TLSRole::server) {
        SSL_set_accept_state(ssl);
    } else {
        SSL_set_connect_state(ssl);
    }
    std::unique_ptr<TLSEngine> engine(new TLSEngine());
    // Moved only now, because the datagram and role checks above still read the parameter.
    engine->context_ = std::move(context);
    engine->ssl_ = ssl;
    engine->attachOutput();
    return engine;
}

// Takes ownership of `ssl`, which must come with its read BIO in place, since only the output side
// is replaced here. The handshake is not finished yet: advance() still has to run it. `peer` must
// be the same text the cookie was made from, or verifyCookie will refuse the ClientHello.
std::unique_ptr<TLSEngine> TLSEngine::adopt(std::shared_ptr<TLSContext> context, SSL* ssl,
                                            std::string peer) {
    std::unique_ptr<TLSEngine> engine(new TLSEngine());
    engine->context_ = std::move(context);
    engine->ssl_ = ssl;
    engine->peer_ = std::move(peer);
    // Points at the engine's own copy, not the parameter, because the cookie callbacks read it
    // long after this function has returned.
    SSL_set_app_data(ssl, &engine->peer_);
    SSL_set_mtu(ssl, dtlsLinkMTU);
    // The cookie exchange's memory BIO has been read empty; the engine's own takes its place.
    engine->attachOutput();
    return engine;
}

TLSEngine::~TLSEngine() {
    // Runs before the members are destroyed, so the output BIO goes while output_ still exists and
    // the SSL goes before its context is released.
    if (ssl_ != nullptr) SSL_free(ssl_);
}

void TLSEngine::feed(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    // A memory BIO joins successive writes and keeps no boundaries between them. For DTLS,
    // advance() should therefore consume one datagram before the next is fed.
    BIO_write(SSL_get_rbio(ssl_), bytes.data(), static_cast<int>(bytes.size()));
}

void TLSEngine::feedEndOfStream() {
    endOfStream_ = true;
    // Bytes already fed are still read first; only the empty buffer now reads as end of stream
    // instead of "wait for more".
    BIO_set_mem_eof_return(SSL_get_rbio(ssl_), 0);
}

// Finishes the handshake if it can, then falls through to reading in the same call, so application
// data that arrived together with the last handshake message is delivered at once. The read loop
// runs until OpenSSL wants more input, the peer closes or the session fails.
TLSEngine::Progress TLSEngine::advance(std::vector<Bytes>& records) {
    Progress progress;
    if (failed_) return progress;
    if (!handshakeDone_) {
        // SSL_get_error also looks at the thread's error queue. An entry left by another session
        // would turn a plain "want read" into a fatal error here, so the queue is emptied before
        // each such call.
        ERR_clear_error();
        int result = SSL_do_handshake(ssl_);
        if (result == 1) {
            handshakeDone_ = true;
            progress.handshakeCompleted = true;
        } else {
            int error = SSL_get_error(ssl_, result);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                // After the end of a stream the missing handshake bytes can never arrive, so
                // waiting would last for ever. Datagram sessions have no end of stream and keep
                // waiting.
                if (endOfStream_ && !context_->datagram()) {
                    failed_ = true;
                    progress.error = NetError{NetError::Kind::tls, TLSStatus::closedAbort,
                                              "connection closed during the TLS handshake"};
                }
                return progress;
            }
            // OpenSSL may have written an alert before failing, so the output is still worth
            // taking and sending after this.
            failed_ = true;
            progress.error = tlsErrorFromQueue(true, endOfStream_);
            return progress;
        }
    }
    // 16384 bytes is the largest plaintext of a TLS record, so one SSL_read empties a whole record
    // and each entry in `records` matches one record.
    std::uint8_t buffer[16384];
    for (;;) {
        ERR_clear_error();
        int count = SSL_read(ssl_, buffer, sizeof buffer);
        if (count > 0) {
            records.emplace_back(buffer, buffer + count);
            continue;
        }
        int error = SSL_get_error(ssl_, count);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (endOfStream_ && !context_->datagram()) progress.peerClosed = true;
            break;
        }
        // The peer sent close_notify. failed_ stays false, so write() and shutdown() are not
        // refused for our own direction.
        if (error == SSL_ERROR_ZERO_RETURN) {
            progress.peerClosed = true;
            break;
        }
        // Peeks without removing: if this is not the end-of-stream case, tlsErrorFromQueue below
        // still needs the entry.
        unsigned long queued = ERR_peek_last_error();
        if (ERR_GET_LIB(queued) == ERR_LIB_SSL &&
            ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            // The peer's socket closed without close_notify: the stream simply ended.
            progress.peerClosed = true;
            break;
        }
        failed_ = true;
        progress.error = tlsErrorFromQueue(false, endOfStream_);
        break;
    }
    return progress;
}

std::expected<void, NetError> TLSEngine::write(std::span<const std::uint8_t> plaintext) {
    if (failed_ || !handshakeDone_) {
        return std::unexpected(NetError{NetError::Kind::posix, ENOTCONN, "session not ready"});
    }
    if (context_->datagram() && plaintext.size() > maxDatagramSize()) {
        // A datagram must stay one record; splitting it would change what the peer receives.
        return std::unexpected(NetError{
            NetError::Kind::posix, EMSGSIZE,
            fmt::format("datagram of {} bytes exceeds {}", plaintext.size(), maxDatagramSize())});
    }
    // OpenSSL leaves a zero-length SSL_write undefined, so an empty write succeeds without
    // producing a record. It comes after the state check, so a session that is not ready still
    // answers ENOTCONN.
    if (plaintext.empty()) return {};
    ERR_clear_error();
    int written = SSL_write(ssl_, plaintext.data(), static_cast<int>(plaintext.size()));
    // The output BIO takes everything and partial writes are not enabled, so any other count is a
    // failure and not a short write to be continued.
    if (written != static_cast<int>(plaintext.size())) {
        failed_ = true;
        return std::unexpected(tlsErrorFromQueue(false, endOfStream_));
    }
    return {};
}

// Only queues our own close_notify and does not wait for the peer's. The result is ignored, and
// the error queue is cleared afterwards so that nothing leaks into the next session on this
// thread.
void TLSEngine::shutdown() {
    if (!handshakeDone_ || failed_) return;
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
}

std::optional<NetError> TLSEngine::writeDatagrams(std::span<const Bytes> datagrams,
                                                  RecordBatch& batch) {
    batch.bytes.clear();
    batch.ends.clear();
    if (failed_ || !handshakeDone_ || !context_->datagram()) {
        return NetError{NetError::Kind::posix, ENOTCONN, "session not ready"};
    }
    // The records go straight into the sender's buffers; output still pending goes first.
    if (output_.bytes.empty()) {
        // Lends the batch's allocated buffers to the output BIO; the swap after the loop hands
        // them back filled. When older output is pending this is skipped, so that its records keep
        // their place in front of the new ones.
        output_.bytes.swap(batch.bytes);
        output_.ends.swap(batch.ends);
    }
    const std::size_t largest = maxDatagramSize();
    // Reserves once for the batch, with 64 bytes per datagram towards record overhead: ten
    // datagrams with a limit of 1400 reserve 14640 more bytes. It is an estimate, and the vector
    // can still grow.
    output_.bytes.reserve(output_.bytes.size() + datagrams.size() * (largest + 64));
    std::optional<NetError> failure;
    ERR_clear_error();
    for (const Bytes& datagram : datagrams) {
        if (datagram.size() > largest) {
            // Only one error is returned, so with several oversized datagrams the last one is
            // reported, and a later session failure replaces it.
            failure =
                NetError{NetError::Kind::posix, EMSGSIZE,
                         fmt::format("datagram of {} bytes exceeds {}", datagram.size(), largest)};
            continue;
        }
        if (datagram.empty()) continue;
        int written = SSL_write(ssl_, datagram.data(), static_cast<int>(datagram.size()));
        if (written != static_cast<int>(datagram.size())) {
            failed_ = true;
            failure = tlsErrorFromQueue(false, endOfStream_);
            break;
        }
    }
    // Also reached after a failure, so the records encrypted before it are still handed over. Two
    // records of 137 and 237 bytes give the ends 137 and 374, from which the sender cuts the
    // datagrams.
    batch.bytes.swap(output_.bytes);
    batch.ends.swap(output_.ends);
    output_.bytes.clear();
    output_.ends.clear();
    return failure;
}

bool TLSEngine::hasOutput() const {
    return !output_.bytes.empty();
}

Bytes TLSEngine::takeOutput() {
    Bytes bytes;
    bytes.swap(output_.bytes);
    // The offsets refer to the bytes just taken, so they must go with them.
    output_.ends.clear();
    return bytes;
}

// Packs whole records greedily and in order, never splitting one. Records of 100, 1000 and 400
// bytes become datagrams of 1100 and 400, because 1500 would exceed the limit of 1452. A single
// record above the limit gets a datagram to itself.
std::vector<Bytes> TLSEngine::takeDatagrams() {
    Bytes all = takeOutput();
    std::vector<Bytes> datagrams;
    // DTLS records: 13-byte header whose last two bytes are the fragment length.
    std::size_t offset = 0;
    while (offset < all.size()) {
        std::size_t recordLength = all.size() - offset;
        // Length bytes 01 2C mean a payload of 300, so the record spans 313 bytes. A tail shorter
        // than a header, or a length reaching past the end, is taken as whatever remains; the
        // offset therefore always advances within the buffer and the loop ends.
        if (recordLength >= 13) {
            recordLength =
                std::min(recordLength,
                         13 + (static_cast<std::size_t>(all[offset + 11]) << 8 | all[offset + 12]));
        }
        if (datagrams.empty() || datagrams.back().size() + recordLength > dtlsLinkMTU) {
            datagrams.emplace_back();
        }
        datagrams.back().insert(datagrams.back().end(), all.begin() + offset,
                                all.begin() + offset + recordLength);
        offset += recordLength;
    }
    return datagrams;
}

// Gives the two-byte suite number in the same form as options.cipherSuites, or 0 while no cipher
// has been chosen.
std::uint16_t TLSEngine::cipherSuite() const {
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
    return cipher == nullptr ? 0 : SSL_CIPHER_get_protocol_id(cipher);
}

std::optional<Bytes> TLSEngine::exportKeyingMaterial(std::string_view label,
                                                     std::size_t length) const {
    if (!handshakeDone_ || length == 0) return std::nullopt;
    Bytes out(length);
    std::string text(label);
    // The last two arguments mean that no context value is used. In TLS 1.2 that gives different
    // bytes from an empty context, so the peer must export without one as well, under the same
    // label.
    if (SSL_export_keying_material(ssl_, out.data(), out.size(), text.c_str(), text.size(), nullptr,
                                   0, 0) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    return out;
}

std::size_t TLSEngine::maxDatagramSize() const {
    if (!context_->datagram() || !handshakeDone_) return 0;
    // Depends on the negotiated cipher. With AES-GCM, 1452 less the 13-byte header, the 8-byte
    // explicit nonce and the 16-byte tag leaves 1415.
    return DTLS_get_data_mtu(ssl_);
}

bool TLSEngine::pastKeyExchange() const {
    if (handshakeDone_) return true;
    // The SR states are a server that has read the client's key exchange or something later; the
    // CW and CR states are a client that has sent its own and may be waiting for the server's last
    // messages.
    switch (SSL_get_state(ssl_)) {
        case TLS_ST_SR_KEY_EXCH:
        case TLS_ST_SR_CERT_VRFY:
        case TLS_ST_SR_CHANGE:
        case TLS_ST_SR_FINISHED:
        case TLS_ST_CW_KEY_EXCH:
        case TLS_ST_CW_CERT_VRFY:
        case TLS_ST_CW_CHANGE:
        case TLS_ST_CW_FINISHED:
        case TLS_ST_CR_SESSION_TICKET:
        case TLS_ST_CR_CHANGE:
        case TLS_ST_CR_FINISHED:
            return true;
        default:
            return false;
    }
}

// Answers the time remaining, not a fixed interval, so it has to be asked again after each
// advance() or handled timeout. Nothing is returned when no timer is running, or once the
// handshake is done or has failed.
std::optional<std::chrono::microseconds> TLSEngine::retransmitTimeout() const {
    if (!context_->datagram() || handshakeDone_ || failed_) return std::nullopt;
    timeval tv{};
    if (DTLSv1_get_timeout(ssl_, &tv) != 1) return std::nullopt;
    return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

std::optional<NetError> TLSEngine::handleRetransmitTimeout() {
    if (!context_->datagram() || handshakeDone_ || failed_) return std::nullopt;
    ERR_clear_error();
    // Calling before the timer is due does nothing. When it is due, the last flight is written to
    // the output again and must be taken and sent; a negative result means OpenSSL has given up or
    // could not resend.
    if (DTLSv1_handle_timeout(ssl_) < 0) {
        failed_ = true;
        return tlsErrorFromQueue(true, false);
    }
    return std::nullopt;
}

// Mostly yields the "peer" statuses, meaning that the other side complained: alert 20 becomes
// peerBadRecordMAC, whereas a bad MAC found locally is badRecordMAC. Numbers not listed end as
// fatalAlert.
int tlsStatusForAlert(int alert) {
    switch (alert) {
        case 0:
            return TLSStatus::closedGracefully;
        case 10:
            return TLSStatus::peerUnexpectedMessage;
        case 20:
            return TLSStatus::peerBadRecordMAC;
        case 21:
            return TLSStatus::peerDecryptionFailed;
        case 22:
            return TLSStatus::peerRecordOverflow;
        case 40:
            return TLSStatus::peerHandshakeFailure;
        case 47:
            return TLSStatus::peerIllegalParameter;
        case 50:
            return TLSStatus::peerDecodeError;
        case 51:
            return TLSStatus::peerDecryptError;
        case 70:
            return TLSStatus::peerProtocolVersion;
        case 71:
            return TLSStatus::peerInsufficientSecurity;
        case 80:
            return TLSStatus::peerInternalError;
        case 90:
            return TLSStatus::peerUserCancelled;
        case 100:
            return TLSStatus::peerNoRenegotiation;
        case 109:
            return TLSStatus::peerMissingExtension;
        case 115:
            return TLSStatus::unknownPSKIdentity;
        default:
            return TLSStatus::fatalAlert;
    }
}

// Reads the newest queue entry, copies its text and then empties the queue, so it must be called
// straight after the failing operation and only once for each failure.
NetError tlsErrorFromQueue(bool duringHandshake, bool endOfStreamSeen) {
    unsigned long code = ERR_peek_last_error();
    char text[256] = {0};
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    NetError error{NetError::Kind::tls, TLSStatus::protocolError, text};
    // With no entry, or one from outside the SSL library, there is no protocol reason to map.
    // Whether the stream had ended then separates a peer that left from an internal failure.
    if (code == 0 || ERR_GET_LIB(code) != ERR_LIB_SSL) {
        if (endOfStreamSeen) {
            error.code = TLSStatus::closedAbort;
            if (error.detail.empty()) error.detail = "connection closed by the peer";
        } else {
            error.code = TLSStatus::internalError;
            if (error.detail.empty()) error.detail = "TLS failure";
        }
        return error;
    }
    int reason = ERR_GET_REASON(code);
    // OpenSSL reports a received alert as 1000 plus its number: reason 1040 is alert 40 and
    // becomes peerHandshakeFailure.
    if (reason >= SSL_AD_REASON_OFFSET) {
        error.code = tlsStatusForAlert(reason - SSL_AD_REASON_OFFSET);
        return error;
    }
    switch (reason) {
        // The server's own failed lookup gets the same status as alert 115 does on the client, so
        // both ends name the cause alike.
        case SSL_R_PSK_IDENTITY_NOT_FOUND:
            error.code = TLSStatus::unknownPSKIdentity;
            break;
        case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
        case SSL_R_DECRYPTION_FAILED:
            error.code = TLSStatus::badRecordMAC;
            break;
        case SSL_R_DATA_LENGTH_TOO_LONG:
        case SSL_R_ENCRYPTED_LENGTH_TOO_LONG:
            error.code = TLSStatus::recordOverflow;
            break;
        case SSL_R_NO_SHARED_CIPHER:
        case SSL_R_NO_CIPHERS_AVAILABLE:
        case SSL_R_WRONG_CIPHER_RETURNED:
            error.code = TLSStatus::negotiationFailed;
            break;
        case SSL_R_UNEXPECTED_MESSAGE:
            error.code = TLSStatus::unexpectedMessage;
            break;
        case SSL_R_UNEXPECTED_RECORD:
            error.code = TLSStatus::unexpectedRecord;
            break;
        case SSL_R_UNEXPECTED_EOF_WHILE_READING:
            error.code = TLSStatus::closedAbort;
            break;
        case SSL_R_LENGTH_MISMATCH:
        case SSL_R_BAD_PACKET_LENGTH:
        case SSL_R_BAD_LENGTH:
            error.code = TLSStatus::decodeError;
            break;
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_VERSION_TOO_HIGH:
        case SSL_R_VERSION_TOO_LOW:
        case SSL_R_WRONG_SSL_VERSION:
            error.code = TLSStatus::protocolError;
            break;
        default:
            // A reason without a mapping of its own is told apart only by when it happened.
            error.code = duringHandshake ? TLSStatus::handshakeFailure : TLSStatus::protocolError;
    }
    return error;
}

}  // namespace duvela::platform::linuxnet
