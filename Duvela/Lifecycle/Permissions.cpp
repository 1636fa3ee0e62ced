// Asking for the screen-capture and event-posting permissions, the notice that asks the user to
// grant event posting, and the per-phone dismissal of that notice.
#include <algorithm>

#include "Duvela/Model/MacAppModel.h"

namespace duvela {

namespace {

// The list of phones is stored in the settings, and this bounds its growth.
constexpr std::size_t dismissedDevicesKept = 20;

}  // namespace

// The answer to the request is only logged; the model's permission state comes from the check that
// follows. A demo records the request in its state and asks the system nothing.
void MacAppModel::requestScreenCapture() {
    set(&ModelState::requestedScreenCapture, true);
    if (isDemo()) return;
    settings_.setBool("requestedScreenCapture", true);
    const bool granted =
        services_.requestScreenCaptureAccess && services_.requestScreenCaptureAccess();
    log("screen_capture_request", {{"granted", granted}});
    checkScreenCaptureAccess();
}

void MacAppModel::promptScreenCapture() {
    // Tested before requesting, since requestScreenCapture sets this flag itself.
    if (!state_.requestedScreenCapture) {
        requestScreenCapture();
        return;
    }
    // Taken before the request, which reads the permission again and may change it.
    const bool hadAccess = state_.hasScreenCapture;
    requestScreenCapture();
    if (hadAccess || isDemo()) return;
    // The system asks only once; later requests lead the user to its settings.
    if (services_.openSystemSettings) services_.openSystemSettings();
}

void MacAppModel::requestPointerAccess() {
    // Read before notePointerRelevant is given the same key, so that it tells of earlier requests
    // and not of this one.
    const bool askedBefore = !isDemo() && settings_.boolRead("requestedPointerAccess");
    // A running engine makes the request itself; without one the model asks the system directly
    // and logs the answer.
    if (engine_) {
        engine_->perform(EngineCommand::requestPointerPermission);
    } else if (!isDemo()) {
        const bool granted = services_.requestPostEventAccess && services_.requestPostEventAccess();
        log("pointer_permission_requested", {{"granted", granted}});
    }
    notePointerRelevant("requestedPointerAccess");
    refreshPointerPermission();
    // The settings open only on a repeated request that still left the pointer refused, and not
    // when a relaunch is what is needed.
    if (askedBefore && !state_.pointerPermitted && !state_.pointerNeedsRelaunch &&
        services_.openSystemSettings)
        services_.openSystemSettings();
    startPointerWatch();
}

bool MacAppModel::isPointerNoticeDismissed(const std::optional<std::string>& deviceID) const {
    if (!deviceID) return false;
    const auto dismissed = settings_.strings("pointerNoticeDismissedDevices");
    return std::find(dismissed.begin(), dismissed.end(), *deviceID) != dismissed.end();
}

// The dismissal is remembered for a phone only while it wants touch and its ID is known. In other
// cases just the present refusal is cleared, and the notice can return.
void MacAppModel::dismissPointerNotice() {
    if (state_.live.receiverWantsTouch && state_.currentDeviceID && !isDemo()) {
        auto dismissed = settings_.strings("pointerNoticeDismissedDevices");
        if (std::find(dismissed.begin(), dismissed.end(), *state_.currentDeviceID) ==
            dismissed.end()) {
            dismissed.push_back(*state_.currentDeviceID);
            // The oldest entries go from the front: a 21st phone pushes out the first, leaving 20.
            if (dismissed.size() > dismissedDevicesKept)
                dismissed.erase(dismissed.begin(), dismissed.end() - static_cast<std::ptrdiff_t>(
                                                                         dismissedDevicesKept));
            settings_.setStrings("pointerNoticeDismissedDevices", dismissed);
        }
        log("pointer_notice_dismissed", {{"touch_wanted", true}});
    }
    if (isDemo()) {
        // A demo clears the refusal in its own live values, on a copy stored back whole so that
        // the change goes through set.
        EngineLive live = state_.live;
        live.pointerDeniedAt.reset();
        live.receiverWantsTouch = false;
        set(&ModelState::live, live);
    }
    // The engine forgets the refusal and reports its live values again.
    if (engine_) engine_->perform(EngineCommand::clearPointerDenied);
    updatePointerNoticePending();
}

void MacAppModel::setPointerPausedForSession(bool paused) {
    if (isDemo()) {
        EngineLive live = state_.live;
        live.pointerPausedForSession = paused;
        set(&ModelState::live, live);
        return;
    }
    // The model's live values are not touched here; without an engine the call has no effect.
    if (engine_)
        engine_->perform(paused ? EngineCommand::pausePointerForSession
                                : EngineCommand::resumePointerForSession);
}

}  // namespace duvela
