// The stored settings that `duvela` hands to the display share engine when it starts accepting:
// the direct-connect switch, the input switches, linger time, text size, quality, placement and
// the keep-awake and logging switches. They are read the way the application reads them, so a
// key that was never stored, or holds a value of another kind, gives the setting's default (the
// five on-switches are on for a new user). A plain value.
#pragma once

#include <optional>

#include "DuvelaMacCore/Engine/EngineOptions.h"
#include "Platform/Settings/SettingsStore.h"

namespace duvela {

struct StoredSettings {
    bool directConnect = true;
    bool acceptTouchInput = true;
    bool acceptKeyboardInput = true;
    double lingerSeconds = 30.0;
    TextSizePreference textSize = TextSizePreference::standard;
    bool textSizePending = false;
    StreamQuality quality = StreamQuality::standard;
    std::optional<PhonePlacement> placement;  // absent: automatic
    bool keepDisplayAwake = false;
    bool logRemoteFrames = false;
    bool keyboardPostToPid = false;

    static StoredSettings read(const platform::SettingsStore& store);

    // The options with these settings in them; `hasPairedPhones` tells whether direct
    // connections are offered at all.
    EngineOptions applied(EngineOptions options, bool hasPairedPhones) const;

    friend bool operator==(const StoredSettings&, const StoredSettings&) = default;
};

}  // namespace duvela
