// The pairing ticket a phone scans as a QR code: the host's pairing identity and name, a
// one-time 32-byte token, the addresses and TCP port of the pairing server. The pairing flow
// fills one and shows `url`; the readers serve the phone side and the tests. Pure values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DuvelaBase/Bytes.h"

namespace duvela {

struct PairingTicket {
    std::string macID;
    std::string name;
    Bytes token;
    std::vector<std::string> hosts;
    std::uint16_t port = 0;
    // Further public IPv4 addresses found in a read URL; never written.
    std::vector<std::string> otherHosts;

    PairingTicket() = default;
    PairingTicket(std::string macID, std::string name, Bytes token, std::vector<std::string> hosts,
                  std::uint16_t port);

    // The version-2 URL. Values are written as they are; readers do the checking.
    std::string url() const;
    // Nothing when the URL is refused; no reason is given.
    static std::optional<PairingTicket> parse(std::string_view url);

    // Private or link-local IPv4, or link-local or unique-local IPv6 (an "%zone" is ignored).
    static bool isPrivateAddress(std::string_view text);

    friend bool operator==(const PairingTicket&, const PairingTicket&) = default;
};

}  // namespace duvela
