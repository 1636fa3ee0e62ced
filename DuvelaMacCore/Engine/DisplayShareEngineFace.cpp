// The engine behind the application's face: its state read whole, its observers, the settings
// taken field by field through the engine's own setters, and the commands.
#include "DuvelaMacCore/Engine/DisplayShareEngine.h"

namespace duvela {

// Collects the current values from where each is kept: the engine's fields, the linger and the
// direct-connect box. apply compares against this result, so a setting left out here would be
// compared with its default value instead of the one in force.
EngineSettings DisplayShareEngine::settings() const {
    EngineSettings s;
    s.textSize = textSize_;
    s.quality = quality_;
    s.placement = placement_;
    s.userPaused = userPaused_;
    s.acceptPointerInput = acceptPointerInput_;
    s.acceptKeyboardInput = acceptKeyboardInput_;
    s.viewOnlyDevices = viewOnlyDevices_;
    s.pointerNeedsRelaunch = pointerNeedsRelaunch_;
    s.directConnect = directConnectBox_->get();
    s.firewallBlocked = firewallBlocked_;
    s.lingerSeconds = lingers_->seconds();
    s.displayRefresh = displayRefresh_;
    s.keepDisplayAwake = keepDisplayAwake_;
    s.gpuWarmup = gpuWarmup_;
    return s;
}

// The result is a copy, so it does not follow later changes. Several values are worked out at the
// time of the call, among them the refresh difference and the pause state.
EngineState DisplayShareEngine::state() const {
    EngineState s;
    s.phase = phase_;
    s.live = live_;
    s.settings = settings();
    s.textSizePending = macTextSizePending_;
    s.port = listeningPort();
    s.udpPort = listeningUDPPort();
    s.serviceName = registeredName();
    s.lastSmoothness = lastSmoothness();
    s.pairingPhase = pairingPhase();
    s.receiverDeviceID = receiverDeviceID();
    s.virtualDisplayID = virtualDisplayID();
    s.pointerState = pointerState();
    s.receiverViewOnly = isReceiverViewOnly();
    s.pause = pauseState();
    s.refreshDifference = refreshPlanDifference();
    // This is the rate after the fallback and low power have been taken into account, so it can
    // differ from the refresh choice in the settings.
    s.effectiveRefresh = effectiveRefresh();
    return s;
}

// The returned id is what removeObserver needs later, so the caller has to keep it to end the
// observation.
EngineApi::ObserverID DisplayShareEngine::addObserver(EngineObserver observer) {
    return observers_.add(std::move(observer));
}

void DisplayShareEngine::removeObserver(ObserverID id) {
    observers_.remove(id);
}

// The current settings are read once, before the first setter runs, so each comparison is with the
// state at the start of the call. A new setting needs a line here as well as in settings().
void DisplayShareEngine::apply(const EngineSettings& wanted, SettingsCause cause) {
    // Each setter tells the phone and the observers itself; a field that did not move is left
    // alone, so applying the same settings again changes nothing and logs nothing.
    const EngineSettings now = settings();
    if (wanted.textSize != now.textSize) setTextSize(wanted.textSize);
    // Only quality and placement pass the cause on; the other setters are called the same way
    // whoever asked for the change.
    if (wanted.quality != now.quality) setQuality(wanted.quality, cause);
    if (wanted.placement != now.placement) setPlacement(wanted.placement, cause);
    if (wanted.userPaused != now.userPaused) setUserPaused(wanted.userPaused);
    if (wanted.acceptPointerInput != now.acceptPointerInput)
        setAcceptPointerInput(wanted.acceptPointerInput);
    if (wanted.acceptKeyboardInput != now.acceptKeyboardInput)
        setAcceptKeyboardInput(wanted.acceptKeyboardInput);
    if (wanted.viewOnlyDevices != now.viewOnlyDevices) setViewOnlyDevices(wanted.viewOnlyDevices);
    if (wanted.pointerNeedsRelaunch != now.pointerNeedsRelaunch)
        setPointerNeedsRelaunch(wanted.pointerNeedsRelaunch);
    if (wanted.directConnect != now.directConnect) setDirectConnect(wanted.directConnect);
    if (wanted.firewallBlocked != now.firewallBlocked) setFirewallBlocked(wanted.firewallBlocked);
    if (wanted.lingerSeconds != now.lingerSeconds) setLingerSeconds(wanted.lingerSeconds);
    if (wanted.displayRefresh != now.displayRefresh) setDisplayRefresh(wanted.displayRefresh);
    if (wanted.keepDisplayAwake != now.keepDisplayAwake)
        setKeepDisplayAwake(wanted.keepDisplayAwake);
    if (wanted.gpuWarmup != now.gpuWarmup) setGpuWarmup(wanted.gpuWarmup);
}

// The switch has no default case, so a compiler can warn when a new command is added without a
// branch here. Each branch returns the result of a void call, which is allowed and ends the method
// there.
void DisplayShareEngine::perform(EngineCommand command) {
    switch (command) {
        case EngineCommand::endLinger:
            return endLinger();
        case EngineCommand::applyRefresh:
            return applyRefresh();
        case EngineCommand::disconnectReceiver:
            return disconnectByUser();
        case EngineCommand::dismissOtherReceiverWaiting:
            return dismissOtherReceiverWaiting();
        case EngineCommand::clearPointerDenied:
            return clearPointerDenied();
        case EngineCommand::clearExternalDisplayAlert:
            return clearExternalDisplayAlert();
        case EngineCommand::requestPointerPermission:
            return requestPointerPermission();
        case EngineCommand::refreshPointerPermission:
            return refreshPointerPermission();
        // Pausing and resuming share one setter and differ only in the flag, so repeating either
        // command asks for the same state again and does not toggle it.
        case EngineCommand::pausePointerForSession:
            return setPointerPausedForSession(true);
        case EngineCommand::resumePointerForSession:
            return setPointerPausedForSession(false);
    }
}

}  // namespace duvela
