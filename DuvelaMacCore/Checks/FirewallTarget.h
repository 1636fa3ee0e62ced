// What the firewall check asks about: the ports phones must reach, TCP for the control listener and
// UDP for the video listener (a fallback may have moved either from the fixed port), and the
// network interface holding the address phones are offered, whose firewall zone they meet. The
// model makes one from its listener and addresses; a new one calls for a new reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace duvela {

struct FirewallTarget {
    std::uint16_t tcpPort = 0;
    std::uint16_t udpPort = 0;
    std::optional<std::string> interface;
    friend bool operator==(const FirewallTarget&, const FirewallTarget&) = default;
};

}  // namespace duvela
