// The advice shown after a phone has left: join the same Wi-Fi, the same network, turn Wi-Fi on
// (a direct link needs it) or use the phone's hotspot again.
#pragma once

#include <optional>

#include "DuvelaProtocol/ConnectionRoute.h"

namespace duvela {

enum class LeaveAdvice { sameWiFi, sameNetwork, wifiOn, hotspot };

namespace LeaveAdviceRule {
// `wiredOnly`: the machine has a wired address and no Wi-Fi or hotspot address.
LeaveAdvice choose(std::optional<ConnectionRoute> route, bool wiredOnly);
}  // namespace LeaveAdviceRule

}  // namespace duvela
