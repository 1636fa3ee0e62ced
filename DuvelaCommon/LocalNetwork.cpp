/*
 * Reads the system's interface list, reduces it to address and mask pairs, and uses those to
 * decide whether a peer is local. interfaceEntries() copies the list, subnets() filters it, and
 * the locality checks compare addresses with the result byte by byte under the mask. An Endpoint
 * built by one of the factories can also be turned into text by hostKey() or peerKey(). Nothing is
 * kept between calls, so a caller sees changed interfaces only after asking for the subnets again.
 * isLocal() and both keys treat an IPv4-mapped IPv6 address as the IPv4 address it holds.
 */
#include "DuvelaCommon/LocalNetwork.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace duvela::LocalNetwork {

namespace {

// Matches ::ffff:a.b.c.d, ten zero bytes and then two 0xFF bytes, which leaves the IPv4 address in
// bytes 12 to 15. The length test comes first because the indexing below needs 16 bytes.
bool isMapped(std::span<const std::uint8_t> b) {
    if (b.size() != 16) return false;
    for (int i = 0; i < 10; ++i)
        if (b[static_cast<std::size_t>(i)] != 0) return false;
    return b[10] == 0xFF && b[11] == 0xFF;
}

// fe80::/10 fixes only the top two bits of the second byte, hence the range 0x80 to 0xBF.
bool isLinkLocal6(std::span<const std::uint8_t> b) {
    return b.size() == 16 && b[0] == 0xFE && b[1] >= 0x80 && b[1] <= 0xBF;
}

bool allZero(const Bytes& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

bool contains(const Subnet& subnet, std::span<const std::uint8_t> b) {
    for (std::size_t i = 0; i < b.size(); ++i)
        if (((b[i] ^ subnet.address[i]) & subnet.mask[i]) != 0) return false;
    return true;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

std::string dotted(std::span<const std::uint8_t> b) {
    return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

// Both socket types hold the address in network byte order, so the bytes can be copied as they
// stand. Another family gives an empty result, which subnets() later drops.
Bytes socketAddressBytes(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        const auto* p = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
        return Bytes(p, p + 4);
    }
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        const auto* p = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
        return Bytes(p, p + 16);
    }
    return {};
}

// A decimal part of a dotted address: digits with an optional sign, 0 to 255.
bool parseOctet(std::string_view part, std::uint8_t& value) {
    bool negative = false;
    if (!part.empty() && (part[0] == '+' || part[0] == '-')) {
        negative = part[0] == '-';
        part.remove_prefix(1);
    }
    // Refuses an empty part, as in "1..2", and a sign with no digits after it.
    if (part.empty()) return false;
    int number = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + (c - '0');
        // Testing after each digit keeps the number at 2559 or less, so a long run of digits
        // cannot overflow it. Leading zeros pass: "007" is 7.
        if (number > 255) return false;
    }
    // "-0" is accepted as 0, but "-1" is refused.
    if (negative && number != 0) return false;
    value = static_cast<std::uint8_t>(number);
    return true;
}

std::optional<Bytes> parseDottedIPv4(std::string_view text) {
    Bytes bytes;
    std::size_t start = 0;
    for (;;) {
        const auto dot = text.find('.', start);
        // Without another dot the length passed is npos, which takes the rest of the text.
        const auto part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        std::uint8_t value = 0;
        // The size test refuses a fifth part before it is parsed or stored.
        if (bytes.size() == 4 || !parseOctet(part, value)) return std::nullopt;
        bytes.push_back(value);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // Fewer than four parts, such as "10.1", are refused too; the short forms of an address are
    // not expanded.
    if (bytes.size() != 4) return std::nullopt;
    return bytes;
}

}  // namespace

Endpoint Endpoint::hostName(std::string name, std::uint16_t port) {
    Endpoint e;
    e.kind = Kind::name;
    e.name = std::move(name);
    e.port = port;
    return e;
}

// The address length is not checked here; the caller must pass 4 bytes.
Endpoint Endpoint::ipv4(Bytes address, std::uint16_t port) {
    Endpoint e;
    e.kind = Kind::ipv4;
    e.address = std::move(address);
    e.port = port;
    return e;
}

Endpoint Endpoint::ipv6(Bytes address, std::uint16_t port, std::string interfaceName) {
    Endpoint e;
    e.kind = Kind::ipv6;
    e.address = std::move(address);
    e.port = port;
    e.interfaceName = std::move(interfaceName);
    return e;
}

Endpoint Endpoint::other(std::string description) {
    Endpoint e;
    e.text = std::move(description);
    return e;
}

// Tries IPv4, then IPv6, and takes what is left as a name, without any lookup. "fe80::1%eth0"
// becomes the address fe80::1 with interface eth0.
Endpoint Endpoint::fromHostText(std::string_view host, std::uint16_t port,
                                std::string interfaceName) {
    std::string text(host);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(&v4);
        return ipv4(Bytes(p, p + 4), port);
    }
    // inet_pton does not accept a scope suffix, so it is cut off first. An interface name given by
    // the caller wins over the one in the text.
    if (const auto percent = text.find('%'); percent != std::string::npos) {
        if (interfaceName.empty()) interfaceName = text.substr(percent + 1);
        text.resize(percent);
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(&v6);
        return ipv6(Bytes(p, p + 16), port, std::move(interfaceName));
    }
    // Uses the original host, because text may have lost everything from its '%' on.
    return hostName(std::string(host), port);
}

