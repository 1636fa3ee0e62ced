// Whether the menu-bar icon asks for attention: facts the model gathers each time the label is
// drawn, and the rule over them.
#pragma once

#include <optional>

#include "Duvela/Model/Policies/NewDeviceNotice.h"

namespace duvela {

struct MacAttention {
    std::optional<NewDeviceNotice> newDevice;
    bool localNetworkDenied = false;
    bool externalDisplayNotice = false;
    bool accepting = false;
    // Known to be on and known to block everything or this program; unknown counts as no.
    bool firewallBlocks = false;
    bool receiverBatteryCritical = false;
    bool pointerNoticePending = false;
    bool screenCaptureMissing = false;

    // A blocking firewall matters only while phones are accepted.
    bool needsAttention() const;
    // The model adds its own conditions (not demo, launch finished) before it sets the field.
    static bool screenCaptureMissingFor(bool hasScreenCapture, bool welcomeShowing) {
        return !hasScreenCapture && !welcomeShowing;
    }

    friend bool operator==(const MacAttention&, const MacAttention&) = default;
};

}  // namespace duvela
