// What firewalld does with a phone's packet, judged from the settings any user may read over the
// bus: the zone the packet is handed to (a zone bound to its source address first, else the one
// holding the interface it comes in on, else the default zone), the policies into the computer
// itself (ingress zone or ANY, egress HOST) before and after the zone's own rules by their
// priority, the zone's rich rules in their places (negative priority first, then refusals, then
// what the zone opens: ports, protocols, services, accepting rules, then positive priority), and
// last the zone's target. A rule whose match depends on what is not known here (the phone's exact
// address, its source port, an ipset, a rate limit) may or may not apply; the reading is certain
// only when every way the packet can go ends the same. Pure: the caller reads the settings.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace duvela::platform::firewalld {

using PortList = std::vector<std::pair<std::string, std::string>>;  // (port or range, protocol)

// The members of a zone's, a policy's or a service's settings that bear on incoming packets;
// each kind fills its own.
struct Settings {
    std::string target;
    std::vector<std::string> services;
    PortList ports;
    std::vector<std::string> protocols;
    PortList sourcePorts;
    std::vector<std::string> richRules;
    // A policy's place among the zone's rules: before them when negative, after them otherwise.
    int priority = -1;
    // A service's other services, and the addresses it is limited to, by family.
    std::vector<std::string> includes;
    std::map<std::string, std::string> destination;
};

// An active zone: what it is bound to, and its settings (nothing when they could not be read).
struct Zone {
    std::vector<std::string> interfaces;  // names, or a prefix followed by "+"
    std::vector<std::string> sources;     // addresses, MAC addresses or "ipset:NAME"
    std::optional<Settings> settings;
};

// An active policy: the zones it joins, and its settings.
struct Policy {
    std::vector<std::string> ingressZones;
    std::vector<std::string> egressZones;
    std::optional<Settings> settings;
};

// firewalld's runtime configuration as far as it was read.
struct Configuration {
    std::string defaultZone;
    std::map<std::string, Zone> zones;  // the active ones and the default one
    std::map<std::string, Policy> policies;
    // A service's settings by name; nothing when they cannot be read.
    std::function<std::optional<Settings>(const std::string&)> service;
};

// One IPv4 network of the interface phones come in on, with this computer's address on it.
struct Network {
    std::uint32_t address = 0;  // host order
    int prefix = 32;
};

// Where the phone's packets come from and arrive: the interface (not known: any interface a zone
// holds), and that interface's networks, one of which holds the phone (none when not known).
struct Arrival {
    std::optional<std::string> interface;
    std::vector<Network> networks;
};

enum class Protocol { tcp, udp };

struct Packet {
    Protocol protocol = Protocol::tcp;
    std::uint16_t port = 0;
};

enum class Verdict { accepted, refused, undetermined };

Verdict judge(const Configuration& firewall, const Arrival& arrival, Packet packet);

// The zone whose rules decide, when it is one zone and not the default one: the zone the advice
// must name for a change to land where the phone's packets are judged.
std::optional<std::string> decidingZone(const Configuration& firewall, const Arrival& arrival);

// "192.168.1.0/24", "192.168.1.7" or "192.168.1.0/255.255.255.0"; nothing for anything else.
std::optional<Network> parseIPv4Network(std::string_view text);

}  // namespace duvela::platform::firewalld