std::string Endpoint::description() const {
    switch (kind) {
        case Kind::name:
            return fmt::format("{}:{}", name, port);
        case Kind::ipv4:
            return fmt::format("{}:{}", dotted(address), port);
        case Kind::ipv6: {
            char buffer[INET6_ADDRSTRLEN] = {};
            inet_ntop(AF_INET6, address.data(), buffer, sizeof buffer);
            // The brackets keep the colons of the address apart from the one before the port.
            return interfaceName.empty() ? fmt::format("[{}]:{}", buffer, port)
                                         : fmt::format("[{}%{}]:{}", buffer, interfaceName, port);
        }
        case Kind::other:
            return text;
    }
    return text;
}

// An interface with several addresses yields several entries under the same name. If the list
// cannot be read the result is empty, which later leaves only loopback and link-local addresses
// local.
std::vector<InterfaceEntry> interfaceEntries() {
    std::vector<InterfaceEntry> entries;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0 || !list) return entries;
    for (const ifaddrs* item = list; item; item = item->ifa_next) {
        InterfaceEntry entry;
        entry.name = item->ifa_name ? item->ifa_name : "";
        entry.flags = item->ifa_flags;
        // An interface may have no address; its entry keeps family 0 and is skipped by subnets().
        if (item->ifa_addr) {
            entry.family = item->ifa_addr->sa_family;
            entry.address = socketAddressBytes(item->ifa_addr);
            if (item->ifa_netmask && (entry.family == AF_INET || entry.family == AF_INET6)) {
                // The kernel leaves the netmask's family unset on some entries; read it as the
                // address's family.
                sockaddr_storage mask{};
                const std::size_t size =
                    entry.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
                // The netmask is copied so that its family can be set without writing into the
                // system's list.
                std::memcpy(&mask, item->ifa_netmask, size);
                mask.ss_family = static_cast<sa_family_t>(entry.family);
                entry.netmask = socketAddressBytes(reinterpret_cast<const sockaddr*>(&mask));
            }
        }
        entries.push_back(std::move(entry));
    }
    freeifaddrs(list);
    return entries;
}

std::vector<Subnet> subnets(const std::vector<std::string>& excludedPrefixes) {
    return subnets(interfaceEntries(), excludedPrefixes);
}

std::vector<Subnet> subnets(const std::vector<InterfaceEntry>& entries,
                            const std::vector<std::string>& excludedPrefixes) {
    std::vector<Subnet> result;
    for (const auto& entry : entries) {
        // One comparison tests three flags: up and running must be set, and point-to-point must be
        // clear.
        if ((entry.flags & (IFF_UP | IFF_RUNNING | IFF_POINTOPOINT)) != (IFF_UP | IFF_RUNNING))
            continue;
        if (entry.family == 0) continue;
        if (std::any_of(excludedPrefixes.begin(), excludedPrefixes.end(),
                        [&](const std::string& prefix) { return entry.name.starts_with(prefix); }))
            continue;
        if (entry.family == AF_INET6 && entry.address.size() == 16) {
            // An IPv6 entry without a usable netmask is taken as a /64: eight 0xFF bytes, then
            // eight zeros. An IPv4 entry without one is dropped instead.
            Bytes mask = entry.netmask && entry.netmask->size() == 16 ? *entry.netmask : Bytes{};
            if (mask.empty()) {
                mask.assign(8, 0xFF);
                mask.resize(16, 0x00);
            }
            result.push_back({entry.address, std::move(mask)});
        } else if (entry.family == AF_INET && entry.address.size() == 4 && entry.netmask &&
                   entry.netmask->size() == 4) {
            result.push_back({entry.address, *entry.netmask});
        }
    }
    return result;
}

