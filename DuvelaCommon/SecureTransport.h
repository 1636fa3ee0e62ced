// The one place where the security of every connection with a phone is decided: the parameters
// of the control, video and pairing channels, key derivation and PSK identities, the channel
// binding of an established session, the proofs exchanged over it, new random keys and the
// classification of negotiated suites and TLS failures. Pure functions; no state, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "DuvelaBase/Bytes.h"
#include "Platform/Net/Connection.h"
#include "Platform/Net/NetTypes.h"

namespace duvela {

class SecureTransport {
  public:
    enum class Channel { control, video };
    enum class ChannelKind { stream, datagram };

    // The pre-shared keys a listener accepts.
    struct ListenKeys {
        std::optional<Bytes> shared;
        std::vector<Bytes> links;

        static ListenKeys forLink(Bytes linkSecret);
        bool operator==(const ListenKeys&) const = default;
    };

    // TLS_ECDHE_PSK_WITH_CHACHA20_POLY1305_SHA256, the only suite of the stream channels.
    static constexpr std::uint16_t pskCipherSuite = 0xCCAC;
    // TLS_PSK_WITH_AES_128_GCM_SHA256, the datagram channel's second choice.
    static constexpr std::uint16_t datagramSecondSuite = 0x00A8;
    static const std::set<std::uint16_t>& allowedCipherSuites();
    static constexpr std::uint16_t tls12Version = 0x0303;
    static constexpr std::size_t keyLength = 32;

    static Bytes derive(std::span<const std::uint8_t> secret, std::string_view label);
    static std::string linkIdentity(std::span<const std::uint8_t> linkSecret);
    static std::vector<platform::PreSharedKey> listenKeys(Channel channel, const ListenKeys& keys);
    static platform::TLSOptions tlsOptions(std::vector<platform::PreSharedKey> entries,
                                           ChannelKind kind);

    static platform::NetParameters tcpParameters(const std::optional<ListenKeys>& keys,
                                                 bool peerToPeer);
    static platform::NetParameters tcpParameters(const std::optional<Bytes>& sharedKey,
                                                 bool peerToPeer);
    static platform::NetParameters udpParameters(const std::optional<ListenKeys>& keys,
                                                 bool peerToPeer);
    static platform::NetParameters udpParameters(const std::optional<Bytes>& sharedKey,
                                                 bool peerToPeer);
    static platform::NetParameters pairingParameters(std::span<const std::uint8_t> token);

    static std::optional<Bytes> channelBinding(const platform::Connection& connection);
    static Bytes macProof(std::span<const std::uint8_t> linkSecret,
                          std::span<const std::uint8_t> binding);
    static bool verifyMacProof(std::span<const std::uint8_t> proof,
                               std::span<const std::uint8_t> linkSecret,
                               std::span<const std::uint8_t> binding);
    static Bytes hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
    static bool verify(std::span<const std::uint8_t> code, std::span<const std::uint8_t> key,
                       std::span<const std::uint8_t> message);
    static Bytes randomKey();

    static std::optional<std::uint16_t> negotiatedCipherSuite(
        const platform::Connection& connection);
    static std::optional<bool> usesAllowedCipherSuite(const platform::Connection& connection);

    static bool isTLSError(const platform::NetError& error);
    static bool isKeyMismatch(const platform::NetError& error);
    static bool isUnknownIdentity(const platform::NetError& error);
};

}  // namespace duvela
