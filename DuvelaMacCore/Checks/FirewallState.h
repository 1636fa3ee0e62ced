// What the last firewall check found: whether the firewall is on, whether it blocks every incoming
// connection, and whether it blocks this application. Each fact may be not determined (absent),
// which is a value of its own. The model keeps the last state; the connection checks read it.
#pragma once

#include <optional>
#include <string>

namespace duvela {

struct FirewallState {
    std::optional<bool> enabled;
    std::optional<bool> blockAll;
    std::optional<bool> appBlocked;
    // The firewall's zone that judges the phone's packets, where a change made without naming it
    // would land elsewhere; the advice names it.
    std::optional<std::string> zone = std::nullopt;

    // Only determined facts block: the firewall is on and blocks all or this application.
    bool blocksIncoming() const {
        return enabled == true && (blockAll == true || appBlocked == true);
    }

    friend bool operator==(const FirewallState&, const FirewallState&) = default;
};

}  // namespace duvela
