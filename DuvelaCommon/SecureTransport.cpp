/*
 * Turns shared secrets into the parameters of the TLS channels and judges the sessions and errors
 * that come back. A secret passes through derive() with a label of its own purpose, listenKeys()
 * joins the resulting keys to identities, tlsOptions() adds suites and version, and the TCP, UDP
 * and pairing builders wrap the result. Once a session stands, channelBinding() supplies the bytes
 * that macProof() and verifyMacProof() need, so it has to be called before them. The only things
 * kept between calls are two constants built on first use.
 */
#include "DuvelaCommon/SecureTransport.h"

#include <fmt/format.h>

#include "DuvelaCommon/SecureTransportLabels.h"
#include "Platform/Net/Crypto.h"

namespace duvela {

namespace {

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The two bytesOf() calls give iterators into the same constant characters, so they form one valid
// range. No terminating null is included.
const Bytes& macProofLabelBytes() {
    static const Bytes label(bytesOf(securelabels::macProofLabel).begin(),
                             bytesOf(securelabels::macProofLabel).end());
    return label;
}

// Used for making and for checking a proof, so both sides stay in step. A 32-byte binding and the
// 19-byte label give 51 bytes.
Bytes macProofMessage(std::span<const std::uint8_t> binding) {
    // The binding first, the label after it: the order the phone computes.
    const Bytes& label = macProofLabelBytes();
    Bytes message(binding.begin(), binding.end());
    message.insert(message.end(), label.begin(), label.end());
    return message;
}

}  // namespace

// With no shared key, listenKeys() yields exactly one entry, the link's.
SecureTransport::ListenKeys SecureTransport::ListenKeys::forLink(Bytes linkSecret) {
    return ListenKeys{std::nullopt, {std::move(linkSecret)}};
}

// The union of the suites that tlsOptions() offers. A suite added there must be added here too, or
// usesAllowedCipherSuite() answers false for sessions that negotiate it.
const std::set<std::uint16_t>& SecureTransport::allowedCipherSuites() {
    static const std::set<std::uint16_t> suites = {pskCipherSuite, datagramSecondSuite};
    return suites;
}

// The secret is the HMAC key and the label is the message, so one secret gives a different 32-byte
// key for each label.
Bytes SecureTransport::derive(std::span<const std::uint8_t> secret, std::string_view label) {
    return platform::crypto::hmacSHA256(secret, bytesOf(label));
}

// Takes the first 8 of the 32 digest bytes as 16 hex digits, giving 31 characters with the prefix.
// The zero padding keeps that length fixed: byte 0x0a becomes "0a". No channel enters here, so a
// link has one identity on both channels while its keys differ.
std::string SecureTransport::linkIdentity(std::span<const std::uint8_t> linkSecret) {
    Bytes digest = derive(linkSecret, securelabels::linkIdentityLabel);
    std::string identity(securelabels::linkIdentityPrefix);
    for (std::size_t i = 0; i < 8; ++i) identity += fmt::format("{:02x}", digest[i]);
    return identity;
}

std::vector<platform::PreSharedKey> SecureTransport::listenKeys(Channel channel,
                                                                const ListenKeys& keys) {
    bool control = channel == Channel::control;
    std::string_view sharedLabel =
        control ? securelabels::controlSharedKeyLabel : securelabels::videoSharedKeyLabel;
    std::string_view sharedIdentity =
        control ? securelabels::controlSharedIdentity : securelabels::videoSharedIdentity;
    std::string_view linkLabel =
        control ? securelabels::controlLinkKeyLabel : securelabels::videoLinkKeyLabel;

    std::vector<platform::PreSharedKey> entries;
    if (keys.shared) {
        entries.push_back({derive(*keys.shared, sharedLabel), std::string(sharedIdentity)});
    }
    std::set<std::string> seen;
    for (const Bytes& link : keys.links) {
        std::string identity = linkIdentity(link);
        // Equal secrets give equal identities, and an identity may stand for only one key: links
        // A, B, A yield two entries. The set holds its own copy, so the string can be moved into
        // the entry below.
        if (!seen.insert(identity).second) continue;
        entries.push_back({derive(link, linkLabel), std::move(identity)});
    }
    return entries;
}

platform::TLSOptions SecureTransport::tlsOptions(std::vector<platform::PreSharedKey> entries,
                                                 ChannelKind kind) {
    platform::TLSOptions options;
    options.preSharedKeys = std::move(entries);
    options.cipherSuites = kind == ChannelKind::stream
                               ? std::vector<std::uint16_t>{pskCipherSuite}
                               : std::vector<std::uint16_t>{pskCipherSuite, datagramSecondSuite};
    // Equal bounds pin the version to 1.2. Both suites belong to TLS 1.2 and do not exist in 1.3,
    // so versions and suites have to change together.
    options.minimumVersion = tls12Version;
    options.maximumVersion = tls12Version;
    return options;
}

platform::NetParameters SecureTransport::tcpParameters(const std::optional<ListenKeys>& keys,
                                                       bool peerToPeer) {
    platform::NetParameters parameters;
    parameters.transport = platform::Transport::tcp;
    parameters.noDelay = true;
    // Null keys leave the TLS options untouched; present keys set them, even when they hold no
    // entry.
    if (keys) {
        parameters.tls = tlsOptions(listenKeys(Channel::control, *keys), ChannelKind::stream);
    }
    parameters.includePeerToPeer = peerToPeer;
    return parameters;
}

// Wraps a lone shared key as ListenKeys without links. A bare std::nullopt fits both overloads and
// does not compile, so callers pass a typed optional.
platform::NetParameters SecureTransport::tcpParameters(const std::optional<Bytes>& sharedKey,
                                                       bool peerToPeer) {
    std::optional<ListenKeys> keys;
    if (sharedKey) keys = ListenKeys{*sharedKey, {}};
    return tcpParameters(keys, peerToPeer);
}

platform::NetParameters SecureTransport::udpParameters(const std::optional<ListenKeys>& keys,
                                                       bool peerToPeer) {
    platform::NetParameters parameters;
    parameters.transport = platform::Transport::udp;
    if (keys) {
        // The video labels make these keys differ from the control channel's, even for the same
        // secrets.
        parameters.tls = tlsOptions(listenKeys(Channel::video, *keys), ChannelKind::datagram);
    }
    parameters.includePeerToPeer = peerToPeer;
    parameters.serviceClass = platform::ServiceClass::interactiveVideo;
    return parameters;
}

platform::NetParameters SecureTransport::udpParameters(const std::optional<Bytes>& sharedKey,
                                                       bool peerToPeer) {
    std::optional<ListenKeys> keys;
    if (sharedKey) keys = ListenKeys{*sharedKey, {}};
    return udpParameters(keys, peerToPeer);
}

// The identity is the same for every token, so two pairing attempts differ only in the derived
// key.
platform::NetParameters SecureTransport::pairingParameters(std::span<const std::uint8_t> token) {
    platform::NetParameters parameters;
    parameters.transport = platform::Transport::tcp;
    parameters.noDelay = true;
    std::vector<platform::PreSharedKey> entries = {
        {derive(token, securelabels::pairingKeyLabel), std::string(securelabels::pairingIdentity)}};
    parameters.tls = tlsOptions(std::move(entries), ChannelKind::stream);
    return parameters;
}

std::optional<Bytes> SecureTransport::channelBinding(const platform::Connection& connection) {
    auto metadata = connection.tlsMetadata();
    if (!metadata) return std::nullopt;
    auto exported = metadata->exportKeyingMaterial(securelabels::channelBindingLabel, keyLength);
    // An empty export counts as no binding, because a proof over it would be the same in every
    // session.
    if (!exported || exported->empty()) return std::nullopt;
    return exported;
}

// The proof depends on the link secret and on this session's binding, so it does not verify in a
// session with another binding.
Bytes SecureTransport::macProof(std::span<const std::uint8_t> linkSecret,
                                std::span<const std::uint8_t> binding) {
    return hmac(linkSecret, macProofMessage(binding));
}

bool SecureTransport::verifyMacProof(std::span<const std::uint8_t> proof,
                                     std::span<const std::uint8_t> linkSecret,
                                     std::span<const std::uint8_t> binding) {
    return verify(proof, linkSecret, macProofMessage(binding));
}

Bytes SecureTransport::hmac(std::span<const std::uint8_t> key,
                            std::span<const std::uint8_t> message) {
    return platform::crypto::hmacSHA256(key, message);
}

bool SecureTransport::verify(std::span<const std::uint8_t> code, std::span<const std::uint8_t> key,
                             std::span<const std::uint8_t> message) {
    // Recomputes the code and compares in constant time; an ordinary comparison could reveal
    // through its duration how many leading bytes match.
    return platform::crypto::constantTimeEqual(code, hmac(key, message));
}

Bytes SecureTransport::randomKey() {
    return platform::crypto::randomBytes(keyLength);
}

std::optional<std::uint16_t> SecureTransport::negotiatedCipherSuite(
    const platform::Connection& connection) {
    auto metadata = connection.tlsMetadata();
    if (!metadata) return std::nullopt;
    return metadata->negotiatedCipherSuite();
}

// Null means that no suite is known, false that one is known but not allowed. Callers must test
// the contained value, not just its presence.
std::optional<bool> SecureTransport::usesAllowedCipherSuite(
    const platform::Connection& connection) {
    auto suite = negotiatedCipherSuite(connection);
    if (!suite) return std::nullopt;
    return allowedCipherSuites().contains(*suite);
}

bool SecureTransport::isTLSError(const platform::NetError& error) {
    return error.kind == platform::NetError::Kind::tls;
}

bool SecureTransport::isKeyMismatch(const platform::NetError& error) {
    // The codes are read as TLS statuses only after the kind is confirmed. Every error that
    // isUnknownIdentity() accepts is accepted here as well.
    if (!isTLSError(error)) return false;
    switch (error.code) {
        case platform::TLSStatus::unknownPSKIdentity:
        case platform::TLSStatus::badRecordMAC:
        case platform::TLSStatus::peerHandshakeFailure:
        case platform::TLSStatus::peerBadRecordMAC:
            return true;
        default:
            return false;
    }
}

bool SecureTransport::isUnknownIdentity(const platform::NetError& error) {
    return isTLSError(error) && error.code == platform::TLSStatus::unknownPSKIdentity;
}

}  // namespace duvela
