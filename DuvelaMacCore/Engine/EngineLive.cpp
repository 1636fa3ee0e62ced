/*
 * Edits groups of live values that must change together when a phone arrives, leaves or has its
 * view-only mark changed, and when the chain behind it is taken down. The functions only change
 * fields of the struct and notify nobody, so the caller has to publish afterwards. Fields a
 * function does not name keep their value across the event.
 */
#include "DuvelaMacCore/Engine/EngineLive.h"

#include <algorithm>

#include "DuvelaProtocol/ProtocolFeature.h"

namespace duvela {

namespace {

bool lists(const std::vector<std::string>& features, std::string_view name) {
    return std::find(features.begin(), features.end(), name) != features.end();
}

}  // namespace

void EngineLive::receiverAdmitted(std::int64_t fps, const std::vector<std::string>& features,
                                  bool viewOnly, bool reduced) {
    touchInUse = false;
    pointerPausedForSession = false;
    outputFps = fps;
    receiverReadsNative = lists(features, ProtocolFeature::nativeTextSize);
    networkReduced = reduced;
    receiverViewOnly = viewOnly;
    // A view-only phone never counts as wanting touch, even if it lists the feature;
    // viewOnlyChanged keeps the same rule.
    receiverWantsTouch = lists(features, ProtocolFeature::touchWanted) && !viewOnly;
    lastLeave.reset();
    otherReceiverWaitingAt.reset();
    otherReceiverHost.reset();
}

void EngineLive::receiverLeft(std::string_view reason, Date now) {
    // A default-made value supplies the neutral settings whose default is not simply false or
    // empty, so the header stays the one place that defines them (60 for outputFps, true for
    // receiverReadsNative).
    const EngineLive neutral;
    receiverDecodedPerSec.reset();
    latencyP50Ms.reset();
    connectedAt.reset();
    textSizeModes.clear();
    receiverReadsNative = neutral.receiverReadsNative;
    receiverWantsTouch = false;
    receiverViewOnly = false;
    receiverBattery.reset();
    receiverCharging.reset();
    receiverThermal.reset();
    slowWiFi = false;
    slowWiFiTethering = false;
    wifiCongested = false;
    networkReduced = false;
    outputFps = neutral.outputFps;
    outputLimit.reset();
    slowWiFiUncertain = false;
    touchInUse = false;
    pointerPausedForSession = false;
    otherReceiverWaitingAt.reset();
    otherReceiverHost.reset();
    lastLeave = receiverLeaveForReason(reason);
    // Other reasons leave an earlier time standing, and a new admission does not clear it either.
    if (reason == "video_path_timeout") videoPathFailedAt = now;
}

void EngineLive::viewOnlyChanged(bool viewOnly, const std::vector<std::string>* features) {
    receiverViewOnly = viewOnly;
    if (viewOnly) {
        touchInUse = false;
        pointerDeniedAt.reset();
        receiverWantsTouch = false;
    } else {
        // A null list counts as a list without the feature.
        receiverWantsTouch = features && lists(*features, ProtocolFeature::touchWanted);
    }
}

void EngineLive::chainRemoved() {
    mode.reset();
    macSide.reset();
    refreshHz.reset();
    refreshNote.reset();
    externalDisplayUnstableAt.reset();
    encoderBusy = false;
    captureStoppedSince.reset();
    encoderStoppedSince.reset();
}

EngineLive EngineLive::afterStop(bool permitted) {
    EngineLive live;
    live.pointerPermitted = permitted;
    return live;
}

bool EngineLive::noteRefusedNotLocal(Date now) {
    // A wall clock set back counts as a minute gone, so the notice cannot freeze.
    if (refusedNotLocalAt) {
        // An age of 59 s is refused and 60 s renews; an age of -5 s, after the clock was set back,
        // also renews.
        const auto age = now - *refusedNotLocalAt;
        if (age >= Date::duration::zero() && age < std::chrono::seconds(60)) return false;
    }
    refusedNotLocalAt = now;
    return true;
}

}  // namespace duvela
