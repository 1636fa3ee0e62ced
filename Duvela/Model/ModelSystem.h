// The system facts the model reads, each a small function so that tests give fixed answers and
// the shell wires the real readers: the login item, Wi-Fi power and band, whether input events
// may be posted, low power and the computer's name. A missing function answers what a machine
// without the facility would.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "DuvelaMacCore/Rate/WiFiBandCheck.h"

namespace duvela {

enum class LoginItemStatus { notRegistered, enabled, requiresApproval, notFound };

struct ModelSystem {
    std::function<LoginItemStatus()> loginItemStatus;
    // None: no Wi-Fi interface.
    std::function<std::optional<bool>()> wifiPowerOn;
    // None: no current Wi-Fi link.
    std::function<std::optional<WiFiBand>()> wifiBand;
    // Whether this process may post input events (never prompts).
    std::function<bool()> mayPostEvents;
    // Whether this process is trusted for accessibility (never prompts).
    std::function<bool()> accessibilityTrusted;
    std::function<bool()> lowPowerMode;
    // None when the machine has no name set.
    std::function<std::optional<std::string>()> computerName;
    // Whether a phone can reach this computer over a direct Wi-Fi link, with no shared network.
    // Without it the direct-connection setting has no effect and nothing offers it.
    bool offersDirectLink = false;

    // Linux readers: the login item is the XDG autostart entry, the computer name the pretty
    // hostname, else the host name. The others stay to the shell, which owns those services.
    static ModelSystem linuxDefaults();
};

}  // namespace duvela
