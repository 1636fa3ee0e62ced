/*
 * Works out a connection's route from its interface type, interface name and addresses, and maps
 * routes to and from their wire names. The ordered rules sit in `find`; `fromPath` returns its
 * route as it is, `fromOwnPath` puts a wired Ethernet check before it, and `detect` weighs its
 * result against the claimed route. Everything is computed from the arguments and a constant
 * table, so nothing carries over between calls.
 */
#include "DuvelaProtocol/ConnectionRoute.h"

#include <array>
#include <charconv>
#include <utility>

namespace duvela {

namespace {

constexpr std::array<std::pair<ConnectionRoute::Value, std::string_view>, 5> routeNames{{
    {ConnectionRoute::wifi, "wifi"},
    {ConnectionRoute::tethering, "tethering"},
    {ConnectionRoute::cable, "cable"},
    {ConnectionRoute::direct, "direct"},
    {ConnectionRoute::other, "other"},
}};

// The path's finding, with whether a hotspot address decided or could have decided it: the
// phone's claim of wifi or other does not override a hotspot address the host saw itself.
struct Finding {
    ConnectionRoute route;
    bool sawHotspotAddress;
};

// The first matching check wins: a peer hotspot address, then a direct-link interface name, then a
// local hotspot address, then the interface type. An absent argument fails its check and the
// search moves on.
Finding find(std::optional<std::string_view> interfaceType,
             std::optional<std::string_view> interfaceName,
             std::optional<std::string_view> peerAddress,
             std::span<const std::string> localAddresses) {
    if (peerAddress && ConnectionRoute::isHotspotAddress(*peerAddress))
        return {ConnectionRoute::tethering, true};
    if (interfaceName && (interfaceName->starts_with("awdl") || interfaceName->starts_with("llw")))
        return {ConnectionRoute::direct, false};
    for (const auto& local : localAddresses)
        if (ConnectionRoute::isHotspotAddress(local)) return {ConnectionRoute::tethering, true};
    if (interfaceType == "wifi") return {ConnectionRoute::wifi, false};
    return {ConnectionRoute::other, false};
}

}  // namespace

std::string_view ConnectionRoute::rawValue() const {
    for (const auto& [value, name] : routeNames)
        if (value == value_) return name;
    return {};
}

std::optional<ConnectionRoute> ConnectionRoute::fromRawValue(std::string_view text) {
    for (const auto& [value, name] : routeNames)
        if (name == text) return ConnectionRoute(value);
    return std::nullopt;
}

ConnectionRoute ConnectionRoute::decodeJSON(const json::Value& value) {
    const auto text = json::Coding<std::string>::decode(value, "route");
    const auto route = fromRawValue(text);
    // The dereference below relies on `failDecoding` not returning.
    if (!route) json::failDecoding("unknown enumeration value", "route");
    return *route;
}

json::Value ConnectionRoute::encodeJSON() const {
    return json::Value(std::string(rawValue()));
}

bool ConnectionRoute::isHotspotAddress(std::string_view address) {
    constexpr std::string_view prefix = "172.20.10.";
    if (!address.starts_with(prefix)) return false;
    const std::string_view last = address.substr(prefix.size());
    // Canonical decimal text only: no sign, no leading zero, no further dot.
    if (last.empty() || last.size() > 3) return false;
    if (last.size() > 1 && last.front() == '0') return false;
    unsigned number = 0;
    // `from_chars` stops at the first character that is not a digit, so `end` must be the end of
    // the text: "5a" parses as 5 but is refused. Three digits at most keep the number from
    // overflowing.
    const auto [end, error] = std::from_chars(last.data(), last.data() + last.size(), number);
    if (error != std::errc() || end != last.data() + last.size()) return false;
    return number < 16;
}

ConnectionRoute ConnectionRoute::fromPath(std::optional<std::string_view> interfaceType,
                                          std::optional<std::string_view> interfaceName,
                                          std::optional<std::string_view> peerAddress,
                                          std::span<const std::string> localAddresses) {
    return find(interfaceType, interfaceName, peerAddress, localAddresses).route;
}

ConnectionRoute ConnectionRoute::fromOwnPath(std::optional<std::string_view> interfaceType,
                                             std::optional<std::string_view> interfaceName,
                                             std::optional<std::string_view> peerAddress,
                                             std::span<const std::string> localAddresses) {
    // Tested first, so a wired interface counts as a cable even when an address lies in the
    // hotspot subnet. `detect` does not pass through here and yields cable only when the phone
    // claims it.
    if (interfaceType == "wiredEthernet") return cable;
    return fromPath(interfaceType, interfaceName, peerAddress, localAddresses);
}

ConnectionRoute ConnectionRoute::detect(std::optional<std::string_view> claimedRoute,
                                        std::optional<std::string_view> interfaceType,
                                        std::optional<std::string_view> interfaceName,
                                        std::optional<std::string_view> peerAddress,
                                        std::span<const std::string> localAddresses) {
    const Finding finding = find(interfaceType, interfaceName, peerAddress, localAddresses);
    // A claim that names no route is treated like no claim, and the path's finding decides.
    const auto claimed = claimedRoute ? fromRawValue(*claimedRoute) : std::nullopt;
    if (!claimed) return finding.route;
    switch (*claimed) {
        case tethering:
        case cable:
        case direct:
            return *claimed;
        case wifi:
        case other:
            return finding.sawHotspotAddress ? ConnectionRoute(tethering) : *claimed;
    }
    return finding.route;
}

}  // namespace duvela
