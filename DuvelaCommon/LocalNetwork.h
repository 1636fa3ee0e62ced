// Which subnets this computer is attached to, whether a peer lies on the local network, and the
// text keys under which peers are counted, logged and grouped. Pure functions of their arguments
// and of the interface list read at the moment of the call; nothing is cached.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "DuvelaBase/Bytes.h"

namespace duvela::LocalNetwork {

struct Subnet {
    Bytes address;  // network byte order: 4 bytes for IPv4, 16 for IPv6
    Bytes mask;     // same length; a set bit belongs to the network part
    bool operator==(const Subnet&) const = default;
};

// One entry of the system's interface address list (getifaddrs).
struct InterfaceEntry {
    std::string name;
    unsigned flags = 0;
    int family = 0;  // AF_INET, AF_INET6 or another family; 0 when the entry has no address
    Bytes address;
    std::optional<Bytes> netmask;
};

// A network peer: a host name, an IPv4 or an IPv6 address (with the name of its scope interface),
// and a port; or something that is not a host with a port, known only by its description.
struct Endpoint {
    enum class Kind { name, ipv4, ipv6, other };
    Kind kind = Kind::other;
    std::string name;           // Kind::name
    Bytes address;              // 4 or 16 bytes
    std::string interfaceName;  // scope of an IPv6 address; empty when it has none
    std::uint16_t port = 0;
    std::string text;  // Kind::other: its description

    static Endpoint hostName(std::string name, std::uint16_t port);
    static Endpoint ipv4(Bytes address, std::uint16_t port);
    static Endpoint ipv6(Bytes address, std::uint16_t port, std::string interfaceName = {});
    static Endpoint other(std::string description);
    // An address literal ("192.0.2.1", "fe80::1", "fe80::1%eth0") or else a host name.
    static Endpoint fromHostText(std::string_view host, std::uint16_t port,
                                 std::string interfaceName = {});

    std::string description() const;
};

std::vector<InterfaceEntry> interfaceEntries();

// Up, running, not point-to-point entries with an address; names beginning with an excluded
// prefix are skipped.
std::vector<Subnet> subnets(const std::vector<std::string>& excludedPrefixes);
std::vector<Subnet> subnets(const std::vector<InterfaceEntry>& entries,
                            const std::vector<std::string>& excludedPrefixes);

bool isLocal(const Endpoint& endpoint, const std::vector<Subnet>& subnets);
// Loopback and link-local addresses are local; other addresses only inside one of the subnets.
// A subnet with an all-zero mask is skipped: it would make every address local.
bool isLocalAddress(std::span<const std::uint8_t> address, const std::vector<Subnet>& subnets);

std::optional<std::string> hostKey(const Endpoint& endpoint);
std::string peerKey(const Endpoint& endpoint);

// Whether a dotted IPv4 text lies in one of the IPv4 subnets (names are never looked up).
bool isInLocalSubnet(std::string_view host, const std::vector<Subnet>& subnets);
// The hosts in a local subnet first, then the others, each group in input order.
std::vector<std::string> localFirst(const std::vector<std::string>& hosts,
                                    const std::vector<Subnet>& subnets);

}  // namespace duvela::LocalNetwork
