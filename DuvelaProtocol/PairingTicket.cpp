/*
 * Reads and writes the one-time ticket URL and decides which addresses count as private. The URL
 * work goes through the shared field functions with version "2" and key item "t". Those functions
 * call back into isPrivateAddress to sort the address list, and it in turn uses their IPv4 reader.
 */
#include "DuvelaProtocol/PairingTicket.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "DuvelaProtocol/PairingURL.h"

namespace duvela {

PairingTicket::PairingTicket(std::string macID_, std::string name_, Bytes token_,
                             std::vector<std::string> hosts_, std::uint16_t port_)
    : macID(std::move(macID_)),
      name(std::move(name_)),
      token(std::move(token_)),
      hosts(std::move(hosts_)),
      port(port_) {}

std::string PairingTicket::url() const {
    return pairing_url::writeFields("2", "t", macID, name, token, hosts, port);
}

std::optional<PairingTicket> PairingTicket::parse(std::string_view url) {
    auto fields = pairing_url::readFields(url, "2", "t");
    if (!fields) return std::nullopt;
    PairingTicket ticket(std::move(fields->macID), std::move(fields->name), std::move(fields->key),
                         std::move(fields->hosts), fields->port);
    ticket.otherHosts = std::move(fields->otherHosts);
    return ticket;
}

bool PairingTicket::isPrivateAddress(std::string_view text) {
    if (std::count(text.begin(), text.end(), '.') == 3) {
        const auto n = pairing_url::readIPv4(text);
        if (!n) return false;
        const auto [a, b, c, d] = *n;
        (void)c;
        (void)d;
        return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
               (a == 169 && b == 254);
    }
    const std::string_view address = text.substr(0, text.find('%'));
    if (address.find(':') == std::string_view::npos) return false;
    for (char ch : address)
        if (ch != ':' && !std::isxdigit(static_cast<unsigned char>(ch))) return false;
    const std::string_view group = address.substr(0, address.find(':'));
    // An address starting with "::", such as "::1", has no first group and is not private.
    if (group.empty()) return false;
    unsigned value = 0;
    for (char ch : group) {
        const unsigned digit = std::isdigit(static_cast<unsigned char>(ch))
                                   ? static_cast<unsigned>(ch - '0')
                                   : static_cast<unsigned>((ch | 0x20) - 'a' + 10);
        value = value * 16 + digit;
        if (value > 0xFFFF) return false;
    }
    // Masks test the prefixes fe80::/10 and fc00::/7: for "fd12::1", 0xFD12 & 0xFE00 is 0xFC00, so
    // it matches.
    return (value & 0xFFC0) == 0xFE80 || (value & 0xFE00) == 0xFC00;
}

}  // namespace duvela
