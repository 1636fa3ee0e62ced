// Whether a phone's connection runs over the Mac's own Wi-Fi on the 2.4 GHz band, which leaves too
// little bandwidth for the video, and whether that verdict rests on certain knowledge. The engine
// asks every ten seconds while a phone is connected, the application model for its connection
// checks; both on the main thread. The Wi-Fi facts come from the system facts service.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "DuvelaProtocol/ConnectionRoute.h"
#include "DuvelaProtocol/JSONCoding.h"
#include "Platform/System/WiFiReader.h"

namespace duvela {

enum class WiFiBand { ghz2, ghz5, ghz6 };

// The Mac's current Wi-Fi interface, when it is on a channel of a known band.
struct MacWiFi {
    std::string interface;
    WiFiBand band = WiFiBand::ghz5;

    static std::optional<MacWiFi> current(const platform::WiFiReader& reader);

    bool operator==(const MacWiFi&) const = default;
};

namespace WiFiBandCheck {

std::optional<MacWiFi> currentWiFi(const platform::WiFiReader& reader);
// Absent when the Mac has no Wi-Fi interface; otherwise whether its radio is on.
std::optional<bool> powerState(const platform::WiFiReader& reader);
bool sameInterface(std::optional<std::string_view> macInterface,
                   std::optional<std::string_view> peerInterface);

// `peerInterface` is the name of this machine's interface that carries the phone's control
// connection; `route` is the route derived for that connection.
bool isSlow(const std::optional<MacWiFi>& wifi, std::optional<std::string_view> peerInterface,
            ConnectionRoute route);
// True when a slow verdict rests on the route alone, not on the interface itself.
bool isUncertain(const std::optional<MacWiFi>& wifi, std::optional<std::string_view> peerInterface,
                 ConnectionRoute route);

}  // namespace WiFiBandCheck

}  // namespace duvela

template <>
struct duvela::json::EnumNames<duvela::WiFiBand> {
    static constexpr std::array<std::pair<duvela::WiFiBand, std::string_view>, 3> names{{
        {duvela::WiFiBand::ghz2, "2.4"},
        {duvela::WiFiBand::ghz5, "5"},
        {duvela::WiFiBand::ghz6, "6"},
    }};
};
