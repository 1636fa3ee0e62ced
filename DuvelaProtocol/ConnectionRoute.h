// How the phone and the host are connected: over Wi-Fi, the phone's personal hotspot, a cable,
// a direct Wi-Fi link, or something else. The stream server derives it for each accepted phone
// from the network path and the phone's own claim; the interface shows it. A plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "DuvelaProtocol/JSONCoding.h"

namespace duvela {

class ConnectionRoute {
  public:
    // Unscoped inside the class so that cases read `ConnectionRoute::wifi` and switch directly.
    enum Value : std::uint8_t { wifi, tethering, cable, direct, other };

    constexpr ConnectionRoute(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    std::string_view rawValue() const;
    // Only the exact wire text (case included) names a route.
    static std::optional<ConnectionRoute> fromRawValue(std::string_view text);

    static ConnectionRoute decodeJSON(const json::Value& value);
    json::Value encodeJSON() const;

    // The phone's personal-hotspot subnet: 172.20.10.0 to 172.20.10.15, in canonical text.
    static bool isHotspotAddress(std::string_view address);

    // The host's own finding from the connection's path, weighed with the route the phone
    // claimed in its hello.
    static ConnectionRoute detect(std::optional<std::string_view> claimedRoute,
                                  std::optional<std::string_view> interfaceType,
                                  std::optional<std::string_view> interfaceName,
                                  std::optional<std::string_view> peerAddress,
                                  std::span<const std::string> localAddresses);
    static ConnectionRoute fromPath(std::optional<std::string_view> interfaceType,
                                    std::optional<std::string_view> interfaceName,
                                    std::optional<std::string_view> peerAddress,
                                    std::span<const std::string> localAddresses);
    // As `fromPath`, with a wired Ethernet interface of this machine recognised as a cable.
    static ConnectionRoute fromOwnPath(std::optional<std::string_view> interfaceType,
                                       std::optional<std::string_view> interfaceName,
                                       std::optional<std::string_view> peerAddress,
                                       std::span<const std::string> localAddresses);

  private:
    Value value_;
};

}  // namespace duvela
