// The settings and state the Mac tells the phone to show (and that the phone may send to ask for
// a setting). Every member is optional and decoding is tolerant member by member, so a phone can
// read settings from a newer Mac and the other way round.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "DuvelaProtocol/DisplayGeometryMessage.h"
#include "DuvelaProtocol/JSONCoding.h"
#include "DuvelaProtocol/MacSide.h"
#include "DuvelaProtocol/PointerInputState.h"
#include "DuvelaProtocol/StreamQuality.h"

namespace duvela {

struct SessionSettingsMessage {
    std::optional<TextSizePreference> textSize;
    std::optional<StreamQuality> quality;
    std::optional<MacSide> macSide;
    std::optional<std::int64_t> modeWidthPt;
    std::optional<std::int64_t> modeHeightPt;
    std::optional<bool> hiDPI;
    // Key: a text size's JSON value; value: "<width>x<height>" in points.
    std::optional<std::map<std::string, std::string>> textSizeModes;
    std::optional<PointerInputState> pointerInput;
    std::optional<bool> macBusy;
    std::optional<bool> pointerPausedOnMac;
    std::optional<bool> pointerNeedsRelaunch;
    std::optional<bool> keyboardInput;
    std::optional<bool> viewOnlyOnMac;
    std::optional<bool> slowWiFi;
    std::optional<bool> macWiFiCongested;
    std::optional<bool> networkReduced;
    std::optional<bool> slowWiFiUncertain;
    std::optional<bool> highRate;
    std::optional<std::string> highRateOff;

    // Another text size whose mode equals that of `size` on this Mac (standard first), or nothing.
    std::optional<TextSizePreference> sameModeTextSize(TextSizePreference size) const;

    static SessionSettingsMessage decodeJSON(const json::Value& value);
    json::Value encodeJSON() const;
    bool operator==(const SessionSettingsMessage&) const = default;
};

}  // namespace duvela
