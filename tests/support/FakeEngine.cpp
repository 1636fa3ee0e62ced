/*
 * Records the calls made through the engine face in lists and plays back a state that the test
 * steers. Start and finishStops move the phase and tell the observers, while apply, setState and
 * setPhase change the state silently. Completions handed to stop and markProblem are stored, not
 * run.
 */
#include "tests/support/FakeEngine.h"

namespace duvela::testing {

FakeEngine::FakeEngine(const EngineOptions& options) {
    state_.settings.textSize = options.textSize;
    state_.settings.quality = options.quality;
    state_.settings.placement = options.placement;
    state_.settings.acceptPointerInput = options.acceptPointerInput;
    state_.settings.acceptKeyboardInput = options.acceptKeyboardInput;
    state_.settings.viewOnlyDevices = options.viewOnlyDevices;
    state_.settings.directConnect = options.directConnectSetting;
    state_.settings.lingerSeconds = options.lingerS;
    state_.settings.displayRefresh = options.displayRefresh;
    state_.settings.gpuWarmup = options.gpuWarmup;
    state_.textSizePending = options.textSizePending;
}

// Failed starts count too; they leave the phase alone and tell nobody.
std::expected<void, ServerStartError> FakeEngine::start() {
    ++starts;
    if (!startResult) return startResult;
    setPhase(EnginePhase<ReceiverPeer>::listening());
    notifyChanged();
    return {};
}

// A null `done` is stored as well, so each call adds one entry to both lists.
void FakeEngine::stop(std::string reason, Done done) {
    stopReasons.push_back(std::move(reason));
    pendingStops.push_back(std::move(done));
}

void FakeEngine::finishStops() {
    // Emptied before anything runs: if the first of two completions calls stop again, that third
    // stop waits for the next finishStops.
    auto stops = std::exchange(pendingStops, {});
    setPhase(EnginePhase<ReceiverPeer>::stopped());
    notifyChanged();
    for (auto& done : stops)
        if (done) done();
}

EngineApi::ObserverID FakeEngine::addObserver(EngineObserver observer) {
    return observers_.add(std::move(observer));
}

void FakeEngine::removeObserver(ObserverID id) {
    observers_.remove(id);
}

// The call is recorded even when `applyTakesSettings` is false.
void FakeEngine::apply(const EngineSettings& settings, SettingsCause cause) {
    applied.push_back({settings, cause});
    if (applyTakesSettings) state_.settings = settings;
}

void FakeEngine::perform(EngineCommand command) {
    commands.push_back(command);
}

void FakeEngine::disconnectDevice(const std::string& deviceID) {
    disconnectedDevices.push_back(deviceID);
}

void FakeEngine::markProblem(std::string code, std::function<void(bool sent)> completion) {
    problemMarks.push_back({std::move(code), std::move(completion)});
}

// Any pairing phase in the given state is overwritten by the one derived from its phase.
void FakeEngine::setState(EngineState state) {
    state_ = std::move(state);
    state_.pairingPhase = pairingPhaseOf(state_.phase);
}

void FakeEngine::setPhase(EnginePhase<ReceiverPeer> phase) {
    state_.phase = std::move(phase);
    state_.pairingPhase = pairingPhaseOf(state_.phase);
}

}  // namespace duvela::testing
