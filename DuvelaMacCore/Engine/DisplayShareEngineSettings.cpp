// What the phone is told about the session (settings, then the pause), the pause reasons and the
// one shown, the user's pause with its lower refresh rate while nobody watches, the user's
// controls, and where the phone's input may go.
#include "DuvelaMacCore/Engine/DisplayShareEngine.h"
#include "DuvelaMacCore/Engine/InputTargets.h"
#include "DuvelaMacCore/Engine/LingerRules.h"
#include "DuvelaMacCore/Engine/SessionSettings.h"
#include "DuvelaMacCore/Engine/TextSizeRules.h"
#include "DuvelaProtocol/DisconnectMessage.h"

namespace duvela {

// MARK: queries

std::optional<std::uint32_t> DisplayShareEngine::virtualDisplayID() const {
    if (!chain_) return std::nullopt;
    return chain_->displayID();
}

// Answers only while the phone is present, although the session may still know its peer after it
// left; disconnectDevice uses that remembered peer.
std::optional<std::string> DisplayShareEngine::receiverDeviceID() const {
    if (!session_->present()) return std::nullopt;
    return session_->deviceID();
}

bool DisplayShareEngine::isReceiverViewOnly() const {
    return session_->isViewOnly();
}

PointerInputState DisplayShareEngine::pointerState() const {
    return session_->pointerState();
}

PauseReasons::State DisplayShareEngine::pauseState() const {
    return PauseReasons::shown(pausedReasons_);
}

// MARK: what the phone is told

void DisplayShareEngine::sendSessionSettings() {
    // Without a server or a phone this does nothing, so callers need no check of their own. The
    // message is built whole from the current members and live_, so they must be updated before
    // the call. The pause state follows every time, even if only a setting changed.
    if (!server_ || !session_->present()) return;
    SessionSettings::Facts facts;
    facts.textSize = textSize_;
    facts.quality = quality_;
    facts.acceptPointerInput = acceptPointerInput_;
    facts.acceptKeyboardInput = acceptKeyboardInput_;
    facts.viewOnly = isReceiverViewOnly();
    facts.pointerPermitted = pointer_->permitted();
    facts.pointerNeedsRelaunch = pointerNeedsRelaunch_;
    if (session_->peer()) facts.receiverFeatures = session_->peer()->features;
    server_->sendSessionSettings(SessionSettings::message(facts, live_));
    const auto pause = pauseState();
    server_->sendPause(pause.paused, pause.reason);
}

// Several reasons can hold at once, and only a change in the state shown goes on to the phone, the
// input targets, the linger controller and the activities. Adding a reason that is already in the
// set changes nothing and ends at the comparison.
void DisplayShareEngine::setPausedReason(bool on, std::string_view reason) {
    const auto before = pauseState();
    if (on)
        pausedReasons_.insert(std::string(reason));
    else if (auto found = pausedReasons_.find(reason); found != pausedReasons_.end())
        pausedReasons_.erase(found);
    // Comes before the early return, because the sleep reason can come or go while the state shown
    // stays the same.
    pointer_->setMacAsleep(PauseReasons::macAsleep(pausedReasons_));
    const auto after = pauseState();
    if (after == before) return;
    log("engine_paused",
        {{"paused", after.paused}, {"reason", after.reason}, {"changed_by", std::string(reason)}});
    if (session_->present() && server_) server_->sendPause(after.paused, after.reason);
    updateInputTargets();
    lingers_->pauseReasonsChanged(session_->present(), chain_ != nullptr);
    updateActivity();
}

void DisplayShareEngine::applyIdleRefresh() {
    if (!options_.liveRefreshChange || !chain_) return;
    // Only lingering and the user's own pause count as idle; other pause reasons do not lower the
    // rate here.
    const bool idle = phase_.is(PhaseKind::lingering) || userPaused_;
    const double target = RefreshPlan::idleTarget(effectiveRefresh(), idle);
    // Rates that do not differ by the plan's measure cause no request, so repeated calls are
    // harmless to the running display.
    if (!RefreshPlan::differs(chain_->session->refreshRate(), target)) return;
    log("engine_idle_refresh", {{"idle", idle}, {"hz", target}});
    chain_->follower->requestRefresh(target, options_.fps);
}

void DisplayShareEngine::updateInputTargets() {
    session_->updateInputTargets();
}

// MARK: user controls

void DisplayShareEngine::setTextSize(TextSizePreference size) {
    switch (TextSizeRules::forMachine(textSize_, size, session_->present(),
                                      live_.receiverReadsNative)) {
        case TextSizeRules::MachineChoice::unchanged:
            return;
        case TextSizeRules::MachineChoice::refused:
            log("engine_text_size_refused",
                {{"text_size", "native"}, {"why", "receiver_lacks_native"}});
            return;
        case TextSizeRules::MachineChoice::accepted:
            break;
    }
    textSize_ = size;
    live_.textSize = size;
    // Lets this choice win over the size in the next geometry message; handleDisplayGeometry uses
    // the flag up.
    if (!session_->present()) macTextSizePending_ = true;
    log("engine_text_size", {{"text_size", std::string(json::enumName(size))}, {"by", "mac"}});
    // A geometry the session can supply for the new size goes straight to the follower, without
    // waiting for the phone to send one.
    if (const auto geometry = session_->retextGeometry(size); geometry && chain_)
        chain_->follower->handleGeometry(*geometry);
    sendSessionSettings();
    notifyChange();
}

void DisplayShareEngine::setUserPaused(bool paused) {
    if (userPaused_ == paused) return;
    userPaused_ = paused;
    log("engine_user_paused", {{"paused", paused}});
    if (chain_) {
        // On resuming, the hold is lifted first; then a key frame is requested and the last frame
        // sent again, so the phone need not wait for the next capture.
        chain_->pipeline->setHeld(paused);
        if (!paused) {
            chain_->pipeline->requestKeyframe();
            chain_->pipeline->resendLastFrame(150);
        }
    }
    setPausedReason(paused, PauseReasons::macUser);
    // Reads userPaused_, so it has to come after the new value is stored.
    applyIdleRefresh();
    notifyChange();
}

void DisplayShareEngine::setAcceptPointerInput(bool on) {
    if (acceptPointerInput_ == on) return;
    acceptPointerInput_ = on;
    log("engine_pointer_accept", {{"on", on}});
    if (!on) {
        // Once the user has turned pointer input off, the denial notice no longer applies.
        live_.pointerDeniedAt.reset();
    } else if (pointer_->refreshPermission()) {
        // The permission changed with it: the interface shows the new answer.
        live_.pointerPermitted = pointer_->permitted();
        log("engine_pointer_permission", {{"permitted", live_.pointerPermitted}});
        if (live_.pointerPermitted) live_.pointerDeniedAt.reset();
    }
    updateInputTargets();
    sendSessionSettings();
    notifyChange();
}

void DisplayShareEngine::setAcceptKeyboardInput(bool on) {
    if (acceptKeyboardInput_ == on) return;
    acceptKeyboardInput_ = on;
    log("engine_keyboard_accept", {{"on", on}});
    updateInputTargets();
    sendSessionSettings();
    notifyChange();
}

void DisplayShareEngine::setPointerPausedForSession(bool paused) {
    // The pause belongs to the phone that is connected; with none present the call is ignored.
    if (!session_->present() || live_.pointerPausedForSession == paused) return;
    live_.pointerPausedForSession = paused;
    log("engine_pointer_session_pause", {{"paused", paused}});
    updateInputTargets();
    sendSessionSettings();
    notifyChange();
}

void DisplayShareEngine::setViewOnlyDevices(std::set<std::string> devices) {
    if (devices == viewOnlyDevices_) return;
    // Asked before and after the swap: the new set is always stored, but the phone and the
    // interface hear of it only if the answer for the current phone changed. Adding some other
    // device ends at the comparison.
    const bool before = isReceiverViewOnly();
    viewOnlyDevices_ = std::move(devices);
    const bool after = isReceiverViewOnly();
    if (before == after) return;
    log("engine_view_only", {{"on", after}});
    live_.viewOnlyChanged(after, session_->peer() ? &session_->peer()->features : nullptr);
    updateInputTargets();
    sendSessionSettings();
    notifyChange();
}

void DisplayShareEngine::requestPointerPermission() {
    // The answer is only logged, and is false without an input service; the state itself is
    // updated by the refresh below.
    const bool granted = services_.input && services_.input->postingPermitted();
    log("engine_pointer_permission_requested", {{"granted", granted}});
    refreshPointerPermission();
}

void DisplayShareEngine::refreshPointerPermission() {
    if (pointer_->refreshPermission()) {
        const bool permitted = pointer_->permitted();
        log("engine_pointer_permission", {{"permitted", permitted}});
        live_.pointerPermitted = permitted;
        if (permitted) live_.pointerDeniedAt.reset();
        sendSessionSettings();
        notifyChange();
        return;
    }
    // The permission did not change just now, but the copy in live_ may lag behind it. It is
    // brought up to date for the interface, without sending settings to the phone.
    if (live_.pointerPermitted != pointer_->permitted()) {
        live_.pointerPermitted = pointer_->permitted();
        notifyChange();
    }
}

void DisplayShareEngine::setPointerNeedsRelaunch(bool on) {
    if (pointerNeedsRelaunch_ == on) return;
    pointerNeedsRelaunch_ = on;
    log("engine_pointer_needs_relaunch", {{"on", on}});
    sendSessionSettings();
}

void DisplayShareEngine::setDirectConnect(std::optional<bool> on) {
    directConnectBox_->set(on);
}

void DisplayShareEngine::setFirewallBlocked(bool blocked) {
    // Kept in the member even while no server is running to receive it.
    firewallBlocked_ = blocked;
    if (server_) server_->setFirewallFlag(blocked);
}

void DisplayShareEngine::dismissOtherReceiverWaiting() {
    session_->dismissOtherReceiverWaiting();
}

void DisplayShareEngine::clearPointerDenied() {
    live_.pointerDeniedAt.reset();
    notifyChange();
}

// MARK: acting on the phone

void DisplayShareEngine::disconnectByUser() {
    // A phone whose chain is still being prepared can be dropped as well, before the session
    // counts it as present.
    if (!server_ || !(session_->present() || preparing_)) return;
    log("engine_disconnect_by_user");
    server_->dropReceiver(std::string(DisconnectMessage::macUser), "user_disconnect", 60.0);
}

void DisplayShareEngine::disconnectDevice(const std::string& deviceID) {
    const bool knownPeer = session_->peer() && session_->peer()->deviceID == deviceID;
    // The phone has left but its display lingers, so there is no connection to drop; the chain is
    // torn down instead. All other cases go to the server, even for a device that is not the
    // current peer.
    if (phase_.is(PhaseKind::lingering) && !session_->present() && !preparing_ && knownPeer) {
        log("engine_disconnect_device_lingering", {{"device", deviceID}});
        // Stopped before the teardown is posted, so that the countdown does not set off a second
        // one.
        lingers_->cancel();
        onMain([](DisplayShareEngine& e) {
            // The phone may have returned between the post and this run; its chain is then kept.
            if (e.session_->present()) return;
            e.teardownChain("device_removed", false, [weak = e.weak_from_this()] {
                auto self = weak.lock();
                if (self && self->server_ && !self->session_->present())
                    self->setPhase(Phase::listening());
            });
        });
        return;
    }
    if (!server_) return;
    log("engine_disconnect_device", {{"device", deviceID}, {"known_peer", knownPeer}});
    server_->dropDevice(deviceID, "user_disconnect", 10.0);
}

void DisplayShareEngine::endLinger() {
    if (!phase_.is(PhaseKind::lingering)) return;
    lingers_->cancel();
    log("engine_linger_ended_by_user");
    onMain([](DisplayShareEngine& e) {
        // Checked again because this runs later: the phone may be back, or the phase may have
        // moved on. Going through lingerExpired also notes the device as torn down, just as when
        // the countdown ends.
        if (!e.phase_.is(PhaseKind::lingering) || e.session_->present()) return;
        e.lingerExpired(e.session_->peer() ? e.session_->peer()->deviceID : std::nullopt,
                        "linger_ended_by_user");
    });
}

void DisplayShareEngine::markProblem(std::string code, std::function<void(bool sent)> completion) {
    if (!server_ || !(session_->present() || preparing_)) {
        // With nobody to ask, the completion gets false before markProblem returns; otherwise it
        // is posted to the main queue. Callers must cope with both.
        completion(false);
        return;
    }
    server_->sendProblemMark(
        std::move(code), [main = services_.main, completion = std::move(completion)](bool sent) {
            main->post([completion, sent] { completion(sent); });
        });
}

}  // namespace duvela
