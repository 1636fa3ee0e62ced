/*
 * Holds one ModelState and keeps the stored settings, the engine and the subscribers in step with
 * it. The hooks save a changed field and hand it to a running engine as an edited copy of that
 * engine's settings; subscribers are told merely that something changed and read the state
 * themselves. A model is built in two steps, make and then construct, and a demo scene name
 * replaces many machine and store readings with canned values. Changes to direct connect and link
 * keys reach the listener through restartListener, partly by work posted for a later turn.
 */
#include "Duvela/Model/MacAppModel.h"

#include <algorithm>

#include "Duvela/Model/DemoData.h"
#include "Duvela/Model/Policies/AcceptStartPolicy.h"
#include "Duvela/Model/Policies/ListenerSettings.h"
#include "Duvela/Model/Policies/MacAttention.h"
#include "Duvela/Model/Policies/UpdatePolicies.h"
#include "DuvelaCommon/PairingSecretStore.h"
#include "DuvelaMacCore/Engine/ReceiverDeviceNotice.h"
#include "DuvelaMacCore/Trust/DeviceNicknames.h"
#include "DuvelaMacCore/Trust/PairingBook.h"

namespace duvela {

namespace {

constexpr std::string_view pointerRelaunchAnnouncement =
    "許可が付きました。Duvela を開き直すと使えます";
constexpr std::string_view pointerRequestAnnouncement =
    "iPhone のタッチで操作するには、X サーバーの XTest が必要です";

// Gives a set, so two device lists compare equal whatever their order. devicesDidChange relies on
// this: a new nickname or a reordered list is no change of ids.
std::set<std::string> idsOf(const std::vector<PairedDevice>& devices) {
    std::set<std::string> ids;
    for (const auto& device : devices) ids.insert(device.id);
    return ids;
}

// Keeps the order of the device list, unlike idsOf; the link key plan is worked out from this
// list.
std::vector<std::string> idListOf(const std::vector<PairedDevice>& devices) {
    std::vector<std::string> ids;
    for (const auto& device : devices) ids.push_back(device.id);
    return ids;
}

// In these four scenes refreshPointerPermission shows the permission as missing. One of them,
// settings-pointer-relaunch, also shows that a relaunch is needed.
bool isDemoPointerDenied(const std::string& scene) {
    return scene == "streaming-pointer-denied" || scene == "settings-pointer-needed" ||
           scene == "settings-pointer-relaunch" || scene == "streaming-touch-wanted";
}

}  // namespace

// The setup runs in construct and not in the constructor because weak_from_this, which later()
// uses, yields an empty pointer until a shared_ptr owns the object.
std::shared_ptr<MacAppModel> MacAppModel::make(Services services, std::optional<std::string> demo) {
    std::shared_ptr<MacAppModel> model(new MacAppModel(std::move(services), std::move(demo)));
    model->construct();
    return model;
}

// settings_ is built from services_ and demo_, so both must be declared before it in the class:
// members are initialised in the order of declaration, not in the order written here.
MacAppModel::MacAppModel(Services services, std::optional<std::string> demo)
    : services_(std::move(services)),
      demo_(std::move(demo)),
      settings_(services_.settings, demo_.has_value()) {}

MacAppModel::~MacAppModel() {
    // Releasing the model stops nothing; it only lets go of what it held.
    if (engine_ && engineObserver_) engine_->removeObserver(*engineObserver_);
}

void MacAppModel::construct() {
    // Fields are stored directly here: construction notifies nobody and runs no hook.
    state_.requestedScreenCapture = settings_.boolRead("requestedScreenCapture");
    state_.directConnect = settings_.objectRead("directConnect");
    state_.directLinkOffered = services_.system.offersDirectLink;
    state_.loginSuggestionDismissed = settings_.boolRead("loginSuggestionDismissed");
    // One stored mark out of the three is enough to make the pointer settings relevant.
    state_.pointerRelevant = settings_.boolRead("pointerEverDenied") ||
                             settings_.boolRead("requestedPointerAccess") ||
                             settings_.boolRead("touchWantedSeen");

    // The reload holds nothing of the model: the secret store outlives every cache use.
    auto keychain = isDemo() ? nullptr : services_.pairingKeychain;
    // In a demo the captured pointer is null, so a lookup comes back empty and no real secret is
    // read.
    deviceSecrets_ = std::make_unique<DeviceSecretCache>(
        [keychain](const std::string& id) -> std::optional<Bytes> {
            if (!keychain) return std::nullopt;
            auto secret = keychain->load(std::string(PairingRegistry::secretPrefix) + id);
            // There are two layers to check: the outer one is empty when load gave no result, the
            // inner one when it gave a result without a secret. Both become "no secret" for the
            // cache.
            if (!secret || !*secret) return std::nullopt;
            return **secret;
        });

    if (!isDemo()) {
        if (const auto data = settings_.data("newDeviceNotice")) {
            // The view borrows the bytes held by data, so it must not outlive this block. A notice
            // that cannot be decoded leaves the field empty.
            state_.newDeviceNotice = NewDeviceNotice::decodeJSON(
                std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
        }
    }
    state_.welcomeSeenWithPermission = settings_.boolRead("welcomeSeenWithPermission");

    state_.acceptOnLaunch = settings_.objectRead("acceptOnLaunch");
    state_.lingerSeconds = settings_.lingerSeconds();
    state_.didShowWelcome = settings_.boolRead("didShowWelcome");
    state_.keepDisplayAwake = settings_.boolRead("keepDisplayAwake");
    state_.smoothMotion = settings_.objectRead("smoothMotion");
    state_.acceptTouchInput = settings_.objectRead("acceptTouchInput");
    state_.acceptKeyboardInput = settings_.objectRead("acceptKeyboardInput");

    // Changes inside the updater reach the subscribers by the same route as changes to the state.
    updater_.onChange = [this] { changed(); };

    // This has to follow the reads above, because a demo overwrites some of them: directConnect
    // becomes true whatever the store said.
    if (isDemo()) {
        state_.textSize = TextSizePreference::standard;
        state_.quality = StreamQuality::standard;
        state_.placement.reset();
        state_.directConnect = true;
        state_.computerName = "MacBook Pro";
        state_.deviceListLoad = PairingRegistry::ListLoad::loaded(DemoData::devices());
        state_.devices = DemoData::devices();
        state_.deviceNicknames = DemoData::nicknames(demo_);
    } else {
        state_.textSize = settings_.textSize();
        state_.quality = settings_.quality();
        state_.placement = settings_.placement();
        if (services_.loadPairedDevices) {
            state_.deviceListLoad = services_.loadPairedDevices();
            // After a failed load devices stays empty while deviceListLoad keeps the kind of
            // result, so "nothing paired" and "could not be read" remain distinguishable.
            if (state_.deviceListLoad.kind == PairingRegistry::ListLoad::Kind::loaded)
                state_.devices = state_.deviceListLoad.devices;
        }
        if (services_.settings) state_.deviceNicknames = DeviceNicknames::load(*services_.settings);
        const auto name =
            services_.system.computerName ? services_.system.computerName() : std::nullopt;
        state_.computerName = name.value_or("Mac");
        if (services_.makeLogger) logger_ = services_.makeLogger();
    }
    refreshLoginItemStatus();
}

// MARK: observation

MacAppModel::SubscriptionID MacAppModel::subscribe(std::function<void()> changedCallback) {
    // Ids count upwards and are not handed out again, so a stale id passed to unsubscribe cannot
    // remove a later subscriber.
    const auto id = nextSubscription_++;
    subscribers_.emplace(id, std::move(changedCallback));
    return id;
}

void MacAppModel::unsubscribe(SubscriptionID id) {
    subscribers_.erase(id);
}

void MacAppModel::changed() {
    ++changeCount_;
    // A subscriber may unsubscribe (itself or another) while being told.
    std::vector<SubscriptionID> ids;
    // The loop below walks this copy of the ids and looks each one up again, since erasing an
    // entry would invalidate an iterator standing on it. A subscriber added during the round is
    // not in the copy and first hears of the next change.
    for (const auto& [id, callback] : subscribers_) ids.push_back(id);
    for (const auto id : ids) {
        const auto it = subscribers_.find(id);
        if (it == subscribers_.end()) continue;
        // Called through a copy, because the callback may erase the very map entry it is stored in
        // while it is still running.
        auto callback = it->second;
        callback();
    }
}

void MacAppModel::log(std::string_view event, LogFields fields) {
    if (logger_) logger_->log(event, std::move(fields));
}

// Posts body to services_.main. The weak pointer does not keep the model alive while the work
// waits: if the model is gone by then, body is dropped. During the run the locked pointer holds
// it. Without a main the body is dropped too, not run at once.
void MacAppModel::later(std::function<void(MacAppModel&)> body) {
    if (!services_.main) return;
    std::weak_ptr<MacAppModel> weak = weak_from_this();
    services_.main->post([weak, body = std::move(body)] {
        if (auto model = weak.lock()) body(*model);
    });
}

// lingerSeconds is the one double field with an effect beyond the state. The new value must
// already be stored when this runs, since it is read back from state_.
void MacAppModel::doubleHook(double ModelState::*field) {
    if (field != &ModelState::lingerSeconds) return;
    settings_.setReal("lingerSeconds", state_.lingerSeconds);
    applyToEngine([&](EngineSettings& s) { s.lingerSeconds = state_.lingerSeconds; });
}

// Finds out which field changed by comparing member pointers and reads the new value from state_,
// so the field must be stored first. A bool field not named here is neither saved nor passed to
// the engine, so a new persistent switch needs its own branch.
void MacAppModel::boolHook(bool ModelState::*field) {
    const bool value = state_.*field;
    if (field == &ModelState::acceptOnLaunch) {
        settings_.setBool("acceptOnLaunch", value);
    } else if (field == &ModelState::didShowWelcome) {
        settings_.setBool("didShowWelcome", value);
    } else if (field == &ModelState::loginSuggestionDismissed) {
        settings_.setBool("loginSuggestionDismissed", value);
    } else if (field == &ModelState::welcomeSeenWithPermission) {
        settings_.setBool("welcomeSeenWithPermission", value);
    } else if (field == &ModelState::directConnect) {
        settings_.setBool("directConnect", value);
        // The engine gets the effective value, not the raw switch, because the offer of a direct
        // link and the paired devices count as well. The call after this one looks at whether the
        // listener has to restart for it.
        applyToEngine([&](EngineSettings& s) { s.directConnect = effectiveDirectConnect(); });
        applyDirectConnectChange();
    } else if (field == &ModelState::keepDisplayAwake) {
        settings_.setBool("keepDisplayAwake", value);
        applyToEngine([&](EngineSettings& s) { s.keepDisplayAwake = value; });
    } else if (field == &ModelState::smoothMotion) {
        settings_.setBool("smoothMotion", value);
        applyToEngine([&](EngineSettings& s) { s.displayRefresh = value ? 120.0 : 60.0; });
        // Reads the engine's own view of the refresh plan, so it has to come after the new rate of
        // 120 or 60 was applied.
        updateRefreshPlan();
    } else if (field == &ModelState::acceptTouchInput) {
        settings_.setBool("acceptTouchInput", value);
        applyToEngine([&](EngineSettings& s) { s.acceptPointerInput = value; });
        // With touch turned off there is no permission left to wait for. The notice update that
        // follows then withdraws a pending notice, since that requires acceptTouchInput.
        if (!value) stopPointerWatch();
        updatePointerNoticePending();
    } else if (field == &ModelState::acceptKeyboardInput) {
        settings_.setBool("acceptKeyboardInput", value);
        applyToEngine([&](EngineSettings& s) { s.acceptKeyboardInput = value; });
    } else if (field == &ModelState::showSettings) {
        // Closing the settings also closes the two pages inside them; otherwise they would still
        // be marked open the next time the settings appear.
        if (!value) {
            set(&ModelState::showMoreSettings, false);
            set(&ModelState::showSupportPage, false);
        }
    } else if (field == &ModelState::showDevices) {
        // Opening the device list counts as having seen the new device. The check avoids reporting
        // a change when there is no notice to clear.
        if (value && state_.newDeviceNotice)
            set(&ModelState::newDeviceNotice, std::optional<NewDeviceNotice>());
    }
}

// Starts from the settings the engine holds now and lets change edit that copy, so fields it does
// not touch keep their values. That matters for userPaused and viewOnlyDevices, which
// engineSettings does not fill in. Without an engine nothing happens, and the value remains in
// state_.
void MacAppModel::applyToEngine(const std::function<void(EngineSettings&)>& change,
                                SettingsCause cause) {
    if (!engine_) return;
    EngineSettings settings = engine_->state().settings;
    change(settings);
    engine_->apply(settings, cause);
}

// Builds a complete set from the state, for use where there are no earlier engine settings to
// edit. A setting that can change while an engine runs needs both a line here and its own
// applyToEngine call.
EngineSettings MacAppModel::engineSettings() const {
    EngineSettings s;
    s.textSize = state_.textSize;
    s.quality = state_.quality;
    s.placement = state_.placement;
    s.acceptPointerInput = state_.acceptTouchInput;
    s.acceptKeyboardInput = state_.acceptKeyboardInput;
    s.pointerNeedsRelaunch = state_.pointerNeedsRelaunch;
    s.directConnect = effectiveDirectConnect();
    s.lingerSeconds = state_.lingerSeconds;
    s.displayRefresh = state_.smoothMotion ? 120.0 : 60.0;
    s.keepDisplayAwake = state_.keepDisplayAwake;
    return s;
}

// MARK: settings

void MacAppModel::setTextSize(TextSizePreference size) {
    set(&ModelState::textSize, size);
    settings_.setString("textSize", std::string(ModelSettings::name(size)));
    // A size chosen outside preparing and streaming is marked as pending in the store. During
    // those two phases the mark is left as it was.
    if (!state_.phase.is(PhaseKind::preparing) && !state_.phase.is(PhaseKind::streaming))
        settings_.setBool("textSizePending", true);
    applyToEngine([&](EngineSettings& s) { s.textSize = size; });
}

void MacAppModel::setQuality(StreamQuality quality) {
    set(&ModelState::quality, quality);
    settings_.setString("quality", std::string(ModelSettings::name(quality)));
    applyToEngine([&](EngineSettings& s) { s.quality = quality; });
}

void MacAppModel::setPlacement(PlacementChoice choice) {
    // Automatic is represented by the absence of a side: the optional stays empty and the stored
    // key is removed instead of being given a value. placementChoice turns the empty optional back
    // into automatic.
    std::optional<PhonePlacement> placement;
    if (choice == PlacementChoice::left) placement = PhonePlacement::left;
    if (choice == PlacementChoice::right) placement = PhonePlacement::right;
    set(&ModelState::placement, placement);
    if (placement)
        settings_.setString("placement", std::string(rawValue(*placement)));
    else
        settings_.remove("placement");
    applyToEngine([&](EngineSettings& s) { s.placement = placement; });
}

MacAppModel::PlacementChoice MacAppModel::placementChoice() const {
    if (!state_.placement) return PlacementChoice::automatic;
    return *state_.placement == PhonePlacement::left ? PlacementChoice::left
                                                     : PlacementChoice::right;
}

// The live report names the Mac's side, so the phone is on the opposite one: macSide left gives
// right. It takes precedence over the user's choice, even if that was left. With neither a report
// nor a choice there is no side to give.
std::optional<MacAppModel::PhoneSide> MacAppModel::phoneSide() const {
    if (state_.live.macSide) {
        switch (*state_.live.macSide) {
            case MacSide::left:
                return PhoneSide::right;
            case MacSide::right:
                return PhoneSide::left;
            case MacSide::above:
                return PhoneSide::below;
            case MacSide::below:
                return PhoneSide::above;
        }
    }
    if (!state_.placement) return std::nullopt;
    return *state_.placement == PhonePlacement::left ? PhoneSide::left : PhoneSide::right;
}

// Reads the store again and brings the state into line with it, for settings that were changed
// other than through this model's setters.
void MacAppModel::reapplySettings() {
    if (isDemo()) return;
    // Equal values are skipped because set would run the field's hook again. For directConnect,
    // for example, that means another pass to the engine and another look at whether to restart
    // the listener.
    const auto assignIfDifferent = [&](bool ModelState::*field, bool value) {
        if (state_.*field != value) set(field, value);
    };
    assignIfDifferent(&ModelState::acceptOnLaunch, settings_.objectRead("acceptOnLaunch"));
    assignIfDifferent(&ModelState::directConnect, settings_.objectRead("directConnect"));
    if (state_.lingerSeconds != settings_.lingerSeconds())
        set(&ModelState::lingerSeconds, settings_.lingerSeconds());
    assignIfDifferent(&ModelState::keepDisplayAwake, settings_.boolRead("keepDisplayAwake"));
    assignIfDifferent(&ModelState::smoothMotion, settings_.objectRead("smoothMotion"));
    assignIfDifferent(&ModelState::acceptTouchInput, settings_.objectRead("acceptTouchInput"));
    assignIfDifferent(&ModelState::acceptKeyboardInput,
                      settings_.objectRead("acceptKeyboardInput"));
    assignIfDifferent(&ModelState::welcomeSeenWithPermission,
                      settings_.boolRead("welcomeSeenWithPermission"));
    assignIfDifferent(&ModelState::loginSuggestionDismissed,
                      settings_.boolRead("loginSuggestionDismissed"));
    assignIfDifferent(&ModelState::didShowWelcome, settings_.boolRead("didShowWelcome"));
    assignIfDifferent(&ModelState::requestedScreenCapture,
                      settings_.boolRead("requestedScreenCapture"));
    set(&ModelState::textSize, settings_.textSize());
    set(&ModelState::quality, settings_.quality());
    set(&ModelState::placement, settings_.placement());
    std::optional<NewDeviceNotice> notice;
    if (const auto data = settings_.data("newDeviceNotice"))
        notice = NewDeviceNotice::decodeJSON(
            std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    // Assigned whether or not it differs: an unreadable stored notice is removed here.
    set(&ModelState::newDeviceNotice, notice);
    if (services_.loadPairedDevices) {
        set(&ModelState::deviceListLoad, services_.loadPairedDevices());
        // Starts empty, so a list that cannot be loaded clears the devices instead of leaving the
        // earlier ones in place.
        std::vector<PairedDevice> devices;
        if (state_.deviceListLoad.kind == PairingRegistry::ListLoad::Kind::loaded)
            devices = state_.deviceListLoad.devices;
        set(&ModelState::devices, std::move(devices));
    }
    if (services_.settings)
        set(&ModelState::deviceNicknames, DeviceNicknames::load(*services_.settings));
}

// MARK: refresh operations

void MacAppModel::refreshPointerPermission() {
    if (isDemo()) {
        const bool denied = isDemoPointerDenied(*demo_);
        set(&ModelState::pointerPermitted, !denied);
        set(&ModelState::pointerNeedsRelaunch, *demo_ == "settings-pointer-relaunch");
        set(&ModelState::pointerRelevant, denied);
        return;
    }
    // A probe the system does not supply counts as permission not given.
    const bool post = services_.system.mayPostEvents && services_.system.mayPostEvents();
    bool ax = false;
    if (post) {
        const auto& last = state_.accessWatch.last;
        // While events may be posted, accessibility is not asked about again: the last reading is
        // carried over, or true is assumed if there is none. A first reading with post true
        // therefore records ax as true as well.
        ax = !last || last->ax;
    } else {
        ax = services_.system.accessibilityTrusted && services_.system.accessibilityTrusted();
    }
    // observe changes the watch itself, so it works on a copy that is then stored whole.
    PointerAccessWatch watch = state_.accessWatch;
    const auto observation = watch.observe(post, ax, now());
    state_.accessWatch = watch;
    // Observers of the watch hear of every reading, changed or not.
    changed();
    if (observation.logChange) log("pointer_access", {{"post", post}, {"ax", ax}});
    // The engine is asked to look again when the outcome differs from the stored one, not at each
    // reading, so repeated polling costs it nothing.
    if (observation.permitted != state_.pointerPermitted) {
        set(&ModelState::pointerPermitted, observation.permitted);
        if (engine_) engine_->perform(EngineCommand::refreshPointerPermission);
    }
    if (observation.needsRelaunch != state_.pointerNeedsRelaunch) {
        set(&ModelState::pointerNeedsRelaunch, observation.needsRelaunch);
        applyToEngine(
            [&](EngineSettings& s) { s.pointerNeedsRelaunch = observation.needsRelaunch; });
        // This tests the pending flag as it stood before this reading. If the notice is already
        // up, updatePointerNoticePending below sees no change and returns without a word, so the
        // news that a relaunch is now needed has to be announced here.
        if (observation.needsRelaunch && state_.pointerNoticePending && announce)
            announce(std::string(pointerRelaunchAnnouncement));
    }
    if (!observation.keepWatching) stopPointerWatch();
    updatePointerNoticePending();
}

// The timer is cancelled even if the watch has already ended. The early return then spares
// subscribers a change that did not happen.
void MacAppModel::stopPointerWatch() {
    pointerWatchTimer_.cancel();
    if (!state_.accessWatch.isWatching()) return;
    PointerAccessWatch watch = state_.accessWatch;
    watch.stop();
    set(&ModelState::accessWatch, watch);
}

void MacAppModel::updatePointerNoticePending() {
    bool wanted = false;
    if (state_.live.receiverWantsTouch) {
        const auto dismissed = settings_.strings("pointerNoticeDismissedDevices");
        // Without a current device id there is no dismissal to match, so the wish stands. If
        // device A dismissed the notice, A's wish is ignored while B's still counts.
        wanted = !state_.currentDeviceID || std::find(dismissed.begin(), dismissed.end(),
                                                      *state_.currentDeviceID) == dismissed.end();
    }
    // Three things must hold: touch is accepted, the permission is missing, and there is either a
    // recorded denial or a wish that was not dismissed. A recorded denial makes the notice due
    // even for a device that dismissed it.
    const bool due = state_.acceptTouchInput && !state_.pointerPermitted &&
                     (state_.live.pointerDeniedAt.has_value() || wanted);
    // Returning on no change is what limits the announcement below to the moment the notice
    // becomes due; this method is called from several places and after each permission reading.
    if (due == state_.pointerNoticePending) return;
    set(&ModelState::pointerNoticePending, due);
    if (due && !isDemo() && announce)
        announce(std::string(state_.pointerNeedsRelaunch ? pointerRelaunchAnnouncement
                                                         : pointerRequestAnnouncement));
}

bool MacAppModel::lowPowerMode() const {
    return services_.system.lowPowerMode && services_.system.lowPowerMode();
}

// Outside a demo, a missing probe leaves its field empty, which stays distinct from a reading that
// says Wi-Fi is off.
void MacAppModel::refreshWiFiState() {
    if (isDemo()) {
        set(&ModelState::wifiPowerOn, std::optional<bool>(*demo_ != "listening-checks-wifi-off"));
        set(&ModelState::wifiBand, std::optional<WiFiBand>(WiFiBand::ghz5));
        return;
    }
    set(&ModelState::wifiPowerOn,
        services_.system.wifiPowerOn ? services_.system.wifiPowerOn() : std::nullopt);
    set(&ModelState::wifiBand,
        services_.system.wifiBand ? services_.system.wifiBand() : std::nullopt);
}

void MacAppModel::refreshLoginItemStatus() {
    if (isDemo() || !services_.system.loginItemStatus) return;
    set(&ModelState::loginItemStatus, services_.system.loginItemStatus());
}

// Outside a demo the state is not touched here, and without an engine the call has no effect.
void MacAppModel::setUserPaused(bool paused) {
    if (isDemo()) {
        set(&ModelState::userPaused, paused);
        return;
    }
    // The engine's report brings the flag back into the model.
    applyToEngine([&](EngineSettings& s) { s.userPaused = paused; });
}

void MacAppModel::setPhase(Phase phase) {
    set(&ModelState::phase, std::move(phase));
}

// Checks whether an update that was put off can be installed now. It judges the phase in state_,
// so the new phase must be stored before this runs.
void MacAppModel::phaseDidChange() {
    const bool postponed = updater_.state().postponedVersion.has_value();
    // True when there is an engine that is not accepting. Having no engine gives false, not true.
    const bool engineNotAccepting = engine_ && !state_.accepting;
    if (!UpdateRelaunchPolicy::shouldInstallPostponed(postponed, state_.phase.kind(),
                                                      state_.acceptGate.shuttingDown,
                                                      state_.removingDuvela, engineNotAccepting))
        return;
    log("update_postponed_install", {{"reason", "display_ended"}});
    // Taken as the banner's button takes it: the version goes with the install, so an install
    // that fails leaves no banner whose button has nothing behind it.
    updater_.installPostponedUpdate();
}

// Sets the base a demo scene builds on and does nothing in a real run. Both ports get the number
// that connectionFacts reports as the fixed port, so the two agree in the checks.
void MacAppModel::applyDemoBase(bool accepting, bool hasScreenCapture, bool requestedScreenCapture,
                                std::vector<LocalAddress> addresses) {
    if (!isDemo()) return;
    set(&ModelState::accepting, accepting);
    set(&ModelState::hasScreenCapture, hasScreenCapture);
    set(&ModelState::requestedScreenCapture, requestedScreenCapture);
    set(&ModelState::addresses, std::move(addresses));
    set(&ModelState::tcpPort, std::optional<std::uint16_t>(47123));
    set(&ModelState::udpPort, std::optional<std::uint16_t>(47123));
}

// Feeds a scene's phase and live record into the state and works out the fields that depend on
// them, such as the battery and external display flags.
void MacAppModel::applyDemoEngineState(Phase phase, EngineLive live) {
    if (!isDemo()) return;
    setPhase(std::move(phase));
    set(&ModelState::live, live);
    set(&ModelState::localNetworkDenied, live.localNetworkDenied);
    set(&ModelState::externalDisplayNotice, live.externalDisplayUnstableAt.has_value());
    const auto notice =
        ReceiverDeviceNotice::make(live.receiverBattery, live.receiverCharging, std::nullopt);
    set(&ModelState::receiverBatteryCritical,
        notice.battery.level == ReceiverDeviceNotice::BatteryCase::critical);
    // Comes last because it reads the live record stored above.
    updatePointerNoticePending();
}

void MacAppModel::applyDemoRefreshFlags(bool value) {
    if (!isDemo()) return;
    set(&ModelState::refreshDiffersFromPlan, value);
    set(&ModelState::refreshAppliesOnReconnect, value);
}

// MARK: accepting, engine changes and the lifecycle: Duvela/Lifecycle/

// MARK: direct connect and link keys

bool MacAppModel::effectiveDirectConnect() const {
    // The result depends on the paired devices as well as the switch, so it can change when the
    // first device is added or the last one removed. devicesDidChange posts a new check for those
    // two moments.
    return ListenerSettings::wantsDirectConnect(directConnectInForce(), !state_.devices.empty());
}

// A stored switch has no force where no direct link is offered. With linuxDefaults, for instance,
// this is false whatever the user chose.
bool MacAppModel::directConnectInForce() const {
    return state_.directLinkOffered && state_.directConnect;
}

void MacAppModel::applyDirectConnectChange() {
    if (isDemo()) return;
    // applyWhenIdle decides from the wanted value, the one the listener was started with, the
    // phase and any open pairing screen. A refusal is not recorded here; pairingScreensDidChange
    // asks again once the last pairing screen closes.
    if (!ListenerSettings::applyWhenIdle(effectiveDirectConnect(), state_.appliedDirectConnect,
                                         state_.accepting, state_.phase, pairingScreenOpen()))
        return;
    restartListener("direct_connect_applied",
                    {{"on", effectiveDirectConnect()}, {"setting", state_.directConnect}},
                    "macRelaunch");
}

bool MacAppModel::directConnectPending() const {
    if (!state_.directLinkOffered) return false;
    // demo_ is an optional, and comparing an empty one with a string gives false, so a real run
    // passes this line without a separate check.
    if (demo_ == "settings-direct-pending") return true;
    // Neither the phase nor the pairing screen is passed here, unlike in
    // directConnectApplicableNow, so a change can be pending at a time when it cannot yet be
    // applied.
    return ListenerSettings::userChangePending(
        effectiveDirectConnect(), state_.appliedDirectConnect, state_.accepting,
        state_.directConnect, state_.appliedDirectConnectSetting);
}

bool MacAppModel::directConnectApplicableNow() const {
    if (!state_.directLinkOffered) return false;
    if (demo_ == "settings-direct-pending") return true;
    return ListenerSettings::canApplyNow(effectiveDirectConnect(), state_.appliedDirectConnect,
                                         state_.accepting, state_.phase, pairingScreenOpen(),
                                         state_.directConnect, state_.appliedDirectConnectSetting);
}

void MacAppModel::applyDirectConnectNow() {
    // Asks again at the moment of the call, since the phase or a pairing screen may have changed
    // after the choice was offered.
    if (isDemo() || !directConnectApplicableNow()) return;
    restartListener("direct_connect_applied_now",
                    {{"on", effectiveDirectConnect()}, {"setting", state_.directConnect}},
                    "macRelaunch");
}

void MacAppModel::applyLinkKeys(bool afterGrant) {
    if (isDemo() || !state_.accepting) return;
    const auto ids = idListOf(state_.devices);
    // The keeper is created at the first need and kept. If the store cannot be had, nothing is
    // remembered and the next call tries again.
    if (!linkKeeper_ && services_.linkKeyStore) {
        if (auto store = services_.linkKeyStore()) linkKeeper_.emplace(std::move(*store));
    }
    if (!linkKeeper_) return;
    if (!linkKeeper_->needsRestart(state_.appliedLinkKeys, ids,
                                   ListenerSettings::isIdle(state_.phase), pairingScreenOpen(),
                                   afterGrant))
        return;
    // Fetched before the restart, so the log entry can set the new plan beside the one the
    // listener has been running with.
    const auto plan = linkKeeper_->applied(ids).first;
    LogFields fields{{"shared", plan.shared},
                     {"keys", static_cast<std::int64_t>(plan.identities.size())},
                     {"after_grant", afterGrant}};
    // Null in the log means that no link keys had been applied yet, which differs from keys that
    // were not shared.
    fields["was_shared"] =
        state_.appliedLinkKeys ? JSONValue(state_.appliedLinkKeys->shared) : JSONValue(nullptr);
    restartListener("link_keys_applied", std::move(fields), "macRelaunch");
}

// Stops the listener and starts it again so that it takes up changed settings. Returns false, with
// the listener left running, if the link keys could not be refreshed.
bool MacAppModel::restartListener(std::string_view event, LogFields fields, std::string reason) {
    // Must come before the stop: a failure here leaves the current listener untouched and raises
    // listenerRestartSkipped. Having no refresh function counts as success.
    if (services_.refreshLinkKeys && !services_.refreshLinkKeys()) {
        log("listener_restart_skipped", {{"for", std::string(event)}});
        set(&ModelState::listenerRestartSkipped, true);
        return false;
    }
    set(&ModelState::listenerRestartSkipped, false);
    log(event, std::move(fields));
    // Pending starts are cancelled before the stop and again before the start, so one left waiting
    // from earlier cannot come on top of either. The caller's reason goes with the stop.
    cancelPendingAcceptStart();
    startAccepting(false, std::move(reason));
    cancelPendingAcceptStart();
    startAccepting(true, "macStopped");
    return true;
}

// MARK: devices and pairing

void MacAppModel::devicesDidChange(const std::vector<PairedDevice>& previous) {
    // The view-only ids are worked out again for any change, since they depend on pending
    // replacements and on more than which ids are present.
    if (engine_) {
        PairingBook book;
        book.devices = state_.devices;
        book.pendingReplacements = state_.pendingReplacements;
        const auto viewOnly = book.viewOnlyDeviceIDs();
        applyToEngine([&](EngineSettings& s) { s.viewOnlyDevices = viewOnly; });
    }
    // Direct connect depends on whether any device is paired, not on how many. Going from none to
    // one posts this check; going from one to two does not, but the changed ids below still have
    // the link keys looked at. Both are posted because a restart would otherwise run in the middle
    // of the device change.
    if (previous.empty() != state_.devices.empty())
        later([](MacAppModel& model) { model.applyDirectConnectChange(); });
    if (idsOf(previous) != idsOf(state_.devices))
        later([](MacAppModel& model) { model.applyLinkKeys(false); });
}

// Acts at the moment the last viewer leaves: there were viewers before and there are none now.
// Restarts refused while a pairing screen was open get their second chance here.
void MacAppModel::pairingScreensDidChange(const PairingScreens& previous) {
    if (previous.viewers.empty() || !state_.pairingScreens.viewers.empty()) return;
    // A listener that has recorded no applied value counts as different, so the check is posted in
    // that case too.
    if (!state_.appliedDirectConnect || *state_.appliedDirectConnect != effectiveDirectConnect())
        later([](MacAppModel& model) { model.applyDirectConnectChange(); });
    later([](MacAppModel& model) { model.applyLinkKeys(false); });
}

void MacAppModel::setPairingAutoRetried(bool value) {
    PairingScreens screens = state_.pairingScreens;
    // The old screens are kept before the write so that the call at the end has something to
    // compare with. The viewers are not altered here, so this change alone sets off no new checks.
    screensBefore_ = screens;
    screens.autoRetried = value;
    state_.pairingScreens = screens;
    changed();
    pairingScreensDidChange(screensBefore_);
}

// Having no notice is stored as a missing key. Otherwise the JSON text is stored as bytes, the
// form that construct and reapplySettings decode.
void MacAppModel::persistNewDeviceNotice() {
    if (isDemo()) return;
    if (!state_.newDeviceNotice) {
        settings_.remove("newDeviceNotice");
        return;
    }
    const std::string json = state_.newDeviceNotice->encodeJSON();
    settings_.setData("newDeviceNotice", Bytes(json.begin(), json.end()));
}

// The map leads from the added device's id to the old one it replaces, and the old ones are
// returned. They come in the order of the device list; an old id no longer listed is left out, and
// one named twice appears once.
std::vector<PairedDevice> MacAppModel::devicesPendingReplacement() const {
    std::set<std::string> replaced;
    for (const auto& [added, old] : state_.pendingReplacements) replaced.insert(old);
    std::vector<PairedDevice> result;
    for (const auto& device : state_.devices)
        if (replaced.contains(device.id)) result.push_back(device);
    return result;
}

std::optional<Bytes> MacAppModel::loadDeviceSecret(const std::string& deviceID) const {
    if (isDemo() || !services_.pairingKeychain) return std::nullopt;
    // Asks the keychain directly and does not go through deviceSecrets_, so the answer is what is
    // stored now.
    auto secret =
        services_.pairingKeychain->load(std::string(PairingRegistry::secretPrefix) + deviceID);
    if (!secret || !*secret) return std::nullopt;
    return **secret;
}

bool MacAppModel::screenCaptureMissing() const {
    return !isDemo() && state_.hasLaunched &&
           MacAttention::screenCaptureMissingFor(state_.hasScreenCapture, state_.welcomeShowing);
}

// Collects the current conditions afresh at each call and leaves the verdict to MacAttention, so
// no separate flag has to be kept up to date.
bool MacAppModel::attention() const {
    MacAttention attention;
    attention.newDevice = state_.newDeviceNotice;
    attention.localNetworkDenied = state_.localNetworkDenied;
    attention.externalDisplayNotice = state_.externalDisplayNotice;
    attention.accepting = state_.accepting;
    attention.firewallBlocks = state_.firewall.blocksIncoming();
    attention.receiverBatteryCritical = state_.receiverBatteryCritical;
    attention.pointerNoticePending = state_.pointerNoticePending;
    attention.screenCaptureMissing = screenCaptureMissing();
    return attention.needsAttention();
}

bool MacAppModel::showsLoginSuggestion() const {
    return state_.loginItemStatus == LoginItemStatus::notRegistered &&
           !state_.loginSuggestionDismissed && !state_.runningFromMisplacedCopy;
}

// Stricter than showsLoginSuggestion: outside a demo a device must have been paired at some time,
// and in a demo the scene must be the one for this suggestion.
bool MacAppModel::showsLoginSuggestionInMenu() const {
    if (isDemo()) return *demo_ == "login-suggestion" && showsLoginSuggestion();
    return hasPairedOnce() && showsLoginSuggestion();
}

bool MacAppModel::hasPairedOnce() const {
    if (isDemo()) return *demo_ != "pairing-first" && *demo_ != "listening-first";
    // Read from the store at each call, as the state holds no copy.
    return settings_.boolRead("hasPairedOnce");
}

// MARK: refresh plan and connection controls

void MacAppModel::updateRefreshPlan() {
    if (engine_) {
        // One copy of the engine's state serves all three fields, so they describe the same
        // moment. A difference of rebuildOnArrival sets both flags; any other difference sets just
        // the first.
        const auto engineState = engine_->state();
        set(&ModelState::refreshDiffersFromPlan,
            engineState.refreshDifference != RefreshPlanDifference::same);
        set(&ModelState::refreshAppliesOnReconnect,
            engineState.refreshDifference == RefreshPlanDifference::rebuildOnArrival);
        set(&ModelState::plannedRefreshNote, engineState.effectiveRefresh.note);
        return;
    }
    set(&ModelState::refreshDiffersFromPlan, false);
    set(&ModelState::refreshAppliesOnReconnect, false);
    // Without an engine there is no plan to differ from. What remains is the low power note, shown
    // when smooth motion is on and the machine saves power.
    const bool lowPower = lowPowerMode();
    set(&ModelState::plannedRefreshNote, state_.smoothMotion && !isDemo() && lowPower
                                             ? std::optional(RefreshNote::lowPower)
                                             : std::nullopt);
}

// Turning smoothMotion off comes first, because its hook saves the choice and gives the engine the
// rate of 60 that applyRefresh then puts into effect. keepRefreshForExternalDisplay clears the
// alert and leaves the rate alone.
void MacAppModel::lowerRefreshForExternalDisplay() {
    set(&ModelState::smoothMotion, false);
    if (!engine_) return;
    engine_->perform(EngineCommand::clearExternalDisplayAlert);
    engine_->perform(EngineCommand::applyRefresh);
}

void MacAppModel::keepRefreshForExternalDisplay() {
    if (engine_) engine_->perform(EngineCommand::clearExternalDisplayAlert);
}

// A demo moves the phase itself, having no engine to do it. In a real run the engine gets the
// command and the phase is not touched here.
void MacAppModel::disconnectPhone() {
    if (isDemo()) {
        setPhase(Phase::listening());
        return;
    }
    if (engine_) engine_->perform(EngineCommand::disconnectReceiver);
}

void MacAppModel::dismissOtherReceiverWaiting() {
    if (isDemo()) {
        // The live record is replaced as a whole, so one time is cleared in a copy and the rest is
        // carried over.
        EngineLive live = state_.live;
        live.otherReceiverWaitingAt.reset();
        set(&ModelState::live, live);
        return;
    }
    if (engine_) engine_->perform(EngineCommand::dismissOtherReceiverWaiting);
}

// True when there is at least one wired address and none on Wi-Fi or tethering. Addresses of kind
// other do not count either way: wired with other gives true, other alone gives false, and so does
// an empty list.
bool MacAppModel::wiredOnly() const {
    bool wired = false;
    for (const auto& address : state_.addresses) {
        if (address.kind == LocalAddress::Kind::wifi ||
            address.kind == LocalAddress::Kind::tethering)
            return false;
        if (address.kind == LocalAddress::Kind::wired) wired = true;
    }
    return wired;
}

}  // namespace duvela
