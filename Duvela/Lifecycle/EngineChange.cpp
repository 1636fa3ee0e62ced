// What the model does with each change its engine reports: republish the state for the views,
// derive the notices, keep the settings the phone may change in step with the store, announce
// phase changes, show the first-connect notice once, and re-apply the listener settings when the
// engine is idle.
#include "Duvela/Lifecycle/UiHooks.h"
#include "Duvela/Model/MacAppModel.h"
#include "Duvela/Model/Policies/ListenerSettings.h"
#include "DuvelaMacCore/Engine/ReceiverDeviceNotice.h"
#include "DuvelaProtocol/DisplayText.h"

namespace duvela {

namespace {

// The bars are markers inside the text; withoutBars removes them before the hint is announced.
constexpr std::string_view tryWindowHint =
    "iPhone の|画面に出た|小さな|ウインドウを、|Mac の画面へ|ドラッグして|みてください。";

UiHooks::Side uiSide(MacAppModel::PhoneSide side) {
    switch (side) {
        case MacAppModel::PhoneSide::left:
            return UiHooks::Side::left;
        case MacAppModel::PhoneSide::right:
            return UiHooks::Side::right;
        case MacAppModel::PhoneSide::above:
            return UiHooks::Side::above;
        case MacAppModel::PhoneSide::below:
            return UiHooks::Side::below;
    }
    return UiHooks::Side::right;
}

std::string_view sideName(MacAppModel::PhoneSide side) {
    switch (side) {
        case MacAppModel::PhoneSide::left:
            return "left";
        case MacAppModel::PhoneSide::right:
            return "right";
        case MacAppModel::PhoneSide::above:
            return "above";
        case MacAppModel::PhoneSide::below:
            return "below";
    }
    return "right";
}

// Where to drag the window from, by the side the phone stands on.
std::string_view dragHint(MacAppModel::PhoneSide side) {
    switch (side) {
        case MacAppModel::PhoneSide::left:
            return "ウインドウを、|この画面の|左端の|先へ|ドラッグすると、|iPhone に|移ります。";
        case MacAppModel::PhoneSide::right:
            return "ウインドウを、|この画面の|右端の|先へ|ドラッグすると、|iPhone に|移ります。";
        case MacAppModel::PhoneSide::above:
            return "ウインドウを、|この画面の|上端の|先へ|ドラッグすると、|iPhone に|移ります。";
        case MacAppModel::PhoneSide::below:
            return "ウインドウを、|この画面の|下端の|先へ|ドラッグすると、|iPhone に|移ります。";
    }
    return "";
}

// Removing single bytes cannot damage the Japanese text: in UTF-8 the byte for "|" never occurs
// inside a multi-byte character.
std::string withoutBars(std::string_view text) {
    std::string out;
    for (const char c : text)
        if (c != '|') out.push_back(c);
    return out;
}

bool isStreaming(const MacAppModel::Phase& phase) {
    return phase.is(PhaseKind::streaming);
}

}  // namespace

// Compares the engine's new state with the values the model still holds, then overwrites them. The
// order matters throughout: each old value must be read before its field is set, or the change it
// signals goes unnoticed.
void MacAppModel::handleEngineChange(EngineApi* from) {
    // A change from an engine the model no longer holds changes nothing.
    if (!engine_ || engine_.get() != from) return;
    const EngineState engineState = engine_->state();
    const Phase oldPhase = state_.phase;
    // Taken before the "hasPairedOnce" setting is written further down, because both the
    // first-connect notice and that write depend on the earlier answer.
    const bool pairedBefore = hasPairedOnce();

    setPhase(engineState.phase);

    if (services_.ui) {
        if (const auto open = services_.ui->dragTryWindowDisplay()) {
            // The try window belongs to one virtual display and makes sense only while that
            // display is being prepared or streamed. It is closed when the phase leaves those two,
            // or when the display's id changes or is gone.
            const bool showing = engineState.phase.is(PhaseKind::preparing) ||
                                 engineState.phase.is(PhaseKind::streaming);
            if (!showing || *open != engineState.virtualDisplayID)
                services_.ui->closeDragTryWindow();
        }
    }

    // state_.live still holds the previous report here, so this must stay above the line that
    // replaces it. A denial is handled once per time value: the same time reported again does
    // nothing, a new one refreshes the permission and may start the watch.
    if (engineState.live.pointerDeniedAt &&
        engineState.live.pointerDeniedAt != state_.live.pointerDeniedAt) {
        notePointerRelevant("pointerEverDenied");
        refreshPointerPermission();
        if (!state_.pointerPermitted) startPointerWatch();
    }

    // Kept because live is replaced next; the block below reacts only when the wish turns from
    // false to true, not on every report that repeats it.
    const bool wantedTouchBefore = state_.live.receiverWantsTouch;
    set(&ModelState::currentDeviceID, engineState.receiverDeviceID);
    set(&ModelState::live, engineState.live);
    if (engineState.live.receiverWantsTouch && !wantedTouchBefore) {
        log("pointer_touch_wanted", {{"permitted", state_.pointerPermitted}});
        notePointerRelevant("touchWantedSeen");
        refreshPointerPermission();
        if (!state_.pointerPermitted) startPointerWatch();
    }

    // The stored value is optional, so the first report always differs from it and triggers a
    // permission refresh.
    if (state_.lastPointerInputState != engineState.pointerState) {
        set(&ModelState::lastPointerInputState,
            std::optional<PointerInputState>(engineState.pointerState));
        refreshPointerPermission();
    }
    updatePointerNoticePending();

    set(&ModelState::localNetworkDenied, engineState.live.localNetworkDenied);
    set(&ModelState::externalDisplayNotice, engineState.live.externalDisplayUnstableAt.has_value());
    const auto notice = ReceiverDeviceNotice::make(engineState.live.receiverBattery,
                                                   engineState.live.receiverCharging, std::nullopt);
    set(&ModelState::receiverBatteryCritical,
        notice.battery.level == ReceiverDeviceNotice::BatteryCase::critical);
    set(&ModelState::userPaused, engineState.settings.userPaused);
    updateRefreshPlan();

    // On a first connection this call stays silent about streaming, since "hasPairedOnce" is not
    // stored yet, and noteFirstConnect speaks instead. Storing the setting earlier would make both
    // announce the same start.
    announcePhaseChange(oldPhase, engineState.phase);
    if (!pairedBefore && isStreaming(engineState.phase) && !isStreaming(oldPhase))
        noteFirstConnect(engineState);

    if (state_.placement != engineState.settings.placement) {
        set(&ModelState::placement, engineState.settings.placement);
        // Automatic is taken in, but the stored choice stays for the next start.
        if (engineState.settings.placement)
            settings_.setString("placement",
                                std::string(rawValue(*engineState.settings.placement)));
    }
    // Reading first avoids a needless write to the store on each engine change.
    if (!engineState.textSizePending && settings_.boolRead("textSizePending"))
        settings_.remove("textSizePending");
    if (const auto* failure = engineState.phase.failure();
        failure && failure->kind == EngineFailure::Kind::permission)
        checkScreenCaptureAccess();
    set(&ModelState::advertisedName, engineState.serviceName);

    // Only a peer that is being streamed to counts for the route, the stored pairing and the last
    // device.
    if (const auto* peer = engineState.phase.peer(); peer && isStreaming(engineState.phase)) {
        set(&ModelState::lastStreamedRoute, std::optional<ConnectionRoute>(peer->route));
        // Written once, when it changes: every write re-reads the settings file under its lock.
        if (!isDemo() && !pairedBefore) settings_.setBool("hasPairedOnce", true);
        // Overwritten only by a real id, so the last streamed device stays known, while
        // currentDeviceID follows the engine even to none.
        if (engineState.receiverDeviceID) {
            set(&ModelState::lastStreamedDeviceID, engineState.receiverDeviceID);
            // The last argument is true only for the change that enters streaming, and false for
            // later reports during the same stream.
            if (noteStreamingDevice)
                noteStreamingDevice(*engineState.receiverDeviceID, *peer, !isStreaming(oldPhase));
        }
    }
    // Called on every accepted change, after phase, live state and device are up to date. It gets
    // the old phase because the model no longer holds it.
    if (pairingEngineChanged) pairingEngineChanged(oldPhase);

    // The phone can change this setting through the engine, so a difference is taken into the
    // model and stored for the next start. Equal values cause no write.
    if (state_.textSize != engineState.settings.textSize) {
        set(&ModelState::textSize, engineState.settings.textSize);
        settings_.setString("textSize", std::string(ModelSettings::name(state_.textSize)));
    }
    if (state_.quality != engineState.settings.quality) {
        set(&ModelState::quality, engineState.settings.quality);
        settings_.setString("quality", std::string(ModelSettings::name(state_.quality)));
    }
    if (state_.tcpPort != engineState.port || state_.udpPort != engineState.udpPort) {
        // Both ports in one change: a listener that moved is never seen beside the other
        // listener's old port (the console would name a port nothing listens on).
        state_.tcpPort = engineState.port;
        // Direct assignment skips what set does, so changed and afterSet are called by hand, and
        // only once both ports are in place.
        state_.udpPort = engineState.udpPort;
        changed();
        afterSet(&ModelState::tcpPort);
        afterSet(&ModelState::udpPort);
        // Every offered address carries the port, so the list has to be rebuilt when it moves.
        refreshAddresses();
        recheckFirewallIfTargetMoved();
    }

    // Listener settings wait for an idle phase. Direct connect is queued only if it was never
    // applied or its applied value differs from the effective one; the link keys are queued on
    // each idle change.
    if (ListenerSettings::isIdle(state_.phase)) {
        if (!state_.appliedDirectConnect ||
            *state_.appliedDirectConnect != effectiveDirectConnect())
            later([](MacAppModel& model) { model.applyDirectConnectChange(); });
        later([](MacAppModel& model) { model.applyLinkKeys(false); });
    }
}

// Picks the first usable name: a non-empty nickname stored for the device id, then the name the
// phone sent, cleaned and limited to 32, then "iPhone". An empty nickname counts as none. Without
// a peer the nickname is not looked up at all.
std::string MacAppModel::deviceNameOf(const EngineState& engineState) const {
    const auto* peer = engineState.phase.peer();
    if (!peer) return "iPhone";
    if (engineState.receiverDeviceID) {
        const auto named = state_.deviceNicknames.find(*engineState.receiverDeviceID);
        if (named != state_.deviceNicknames.end() && !named->second.empty()) return named->second;
    }
    return DisplayText::clean(peer->clientName, 32, "iPhone");
}

// Phases are compared by log name, so a change of detail within the same named phase is not
// announced. Phases other than the three below pass silently.
void MacAppModel::announcePhaseChange(const Phase& before, const Phase& after) {
    if (isDemo() || !announce || before.logName() == after.logName()) return;
    if (after.is(PhaseKind::failed)) {
        announce("始められませんでした。メニューに理由があります");
    } else if (after.is(PhaseKind::lingering)) {
        // The streaming branch requires an earlier stored pairing; the first connection is
        // announced by noteFirstConnect, together with a drag hint.
        announce("iPhone が離れました。しばらく画面を残します");
    } else if (after.is(PhaseKind::streaming) && settings_.boolRead("hasPairedOnce") && engine_) {
        announce(deviceNameOf(engine_->state()) + " に表示を始めました");
    }
}

// The order of steps carries the result: the try window is opened first, then the model asks
// whether it is there, and the notice, spoken hint and log entry all follow that answer. An
// unknown phone side is treated as right.
void MacAppModel::noteFirstConnect(const EngineState& engineState) {
    if (isDemo()) return;
    const PhoneSide side = phoneSide().value_or(PhoneSide::right);
    if (services_.ui && engineState.virtualDisplayID)
        services_.ui->openDragTryWindow(*engineState.virtualDisplayID, uiSide(side));
    // Asks for the window's display instead of assuming that opening worked. Without a window, the
    // hint describes dragging over the screen edge on the phone's side, for example the left edge
    // for left.
    const bool tryWindowShown = services_.ui && services_.ui->dragTryWindowDisplay().has_value();
    std::optional<std::uint32_t> screen;
    if (services_.ui)
        screen = services_.ui->showFirstConnectNotice(uiSide(side), tryWindowShown,
                                                      engineState.virtualDisplayID);
    const std::string name =
        isStreaming(engineState.phase) ? deviceNameOf(engineState) : std::string("iPhone");
    const std::string hint = withoutBars(tryWindowShown ? tryWindowHint : dragHint(side));
    if (announce) announce(name + " に表示を始めました。" + hint);
    // Logged even when no announcer is set. The screen is null when there is no UI or the notice
    // reported no screen.
    log("first_connect_notice",
        {{"placement", std::string(sideName(side))},
         {"try_window", tryWindowShown},
         {"screen", screen ? JSONValue(static_cast<std::int64_t>(*screen)) : JSONValue(nullptr)}});
}

// Stores the particular reason under its own key, while the model keeps one shared flag that is
// only ever raised here. In a demo the flag is raised but nothing is stored.
void MacAppModel::notePointerRelevant(std::string_view key) {
    if (!isDemo() && !settings_.boolRead(key)) settings_.setBool(key, true);
    if (!state_.pointerRelevant) set(&ModelState::pointerRelevant, true);
}

// Needs pointerRelevant to be set already, which is why handleEngineChange calls
// notePointerRelevant before this. It also does nothing once permission is granted or while touch
// input is turned off.
void MacAppModel::startPointerWatch() {
    if (isDemo() || state_.pointerPermitted || !state_.acceptTouchInput || !state_.pointerRelevant)
        return;
    // The watch is changed on a copy and handed back through set, so the new value reaches the
    // model as a normal state change.
    PointerAccessWatch watch = state_.accessWatch;
    watch.begin(now());
    set(&ModelState::accessWatch, watch);
    // begin runs on every call, but a timer that is already active is kept, so repeated denials do
    // not stack up timers.
    if (pointerWatchTimer_.isActive() || !state_.accessWatch.isWatching() || !services_.main)
        return;
    std::weak_ptr<MacAppModel> weak = weak_from_this();
    // Each tick only refreshes the permission. The weak pointer lets the model be destroyed while
    // the timer's callback still exists.
    pointerWatchTimer_ = services_.main->postRepeating(1'000'000'000, 1'000'000'000, [weak] {
        if (auto model = weak.lock()) model->refreshPointerPermission();
    });
}

}  // namespace duvela
