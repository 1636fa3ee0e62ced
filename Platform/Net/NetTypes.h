// Values shared by the listeners, connections and service advertiser of the secure-socket layer:
// endpoints, errors, states and the parameters a listener or connection is made with. Plain
// values; no socket or TLS library appears here, so portable code can build parameters and read
// errors without knowing the backend.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DuvelaBase/Bytes.h"

namespace duvela::platform {

// A host-and-port endpoint. `host` is a dotted IPv4 address (also for IPv4 peers reached through a
// dual-stack socket) or an IPv6 address without brackets; `interfaceName` is the local interface
// the traffic uses where it is known ("" otherwise).
struct Endpoint {
    std::string host;
    std::uint16_t port = 0;
    std::string interfaceName;

    // "192.0.2.1:47123" or "[fe80::1%wlan0]:47123": the text used in log fields.
    std::string description() const;
    bool operator==(const Endpoint&) const = default;
};

// A failure of the network layer. `posix` carries an errno value, `tls` a status number of the
// secure layer (negative; see TLSStatus), `dns` a service-discovery error code.
struct NetError {
    enum class Kind { posix, tls, dns };
    Kind kind = Kind::posix;
    int code = 0;
    std::string detail;

    // The text of the logs: the number and the library's own words.
    std::string description() const;
    // The words a person reads: a system error through the one table of Japanese texts, the
    // secure layer's and discovery's by their numbers.
    std::string shownText() const;
    bool operator==(const NetError& other) const {
        return kind == other.kind && code == other.code;
    }
};

// Status numbers of the secure layer. The values are the ones the phone's platform reports, so
// both sides classify a failure alike; OpenSSL failures are mapped onto them.
namespace TLSStatus {
inline constexpr int protocolError = -9800;
inline constexpr int negotiationFailed = -9801;
inline constexpr int fatalAlert = -9802;
inline constexpr int closedGracefully = -9805;
inline constexpr int closedAbort = -9806;
inline constexpr int internalError = -9810;
inline constexpr int peerUnexpectedMessage = -9819;
inline constexpr int peerBadRecordMAC = -9820;
inline constexpr int peerDecryptionFailed = -9821;
inline constexpr int peerRecordOverflow = -9822;
inline constexpr int peerHandshakeFailure = -9824;
inline constexpr int peerIllegalParameter = -9830;
inline constexpr int peerDecodeError = -9833;
inline constexpr int peerDecryptError = -9834;
inline constexpr int peerProtocolVersion = -9836;
inline constexpr int peerInsufficientSecurity = -9837;
inline constexpr int peerInternalError = -9838;
inline constexpr int peerUserCancelled = -9839;
inline constexpr int peerNoRenegotiation = -9840;
inline constexpr int decryptionFailed = -9845;
inline constexpr int badRecordMAC = -9846;
inline constexpr int recordOverflow = -9847;
inline constexpr int unexpectedRecord = -9849;
inline constexpr int unexpectedMessage = -9856;
inline constexpr int handshakeFailure = -9858;
inline constexpr int decodeError = -9859;
inline constexpr int peerMissingExtension = -9861;
inline constexpr int unknownPSKIdentity = -9864;
}  // namespace TLSStatus

enum class ListenerState { setup, waiting, ready, failed, cancelled };
enum class ConnectionState { setup, waiting, preparing, ready, failed, cancelled };

// A state together with the error of the waiting and failed states.
template <typename State>
struct StateChange {
    State state;
    std::optional<NetError> error;
};
using ListenerStateChange = StateChange<ListenerState>;
using ConnectionStateChange = StateChange<ConnectionState>;

// One pre-shared key as a TLS endpoint offers or accepts it. The identity goes on the wire as the
// UTF-8 bytes of the text, without terminator.
struct PreSharedKey {
    Bytes key;
    std::string identity;
    bool operator==(const PreSharedKey&) const = default;
};

// TLS / DTLS options: nothing but keys, suites (registry numbers, in preference order) and the
// protocol version bounds (0x0303 = TLS 1.2, also standing for DTLS 1.2 on datagram channels).
struct TLSOptions {
    std::vector<PreSharedKey> preSharedKeys;
    std::vector<std::uint16_t> cipherSuites;
    std::uint16_t minimumVersion = 0x0303;
    std::uint16_t maximumVersion = 0x0303;
    bool operator==(const TLSOptions&) const = default;
};

enum class Transport { tcp, udp };
enum class ServiceClass { bestEffort, interactiveVideo };

struct NetParameters {
    Transport transport = Transport::tcp;
    bool noDelay = false;
    // Present: TLS over TCP or DTLS over UDP. Absent: plain transport.
    std::optional<TLSOptions> tls;
    // Kept for callers written against platforms with peer-to-peer links; Linux has no such link
    // class, so the flag changes nothing here.
    bool includePeerToPeer = false;
    // interactiveVideo marks the socket's traffic with DSCP AF41.
    ServiceClass serviceClass = ServiceClass::bestEffort;
    bool allowLocalEndpointReuse = false;
    bool operator==(const NetParameters&) const = default;
};

}  // namespace duvela::platform
