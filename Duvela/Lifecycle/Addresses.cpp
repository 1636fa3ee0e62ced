// The address list the panel and the pairing ticket offer, and the network path that keeps it
// current.
#include <algorithm>
#include <filesystem>

#include "Duvela/Lifecycle/LocalAddresses.h"
#include "Duvela/Model/MacAppModel.h"
#include "DuvelaProtocol/ConnectionRoute.h"

namespace duvela {

namespace LocalAddresses {

// The name is joined into a path under /sys/class/net, so an empty name, "." or "..", or one with
// a slash is turned away first: it would point at something other than one interface's folder.
// Linux puts a "device" entry there for an interface backed by hardware, while a purely virtual
// one such as a bridge has none. For "eth0" the test is whether /sys/class/net/eth0/device exists.
bool isPhysical(const std::string& interfaceName) {
    if (interfaceName.empty() || interfaceName.find('/') != std::string::npos ||
        interfaceName == "." || interfaceName == "..")
        return false;
    // With an error code passed in, a failed lookup does not throw; it reads as false, the same as
    // an interface without a device.
    std::error_code error;
    return std::filesystem::exists(
        std::filesystem::path("/sys/class/net") / interfaceName / "device", error);
}

// Copies interface and host in the order of the path. Port and kind stay at their defaults here;
// classifyAddresses fills both in.
std::vector<LocalAddress> of(const platform::NetworkPath& path) {
    std::vector<LocalAddress> list;
    for (const auto& address : path.addresses) {
        LocalAddress local;
        local.interface = address.interface;
        local.host = address.host;
        list.push_back(std::move(local));
    }
    return list;
}

}  // namespace LocalAddresses

namespace {

// A lower rank is offered earlier. classifyAddresses uses one rank past the last of these, 4, for
// addresses that belong to no device.
int kindRank(LocalAddress::Kind kind) {
    switch (kind) {
        case LocalAddress::Kind::wifi:
            return 0;
        case LocalAddress::Kind::wired:
            return 1;
        case LocalAddress::Kind::tethering:
            return 2;
        case LocalAddress::Kind::other:
            return 3;
    }
    return 3;
}

bool isLinkLocal(const LocalAddress& address) {
    return address.host.starts_with("169.254.");
}

}  // namespace

// Works in two passes, since the rank used for sorting reads the kind that the first pass assigns.
// No address is dropped, so the result is empty exactly when the input is. Example: Wi-Fi ranks 0,
// wired 1, tethering 2, a hardware adapter of kind other 3, and a bridge without hardware 4.
std::vector<LocalAddress> MacAppModel::classifyAddresses(
    std::vector<LocalAddress> addresses, std::uint16_t port,
    const std::map<std::string, LocalAddress::Kind>& kinds,
    const std::function<bool(const std::string&)>& physical) {
    // Tunnels and bridges (a VPN, containers, virtual machines) are offered after every address
    // of a device of this machine: a phone rarely reaches them, but one on that network can.
    const auto rank = [&physical](const LocalAddress& address) {
        // A known kind settles the matter without asking `physical`. When the function is empty,
        // every address of kind other counts as having no device and ranks 4.
        const bool device =
            address.kind != LocalAddress::Kind::other || (physical && physical(address.interface));
        return device ? kindRank(address.kind) : kindRank(LocalAddress::Kind::other) + 1;
    };
    for (auto& address : addresses) {
        address.port = port;
        // The hotspot test comes before the interface's reported kind, so a hotspot address on an
        // interface listed as wifi becomes tethering and ranks 2, not 0.
        if (ConnectionRoute::isHotspotAddress(address.host)) {
            address.kind = LocalAddress::Kind::tethering;
        } else if (const auto kind = kinds.find(address.interface); kind != kinds.end()) {
            address.kind = kind->second;
        } else {
            address.kind = LocalAddress::Kind::other;
        }
    }
    // The rank is worked out anew for each comparison, so `physical` can run several times per
    // interface and must answer the same throughout the sort. Addresses of equal rank on one
    // interface keep their incoming order.
    std::stable_sort(addresses.begin(), addresses.end(),
                     [&rank](const LocalAddress& a, const LocalAddress& b) {
                         const int ra = rank(a);
                         const int rb = rank(b);
                         if (ra != rb) return ra < rb;
                         // Names compare as text, so "eth10" comes before "eth2".
                         return a.interface < b.interface;
                     });
    return addresses;
}

// Rebuilds the whole list from the current addresses, the current port and interfaceKinds_. Call
// it after any of these moves: pathDidUpdate does so for the network, handleEngineChange for the
// port.
void MacAppModel::refreshAddresses() {
    if (isDemo()) return;
    // Until the engine has reported a TCP port, the list carries the configured accept port.
    const std::uint16_t port = state_.tcpPort.value_or(services_.acceptPort);
    const auto current =
        services_.localAddresses ? services_.localAddresses() : std::vector<LocalAddress>{};
    std::vector<LocalAddress> routable;
    std::vector<LocalAddress> linkLocal;
    for (const auto& address : current)
        (isLinkLocal(address) ? linkLocal : routable).push_back(address);
    auto list =
        classifyAddresses(std::move(routable), port, interfaceKinds_, &LocalAddresses::isPhysical);
    // With nothing else to offer, a link-local address may still reach a phone on the same link.
    if (list.empty())
        list = classifyAddresses(std::move(linkLocal), port, interfaceKinds_,
                                 &LocalAddresses::isPhysical);
    set(&ModelState::addresses, std::move(list));
}

// Repeated calls are harmless once a monitor exists. If the factory returns null, pathMonitor_
// stays empty and a later call tries again.
void MacAppModel::startPathMonitor() {
    if (pathMonitor_ || isDemo() || !services_.makePathMonitor) return;
    pathMonitor_ = services_.makePathMonitor();
    if (!pathMonitor_) return;
    // The model owns the monitor and the monitor keeps this callback, so a strong pointer here
    // would form a cycle that keeps both alive.
    std::weak_ptr<MacAppModel> weak = weak_from_this();
    // The monitor reads on its own thread and hands each path to the main queue.
    pathMonitor_->start([weak](const platform::NetworkPath& path) {
        std::map<std::string, LocalAddress::Kind> kinds;
        for (const auto& interface : path.interfaces) {
            switch (interface.kind) {
                case platform::NetworkInterface::Kind::wifi:
                    kinds[interface.name] = LocalAddress::Kind::wifi;
                    break;
                case platform::NetworkInterface::Kind::wired:
                    kinds[interface.name] = LocalAddress::Kind::wired;
                    break;
                case platform::NetworkInterface::Kind::other:
                    kinds[interface.name] = LocalAddress::Kind::other;
                    break;
            }
        }
        if (auto model = weak.lock()) model->pathDidUpdate(std::move(kinds), pathSummary(path));
    });
}

// Flattens the path to text so that pathDidUpdate can compare it with the previous one and log it
// as it is. The addresses themselves are not included, so a changed host alone yields an equal
// summary.
std::map<std::string, std::string> MacAppModel::pathSummary(const platform::NetworkPath& path) {
    using Kind = platform::NetworkInterface::Kind;
    const auto count = [&](Kind kind) {
        return std::to_string(std::count_if(path.interfaces.begin(), path.interfaces.end(),
                                            [&](const auto& i) { return i.kind == kind; }));
    };
    // The path uses an interface when one of its addresses is on it.
    const auto uses = [&](Kind kind) {
        for (const auto& interface : path.interfaces) {
            if (interface.kind != kind) continue;
            for (const auto& address : path.addresses)
                if (address.interface == interface.name) return std::string("true");
        }
        return std::string("false");
    };
    return {
        {"status", path.satisfied() ? "satisfied" : "unsatisfied"},
        {"uses_wifi", uses(Kind::wifi)},
        {"uses_wired", uses(Kind::wired)},
        {"wifi", count(Kind::wifi)},
        {"wired", count(Kind::wired)},
        {"other", count(Kind::other)},
        {"gateways", std::to_string(path.gateways)},
    };
}

void MacAppModel::pathDidUpdate(std::map<std::string, LocalAddress::Kind> kinds,
                                std::map<std::string, std::string> summary) {
    // The kinds must be stored before refreshAddresses, which classifies by them. The refresh
    // itself runs even when they are equal, because addresses can change on unchanged interfaces.
    if (kinds != interfaceKinds_) {
        interfaceKinds_ = std::move(kinds);
        changed();
    }
    refreshAddresses();
    recheckFirewallIfTargetMoved();
    // An equal summary suppresses only the log line; the address and firewall work above has
    // already run.
    if (summary == lastPathSummary_) return;
    lastPathSummary_ = summary;
    LogFields fields;
    for (const auto& [key, value] : summary) fields[key] = value;
    log("path_changed", std::move(fields));
}

}  // namespace duvela
