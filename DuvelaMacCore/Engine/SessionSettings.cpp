/*
 * Builds the settings message for the phone from two sources: the facts handed in by the caller
 * and the published live values. message() fills it field by field and leaves the choices to the
 * small rules above it, which depend on their arguments alone and can be called separately.
 * Optional fields are set just where their condition holds, so an absent field differs from one
 * sent as false.
 */
#include "DuvelaMacCore/Engine/SessionSettings.h"

#include <string_view>

#include "DuvelaProtocol/ProtocolFeature.h"

namespace duvela::SessionSettings {

// Permission is looked at last, so needsPermission appears only when nothing else keeps input off.
PointerInputState pointerState(bool accept, bool viewOnly, bool pausedForSession, bool permitted) {
    if (!accept || viewOnly || pausedForSession) return PointerInputState::off;
    return permitted ? PointerInputState::ready : PointerInputState::needsPermission;
}

bool isReceiverViewOnly(bool receiverPresent, const std::optional<std::string>& deviceID,
                        const std::set<std::string>& viewOnlyDevices) {
    // The test of deviceID must come before the dereference; a phone without an ID is never
    // view-only.
    return receiverPresent && deviceID && viewOnlyDevices.contains(*deviceID);
}

// At 120 fps highRate is true and no limit is named, even if one is set. At 60 it is false, with
// the limit's name if there is one. Without the feature both stay absent.
HighRateNotice highRateNotice(std::int64_t outputFps, std::optional<OutputLimit> limit,
                              const std::optional<std::vector<std::string>>& features) {
    if (!ProtocolFeature::listed(features, ProtocolFeature::highFrameRate)) return {};
    HighRateNotice notice;
    notice.highRate = outputFps > 60;
    if (outputFps <= 60 && limit) notice.highRateOff = std::string(json::enumName(*limit));
    return notice;
}

std::vector<std::pair<std::string, std::string>> textSizeModeTexts(
    const std::map<TextSizePreference, LogicalSize>& modes) {
    std::vector<std::pair<std::string, std::string>> texts;
    for (const auto& [size, mode] : modes)
        texts.emplace_back(std::string(json::enumName(size)),
                           std::to_string(mode.width) + "x" + std::to_string(mode.height));
    return texts;
}

SessionSettingsMessage message(const Facts& facts, const EngineLive& live) {
    SessionSettingsMessage m;
    m.textSize = facts.textSize;
    m.quality = facts.quality;
    m.macSide = live.macSide;
    if (live.mode) {
        m.modeWidthPt = live.mode->width;
        m.modeHeightPt = live.mode->height;
    }
    m.hiDPI = true;
    if (!live.textSizeModes.empty()) {
        std::map<std::string, std::string> texts;
        for (auto& [name, text] : textSizeModeTexts(live.textSizeModes)) texts[name] = text;
        m.textSizeModes = std::move(texts);
    }

    const bool unavailable = !facts.acceptPointerInput || facts.viewOnly;
    const bool paused = live.pointerPausedForSession;
    m.pointerInput =
        pointerState(facts.acceptPointerInput, facts.viewOnly, paused, facts.pointerPermitted);
    // A pause is reported only if input would otherwise be accepted, and a needed relaunch only if
    // there is no pause either, so the phone gets one reason at a time.
    if (!unavailable && paused) m.pointerPausedOnMac = true;
    if (!unavailable && !paused && !facts.pointerPermitted && facts.pointerNeedsRelaunch)
        m.pointerNeedsRelaunch = true;

    m.macBusy = live.encoderBusy;
    // Unlike the pointer, the keyboard is not affected by the session's pause.
    m.keyboardInput = facts.acceptKeyboardInput && !facts.viewOnly;
    if (ProtocolFeature::listed(facts.receiverFeatures, ProtocolFeature::viewOnlyNotice))
        m.viewOnlyOnMac = facts.viewOnly;
    m.slowWiFi = live.slowWiFi;
    // Congestion decides whether the field is present; its value is whether the rate is reduced,
    // so it can be sent as false.
    if (live.wifiCongested) m.macWiFiCongested = live.networkReduced;
    m.networkReduced = live.networkReduced;
    if (live.slowWiFi && live.slowWiFiUncertain) m.slowWiFiUncertain = true;
    auto notice = highRateNotice(live.outputFps, live.outputLimit, facts.receiverFeatures);
    m.highRate = notice.highRate;
    m.highRateOff = std::move(notice.highRateOff);
    return m;
}

}  // namespace duvela::SessionSettings
