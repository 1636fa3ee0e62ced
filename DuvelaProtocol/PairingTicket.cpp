#include "DuvelaProtocol/PairingTicket.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "DuvelaProtocol/DisplayText.h"
#include "DuvelaProtocol/PairingURL.h"

namespace duvela {

namespace {

std::string joined(const std::vector<std::string>& hosts) {
    std::string out;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (i > 0) out.push_back(',');
        out += hosts[i];
    }
    return out;
}

const std::string* find(const pairing_url::Items& items, std::string_view name) {
    const auto it = items.find(name);
    return it == items.end() ? nullptr : &it->second;
}

}  // namespace

PairingTicket::PairingTicket(std::string macID_, std::string name_, Bytes token_,
                             std::vector<std::string> hosts_, std::uint16_t port_)
    : macID(std::move(macID_)),
      name(std::move(name_)),
      token(std::move(token_)),
      hosts(std::move(hosts_)),
      port(port_) {}

std::string PairingTicket::url() const {
    const std::array<std::pair<std::string_view, std::string>, 6> items{{
        {"v", "2"},
        {"id", macID},
        {"n", name},
        {"t", pairing_url::keyText(token)},
        {"a", joined(hosts)},
        {"p", std::to_string(port)},
    }};
    return pairing_url::write(items);
}

std::optional<PairingTicket> PairingTicket::parse(std::string_view url) {
    const auto items = pairing_url::read(url);
    if (!items) return std::nullopt;
    const std::string* version = find(*items, "v");
    if (version == nullptr || *version != "2") return std::nullopt;
    const std::string* id = find(*items, "id");
    if (id == nullptr || !pairing_url::isUUID(*id)) return std::nullopt;
    const std::string* tokenText = find(*items, "t");
    if (tokenText == nullptr) return std::nullopt;
    auto token = pairing_url::readKey(*tokenText);
    if (!token) return std::nullopt;
    const std::string* portText = find(*items, "p");
    if (portText == nullptr) return std::nullopt;
    const auto port = pairing_url::readPort(*portText);
    if (!port) return std::nullopt;
    const std::string* list = find(*items, "a");
    auto hosts = pairing_url::privateHosts(list ? *list : std::string_view());
    if (!hosts) return std::nullopt;
    const std::string* nameText = find(*items, "n");

    PairingTicket ticket(
        pairing_url::upper(*id),
        DisplayText::clean(nameText ? *nameText : pairing_url::defaultName,
                           pairing_url::maxNameCharacters, pairing_url::defaultName),
        std::move(*token), std::move(*hosts), *port);
    ticket.otherHosts = pairing_url::otherHosts(list ? *list : std::string_view());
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
    if (group.empty()) return false;
    unsigned value = 0;
    for (char ch : group) {
        const unsigned digit = std::isdigit(static_cast<unsigned char>(ch))
                                   ? static_cast<unsigned>(ch - '0')
                                   : static_cast<unsigned>((ch | 0x20) - 'a' + 10);
        value = value * 16 + digit;
        if (value > 0xFFFF) return false;
    }
    return (value & 0xFFC0) == 0xFE80 || (value & 0xFE00) == 0xFC00;
}

}  // namespace duvela
