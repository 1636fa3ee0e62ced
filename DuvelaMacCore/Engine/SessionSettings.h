// The session settings the machine tells the phone: text size, quality, the side of the machine's
// displays, the display mode and the modes of the other text sizes, whether its touches and keys
// are posted, and the network and frame-rate conditions. Built whole from the engine's facts each
// time one of them changes; the pure rules here are shared with the wake request and the
// interface.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "DuvelaMacCore/Engine/EngineLive.h"
#include "DuvelaProtocol/PointerInputState.h"
#include "DuvelaProtocol/SessionSettingsMessage.h"
#include "DuvelaProtocol/StreamQuality.h"

namespace duvela {

namespace SessionSettings {

struct Facts {
    TextSizePreference textSize = TextSizePreference::standard;
    StreamQuality quality = StreamQuality::standard;
    bool acceptPointerInput = false;
    bool acceptKeyboardInput = false;
    bool viewOnly = false;          // the present phone is marked view-only
    bool pointerPermitted = false;  // the pointer injector may post events
    bool pointerNeedsRelaunch = false;
    // The phone's features; absent without a receiver record.
    std::optional<std::vector<std::string>> receiverFeatures;
};

// Off when pointer input is not accepted, the phone is view-only or paused for this session;
// otherwise ready when events may be posted, else needsPermission.
PointerInputState pointerState(bool accept, bool viewOnly, bool pausedForSession, bool permitted);

// The present phone's device is marked view-only.
bool isReceiverViewOnly(bool receiverPresent, const std::optional<std::string>& deviceID,
                        const std::set<std::string>& viewOnlyDevices);

struct HighRateNotice {
    std::optional<bool> highRate;
    std::optional<std::string> highRateOff;
    friend bool operator==(const HighRateNotice&, const HighRateNotice&) = default;
};
// Only for a phone that announced "highFrameRate": whether more than 60 frames a second are
// sent, and at 60 or fewer the limit's name when one is set.
HighRateNotice highRateNotice(std::int64_t outputFps, std::optional<OutputLimit> limit,
                              const std::optional<std::vector<std::string>>& features);

// Each text size's name and its mode as "<width>x<height>".
std::vector<std::pair<std::string, std::string>> textSizeModeTexts(
    const std::map<TextSizePreference, LogicalSize>& modes);

SessionSettingsMessage message(const Facts& facts, const EngineLive& live);

}  // namespace SessionSettings

}  // namespace duvela