bool isLocalAddress(std::span<const std::uint8_t> b, const std::vector<Subnet>& subnets) {
    if (b.size() == 16) {
        static constexpr std::uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                      0, 0, 0, 0, 0, 0, 0, 1};
        // std::equal reads 16 bytes of loopback, which the length test above guarantees to match
        // b.
        if (isLinkLocal6(b) || std::equal(b.begin(), b.end(), loopback)) return true;
    } else if (b.size() == 4) {
        if (b[0] == 127 || (b[0] == 169 && b[1] == 254)) return true;
    } else {
        return false;
    }
    for (const auto& subnet : subnets) {
        // Skips subnets of the other address family, and keeps contains() within the subnet's
        // bytes.
        if (subnet.address.size() != b.size() || subnet.mask.size() != b.size()) continue;
        if (allZero(subnet.mask)) continue;
        if (contains(subnet, b)) return true;
    }
    return false;
}

bool isLocal(const Endpoint& endpoint, const std::vector<Subnet>& subnets) {
    switch (endpoint.kind) {
        case Endpoint::Kind::name:
            // Only this exact spelling is local. Other names are not resolved, so a name that
            // points to a local address still counts as remote.
            return endpoint.name == "localhost";
        case Endpoint::Kind::ipv4:
            return isLocalAddress(endpoint.address, subnets);
        case Endpoint::Kind::ipv6: {
            std::span<const std::uint8_t> bytes = endpoint.address;
            return isMapped(bytes) ? isLocalAddress(bytes.subspan(12), subnets)
                                   : isLocalAddress(bytes, subnets);
        }
        case Endpoint::Kind::other:
            return false;
    }
    return false;
}

// Leaves out the port and the interface, so connections from one address share a key whatever
// their port. A mapped address gets the same dotted key as its plain IPv4 form.
std::optional<std::string> hostKey(const Endpoint& endpoint) {
    switch (endpoint.kind) {
        case Endpoint::Kind::name:
            return endpoint.name;
        case Endpoint::Kind::ipv4:
            if (endpoint.address.size() != 4) return std::nullopt;
            return dotted(endpoint.address);
        case Endpoint::Kind::ipv6: {
            if (endpoint.address.size() != 16) return std::nullopt;
            std::span<const std::uint8_t> bytes = endpoint.address;
            return isMapped(bytes) ? dotted(bytes.subspan(12)) : hex(bytes);
        }
        case Endpoint::Kind::other:
            return std::nullopt;
    }
    return std::nullopt;
}

std::string peerKey(const Endpoint& endpoint) {
    if (endpoint.kind == Endpoint::Kind::ipv6 && endpoint.address.size() == 16) {
        std::span<const std::uint8_t> bytes = endpoint.address;
        // The same link-local address can exist on different links, so the key needs the interface
        // as well as the whole address.
        if (isLinkLocal6(bytes)) return "v6ll:" + hex(bytes) + "%" + endpoint.interfaceName;
        // Hosts in one /64 share a key, so a peer that changes the lower half of its address keeps
        // it: 2001:db8:0:1::5 gives "v6/64:20010db800000001".
        if (!isMapped(bytes)) return "v6/64:" + hex(bytes.first(8));
    }
    if (auto key = hostKey(endpoint)) return *key;
    return endpoint.description();
}

// Has no special case for loopback or link-local addresses, unlike isLocalAddress(): they count
// only when a given subnet covers them.
bool isInLocalSubnet(std::string_view host, const std::vector<Subnet>& subnets) {
    const auto bytes = parseDottedIPv4(host);
    if (!bytes) return false;
    for (const auto& subnet : subnets) {
        if (subnet.address.size() != 4 || subnet.mask.size() != 4 || allZero(subnet.mask)) continue;
        if (contains(subnet, *bytes)) return true;
    }
    return false;
}

std::vector<std::string> localFirst(const std::vector<std::string>& hosts,
                                    const std::vector<Subnet>& subnets) {
    std::vector<std::string> local;
    std::vector<std::string> others;
    for (const auto& host : hosts)
        (isInLocalSubnet(host, subnets) ? local : others).push_back(host);
    // Both groups were filled in input order and duplicates stay, so the result has as many
    // entries as the input.
    local.insert(local.end(), others.begin(), others.end());
    return local;
}

}  // namespace duvela::LocalNetwork
