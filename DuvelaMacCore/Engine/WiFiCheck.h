// Whether the connected phone's path runs over this machine's Wi-Fi on the 2.4 GHz band, which is
// too slow for the video, whether that verdict rests on the route alone, and when it is logged
// ("wifi_band": at a phone's first check, then only when the verdict changes). Pure.
#pragma once

#include <optional>
#include <string>

#include "DuvelaMacCore/Engine/RecordFields.h"
#include "DuvelaMacCore/Rate/WiFiBandCheck.h"
#include "DuvelaProtocol/ConnectionRoute.h"

namespace duvela {

namespace WiFiCheck {

struct Verdict {
    bool slow = false;
    bool uncertain = false;
    bool tethering = false;  // slow, and the path is the phone's hotspot
    // The phone reaches this machine through its own Wi-Fi interface.
    bool macOnWiFi = false;
    friend bool operator==(const Verdict&, const Verdict&) = default;
};

Verdict verdict(const std::optional<MacWiFi>& mac, const std::optional<std::string>& peerInterface,
                ConnectionRoute route);

// Whether a check logs and publishes: the first for a phone, or a changed verdict.
bool changes(const Verdict& verdict, bool shownSlow, bool shownUncertain, bool logged);

RecordFields record(const std::optional<MacWiFi>& mac,
                    const std::optional<std::string>& peerInterface, ConnectionRoute route,
                    const Verdict& verdict);

}  // namespace WiFiCheck

}  // namespace duvela
