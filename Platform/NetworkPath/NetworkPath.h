// What the computer's network looks like now: the usable interfaces with their kind, their IPv4
// addresses in the order the application offers them to a phone, and the number of default
// routes. A plain value; `NetworkPathMonitor` delivers a new one whenever it changes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace duvela::platform {

struct NetworkInterface {
    enum class Kind { wifi, wired, other };
    std::string name;
    Kind kind = Kind::other;
    bool physical = false;  // backed by a device (not a bridge, tunnel, veth or dummy)
    friend bool operator==(const NetworkInterface&, const NetworkInterface&) = default;
};

struct InterfaceAddress {
    std::string interface;
    std::string host;  // dotted IPv4 text
    friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

struct NetworkPath {
    // Up and running, loopback left out; in name order.
    std::vector<NetworkInterface> interfaces;
    // IPv4 addresses of those interfaces: physical interfaces first, then other ones, virtual
    // bridges (docker0, virbr0, br-*) last, each group by interface name; one interface's
    // addresses keep the system's order.
    std::vector<InterfaceAddress> addresses;
    int gateways = 0;  // default routes, IPv4 and IPv6

    // An interface is usable: some address to reach or be reached at.
    bool satisfied() const { return !addresses.empty() || gateways > 0; }
    friend bool operator==(const NetworkPath&, const NetworkPath&) = default;
};

// Container and virtual-machine bridges, which only the computer itself reaches.
bool isVirtualBridge(std::string_view interfaceName);

// Sorts `addresses` into the offer order above; an address of an interface not in `interfaces`
// counts as virtual.
void orderAddresses(std::vector<InterfaceAddress>& addresses,
                    const std::vector<NetworkInterface>& interfaces);

class NetworkPathMonitor {
  public:
    using Handler = std::function<void(const NetworkPath&)>;
    virtual ~NetworkPathMonitor() = default;
    // The current path, then every different path, arrive as tasks on the owner's main queue
    // until the monitor is destroyed. Called once.
    virtual void start(Handler onPath) = 0;
};

}  // namespace duvela::platform
