// Turning accepting on and off. One engine per accepting period; a start that comes while the
// previous engine still lets go of its ports (or a moment after) waits for it, since both bind the
// same fixed ports.
#include "Duvela/Lifecycle/LocalAddresses.h"
#include "Duvela/Model/MacAppModel.h"
#include "Duvela/Model/Policies/AcceptStartPolicy.h"
#include "Duvela/Model/Policies/UpdatePolicies.h"
#include "DuvelaMacCore/Trust/PairingBook.h"

namespace duvela {

namespace {

constexpr std::string_view keysMissingDetail = "登録の鍵を用意できませんでした（キーリング）";

std::vector<std::string> idListOf(const std::vector<PairedDevice>& devices) {
    std::vector<std::string> ids;
    for (const auto& device : devices) ids.push_back(device.id);
    return ids;
}

}  // namespace

// Zero means that no start is pending. Cancelling the timer covers a start that waits out the gap;
// one that still sits in stopWaiters_ cannot be taken out, but it compares its token with this
// field and gives up when they differ.
void MacAppModel::cancelPendingAcceptStart() {
    pendingAcceptStart_ = 0;
    acceptStartTimer_.cancel();
    set(&ModelState::acceptStartPending, false);
}

// Switching on passes the gates, waits if an earlier engine is in the way, then makes, adopts and
// starts a new engine, and publishes accepting only after the start succeeded. Asking again while
// already accepting does nothing. Failures to prepare keys, make the engine or start it end in a
// failed phase.
void MacAppModel::startAccepting(bool on, std::string reason) {
    // A demo has no engine to start or stop, so the flag and the phase are the whole effect.
    if (isDemo()) {
        set(&ModelState::accepting, on);
        setPhase(on ? Phase::listening() : Phase::stopped());
        return;
    }
    // accepting turns false at once, but the phase follows only when the engine's stop has ended,
    // in the completion of stopHeldEngine.
    if (!on) {
        if (!state_.accepting || !engine_) return;
        set(&ModelState::accepting, false);
        set(&ModelState::appliedDirectConnect, std::optional<bool>());
        set(&ModelState::appliedDirectConnectSetting, std::optional<bool>());
        set(&ModelState::appliedLinkKeys, std::optional<LinkKeyPlan::Applied>());
        if (services_.stopPairingServer) services_.stopPairingServer();
        stopPointerWatch();
        set(&ModelState::lastPointerInputState, std::optional<PointerInputState>());
        set(&ModelState::currentDeviceID, std::optional<std::string>());
        stopHeldEngine(std::move(reason));
        return;
    }

    if (state_.accepting || !state_.hasLaunched || state_.acceptGate.shuttingDown) return;
    // A granted permission found here may start accepting by itself.
    checkScreenCaptureAccess();
    // The check above may have started accepting or left a start pending, so both are tested
    // again; without this a second engine could be made.
    if (!state_.hasScreenCapture || state_.accepting || state_.acceptStartPending) return;
    // An engine still held (a failed start or a listener restart) is let go first; the new one
    // binds the same ports only once it is gone.
    if (engine_) {
        log("engine_replaced_stopped");
        stopHeldEngine(reason);
    }
    // Asked after the stop above, which may just have set engineStopping_. For any answer but now,
    // deferAcceptStart comes back to this method later.
    const auto decision =
        AcceptStartPolicy::decide(engineStopping_, engineStoppedAt_, continuousNow());
    if (decision.kind != AcceptStartPolicy::Decision::Kind::now) {
        deferAcceptStart();
        return;
    }

    auto engineLogger = logger_ ? logger_ : RunLogger::disabled(RunLogger::applicationName);
    if (services_.refreshLinkKeys && !services_.refreshLinkKeys()) {
        setPhase(Phase::failed(
            EngineFailure{EngineFailure::Kind::setup, std::string(keysMissingDetail)}));
        return;
    }
    // Read afresh at each start, since the name is announced as bonjourName below. If none can be
    // had, the last known name stays.
    if (services_.system.computerName) {
        if (auto name = services_.system.computerName()) set(&ModelState::computerName, *name);
    }

    EngineOptions options = services_.engineOptions ? services_.engineOptions() : EngineOptions{};
    const EngineSettings wanted = engineSettings();
    options.bonjourName = state_.computerName;
    options.pairingVersion = 2;
    options.localNetworkOnly = true;
    options.peerToPeer = effectiveDirectConnect();
    options.directConnectSetting = directConnectInForce();
    // Both listeners ask for the same number. The ports actually in use may differ and are read
    // back from the engine's state after the start.
    options.tcpPort = services_.acceptPort;
    options.udpPort = services_.acceptPort;
    options.lingerS = wanted.lingerSeconds;
    options.textSize = wanted.textSize;
    options.textSizePending = settings_.boolRead("textSizePending");
    options.quality = wanted.quality;
    options.placement = wanted.placement;
    options.displayRefresh = wanted.displayRefresh;
    options.acceptPointerInput = wanted.acceptPointerInput;
    options.acceptKeyboardInput = wanted.acceptKeyboardInput;
    options.logRemoteFrames = settings_.boolRead("logRemoteFrames");
    // A temporary book, filled just so that the rule for view-only devices is asked of PairingBook
    // and not repeated here.
    PairingBook book;
    book.devices = state_.devices;
    book.pendingReplacements = state_.pendingReplacements;
    options.viewOnlyDevices = book.viewOnlyDeviceIDs();
    // Asked from the stream server's queue: it reads the system afresh and touches no model state.
    options.receiverHosts = [addresses = services_.localAddresses] {
        std::vector<std::string> hosts;
        if (!addresses) return hosts;
        for (const auto& address : addresses()) {
            if (address.host.starts_with("169.254.")) continue;
            if (!LocalAddresses::isPhysical(address.interface)) continue;
            hosts.push_back(address.host);
        }
        return hosts;
    };

    // What the listener is started with; stored only once it listens, since these say what a
    // running listener accepts and are absent whenever none runs.
    std::optional<LinkKeyPlan::Applied> appliedKeys;
    if (services_.linkKeyStore) {
        // The keeper is made at the first start that can get a store and is reused afterwards.
        // Without a store appliedKeys stays empty and the start goes on.
        if (!linkKeeper_) {
            if (auto store = services_.linkKeyStore()) linkKeeper_.emplace(std::move(*store));
        }
        if (linkKeeper_) appliedKeys = linkKeeper_->applied(idListOf(state_.devices)).first;
    }
    // Saved now because options is moved into makeEngine below and must not be read after that.
    const bool appliedPeerToPeer = options.peerToPeer;

    if (!services_.makeEngine) return;
    auto made = services_.makeEngine(std::move(options), engineLogger);
    if (!made) {
        setPhase(Phase::failed(
            EngineFailure{EngineFailure::Kind::setup,
                          "受け入れを開始できませんでした（" + made.error().description() + "）"}));
        return;
    }
    // Adopted before the start, so that changes the engine reports while starting already reach
    // the model.
    adoptEngine(*made);
    // Begins with the settings the engine took from its options and adds two that were not passed
    // there, before it starts.
    EngineSettings initial = engine_->state().settings;
    initial.keepDisplayAwake = state_.keepDisplayAwake;
    initial.firewallBlocked = state_.firewall.blocksIncoming();
    engine_->apply(initial, SettingsCause::user);

    if (auto started = engine_->start(); !started) {
        // Lets go of the engine and its observer before the failed phase is shown, so no engine is
        // held while accepting is false.
        dropEngine();
        setPhase(Phase::failed(EngineFailure{
            EngineFailure::Kind::listen,
            "受け入れを開始できませんでした（" + started.error().shownText() + "）"}));
        return;
    }
    if (appliedKeys) set(&ModelState::appliedLinkKeys, std::move(appliedKeys));
    set(&ModelState::appliedDirectConnect, std::optional<bool>(appliedPeerToPeer));
    set(&ModelState::appliedDirectConnectSetting, std::optional<bool>(state_.directConnect));
    set(&ModelState::accepting, true);
    // One snapshot supplies the phase, live values and ports, so they belong to the same moment.
    const EngineState engineState = engine_->state();
    setPhase(engineState.phase);
    set(&ModelState::live, engineState.live);
    set(&ModelState::tcpPort, engineState.port);
    set(&ModelState::udpPort, engineState.udpPort);
    refreshAddresses();
    recheckFirewallIfTargetMoved();
    // Comes last, so none of the failure returns above leaves a pairing server running without an
    // engine.
    if (services_.startPairingServer) services_.startPairingServer();
}

// With the service present this is not a calendar time. Compare it only with other values from
// this method, such as engineStoppedAt_.
MacAppModel::Date MacAppModel::continuousNow() const {
    if (!services_.continuousNowNs) return now();
    return Date(std::chrono::duration_cast<Date::duration>(
        std::chrono::nanoseconds(services_.continuousNowNs())));
}

// Lets go of the engine at once and finishes later. The id marks the newest stop: if stops 7 and 8
// overlap and 7 ends first, its completion finds 8 in engineStoppingID_, leaves engineStopping_
// true and runs no waiters; the completion of 8 does both.
void MacAppModel::stopHeldEngine(std::string reason) {
    if (!engine_) return;
    auto stopping = engine_;
    // Takes the observer off before the stop begins, so the model hears nothing from an engine
    // that is ending. That is why the completion resets the state itself.
    dropEngine();
    const auto id = ++nextToken_;
    engineStopping_ = true;
    engineStoppingID_ = id;
    std::weak_ptr<MacAppModel> weak = weak_from_this();
    // The engine keeps itself alive until its stop ends; the completion holds only the model.
    stopping->stop(std::move(reason), [weak, id] {
        auto model = weak.lock();
        if (!model) return;
        model->engineStoppedAt_ = model->continuousNow();
        if (model->engineStoppingID_ == id) {
            model->engineStopping_ = false;
            model->engineStoppingID_ = 0;
        }
        // If another engine has been adopted in the meantime, the phase and ports are its own and
        // must not be reset.
        if (!model->engine_) {
            model->setPhase(Phase::stopped());
            model->set(&ModelState::live, EngineLive{});
            model->set(&ModelState::localNetworkDenied, false);
            model->set(&ModelState::externalDisplayNotice, false);
            model->set(&ModelState::receiverBatteryCritical, false);
            model->updatePointerNoticePending();
            model->set(&ModelState::tcpPort, std::optional<std::uint16_t>());
            model->set(&ModelState::udpPort, std::optional<std::uint16_t>());
        }
        if (model->engineStopping_) return;
        // Moved out first because a waiter may start accepting, which can defer again and add to
        // stopWaiters_ during the loop.
        auto waiters = std::move(model->stopWaiters_);
        model->stopWaiters_.clear();
        for (auto& waiter : waiters) waiter();
    });
}

// Each call takes a new token, so an earlier deferred start that is still waiting finds a mismatch
// and does nothing. The wait has two parts: the end of the stop, if one is running, and then the
// rest of the gap.
void MacAppModel::deferAcceptStart() {
    const auto token = ++nextToken_;
    pendingAcceptStart_ = token;
    set(&ModelState::acceptStartPending, true);
    log("accept_start_deferred", {{"stopping", engineStopping_}});
    std::weak_ptr<MacAppModel> weak = weak_from_this();
    const auto retry = [weak, token] {
        auto model = weak.lock();
        if (!model || model->pendingAcceptStart_ != token) return;
        // Must come before the start, because startAccepting returns early while
        // acceptStartPending is set.
        model->cancelPendingAcceptStart();
        model->startAccepting(true, "macStopped");
        // Logged only when the start neither succeeded nor was deferred again.
        if (!model->state_.accepting && !model->state_.acceptStartPending)
            model->log("accept_start_skipped",
                       {{"shutting_down", model->state_.acceptGate.shuttingDown},
                        {"screen_capture", model->state_.hasScreenCapture}});
    };
    // After the stop, the rest of the start gap, measured on the continuous clock; the timer runs
    // on the main queue's clock, so a suspend during the wait delays the start by at most the gap.
    const auto afterStop = [weak, token, retry] {
        auto model = weak.lock();
        if (!model || model->pendingAcceptStart_ != token || !model->services_.main) return;
        const auto decision =
            AcceptStartPolicy::decide(false, model->engineStoppedAt_, model->continuousNow());
        if (decision.kind != AcceptStartPolicy::Decision::Kind::after) return retry();
        // Seconds become nanoseconds, so 0.5 gives 500,000,000. The timer is kept so that
        // cancelPendingAcceptStart can stop it.
        model->acceptStartTimer_ = model->services_.main->postAfter(
            static_cast<std::uint64_t>(decision.seconds * 1e9), retry);
    };
    if (engineStopping_) {
        stopWaiters_.push_back(afterStop);
        return;
    }
    afterStop();
}

void MacAppModel::adoptEngine(std::shared_ptr<EngineApi> engine) {
    if (engine_) dropEngine();
    engine_ = std::move(engine);
    if (!engine_) return;
    std::weak_ptr<MacAppModel> weak = weak_from_this();
    // Serves to tell engines apart: a late call from an engine that has been replaced no longer
    // matches engine_ and is ignored. The callbacks below never dereference it.
    EngineApi* raw = engine_.get();
    EngineObserver observer;
    observer.changed = [weak, raw] {
        if (auto model = weak.lock()) model->handleEngineChange(raw);
    };
    observer.receiverUnpaired = [weak, raw](const std::string& deviceID) {
        auto model = weak.lock();
        if (!model || model->engine_.get() != raw) return;
        const auto& devices = model->state_.devices;
        const bool paired = std::any_of(devices.begin(), devices.end(),
                                        [&](const PairedDevice& d) { return d.id == deviceID; });
        // A device already gone from the list needs no removal, so a repeated message has no
        // effect.
        if (!paired) return;
        model->log("pairing_device_removed_by_receiver", {{"device", deviceID}});
        if (model->removeDevice) model->removeDevice(deviceID);
    };
    engineObserver_ = engine_->addObserver(std::move(observer));
}

// Does not stop the engine, it only ends the model's hold on it; stopHeldEngine keeps a pointer of
// its own for the stop. Calling this with no engine held is harmless.
void MacAppModel::dropEngine() {
    if (engine_ && engineObserver_) engine_->removeObserver(*engineObserver_);
    engineObserver_.reset();
    engine_.reset();
}

// MARK: shutdown stop

void MacAppModel::stopAccepting(bool quitting, std::string reason, std::function<void()> done) {
    // A start still waiting counts as accepting. This has to be read before the cancel below sets
    // the token to zero.
    const bool acceptingBefore = state_.accepting || pendingAcceptStart_ != 0;
    if (state_.acceptGate.shuttingDown) {
        if (done) done();
        return;
    }
    set(&ModelState::acceptGate, RelaunchRecovery::Gate{true, acceptingBefore});
    // The gate is already closed here, so startAccepting refuses any new start from now on.
    cancelPendingAcceptStart();
    permissionTimer_.cancel();
    set(&ModelState::accepting, false);
    if (services_.stopPairingServer) services_.stopPairingServer();
    std::weak_ptr<MacAppModel> weak = weak_from_this();
    // Runs done in every case, even when the model is gone, so that whoever waits for the shutdown
    // is not left waiting.
    auto finish = [weak, quitting, done] {
        auto model = weak.lock();
        if (!model) {
            if (done) done();
            return;
        }
        auto& state = model->state_;
        // An engine held again or accepting switched back on means the state is in use, so it is
        // neither reset nor reported as a quit.
        if (model->engine_ || state.accepting) {
            model->log("shutdown_state_kept", {{"accepting", state.accepting}});
        } else {
            model->setPhase(Phase::stopped());
            model->set(&ModelState::live, EngineLive{});
            model->set(&ModelState::localNetworkDenied, false);
            model->set(&ModelState::externalDisplayNotice, false);
            model->set(&ModelState::receiverBatteryCritical, false);
            model->set(&ModelState::pointerNoticePending, false);
            JSONValue::Array ids;
            if (model->services_.virtualDisplaysOnline)
                for (const auto id : model->services_.virtualDisplaysOnline())
                    ids.push_back(JSONValue(static_cast<std::int64_t>(id)));
            model->log("serve_result", {{"label", std::string(RunLogger::applicationName)},
                                        {"reason", "quit"},
                                        {"duvela_displays_online_after", JSONValue(ids)}});
            if (quitting) {
                // Before the run log closes, so that the install's outcome is in it.
                if (UpdateRelaunchPolicy::installsPostponedOnQuit(
                        model->updater_.state().postponedVersion.has_value(), state.removingDuvela,
                        model->isDemo())) {
                    model->log("update_postponed_install", {{"reason", "quit"}});
                    model->updater_.installPostponedOnQuit();
                }
                model->log("app_quit");
                if (model->logger_) model->logger_->close();
            }
        }
        if (done) done();
    };
    // Both the engine held now and a plain stop still under way end before the state is reset.
    if (engine_) stopHeldEngine(std::move(reason));
    // Covers the stop begun just above as well as one that was under way before this call.
    if (engineStopping_) {
        stopWaiters_.push_back(std::move(finish));
        return;
    }
    finish();
}

}  // namespace duvela
