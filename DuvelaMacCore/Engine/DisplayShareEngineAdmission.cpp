// A phone's arrival as the engine sees it: the session checks and admits the phone, the engine
// readies the chain's rates for it, enters the preparing phase and chooses between the chain that
// stayed and a new one; then the video path's readiness, which starts the stream. Also the
// session's view of the engine.
#include "DuvelaMacCore/Engine/DisplayShareEngine.h"
#include "DuvelaMacCore/Engine/ReceiverAdmission.h"
#include "DuvelaProtocol/DisconnectMessage.h"

namespace duvela {

// The reset runs under the controller's lock because the encoder-swap callback of a chain reaches
// the same controller through its own shared pointer.
void DisplayShareEngine::resetNetworkRate() {
    networkRate_->withLock([](NetworkRateController& c) { c.reset(); });
}

// The ready callback runs at once when a chain is reused and no preparation is under way.
// Otherwise it waits in waiters_ until prepareSucceeded runs it; a failed preparation drops it
// without a call, and so does an early return here.
void DisplayShareEngine::prepareForReceiver(const ReceiverPeer& peer, Done ready) {
    if (!server_) return;
    if (!session_->verify(peer)) return;

    lingers_->cancel();
    rebuiltAfterLingerBox_->set(ReceiverAdmission::rebuiltAfterLinger(
        chain_ != nullptr, lingers_->takeTornDownDevice(), peer.deviceID));

    ticks_.resetSmoothness();
    if (chain_) chain_->pipeline->setDesiredStreams(1);
    // A chain that stayed may have been set up for another frame rate. The limit is set only when
    // the display runs more than half a hertz faster than the wanted rate: with fps 60, a 120 Hz
    // display is limited to 60, while one at 60.3 Hz gets no limit.
    if (chain_ && outputFpsBox_->get() != options_.fps) {
        outputFpsBox_->set(options_.fps);
        // The measured rate is preferred, and the session's nominal rate stands in until one has
        // been noted.
        const double rate = chain_->actualHz.value_or(chain_->session->refreshRate());
        chain_->capturer->setOutputLimit(rate > static_cast<double>(options_.fps) + 0.5
                                             ? std::optional<long long>(options_.fps)
                                             : std::nullopt);
        chain_->pipeline->requestEncoderRebuild(false);
    }
    session_->admit(peer);

    setPhase(Phase::preparing(peer));
    // Reading the flag also clears it, so one request for a rebuild counts for one admitted phone
    // and not for those after it.
    const bool forced = std::exchange(forceRefreshRebuild_, false);

    const auto plan = ReceiverAdmission::chainPlan(options_.liveRefreshChange, chain_ != nullptr,
                                                   refreshPlanDifference(), forced);
    if (plan == ReceiverAdmission::ChainPlan::reuse) {
        // Even a chain that fits may belong to a preparation that has not ended, so the callback
        // then waits with the others instead of running early.
        if (preparing_)
            waiters_.push_back(std::move(ready));
        else
            ready();
        return;
    }
    std::optional<double> rebuildFrom;
    // The old rate goes along only for a rebuild; its presence is what makes runPrepare take the
    // old chain down before it builds.
    if (plan == ReceiverAdmission::ChainPlan::rebuild) rebuildFrom = chain_->session->refreshRate();
    // The callback is queued before the check, so a phone that arrives during a preparation joins
    // the running one and no second build starts.
    waiters_.push_back(std::move(ready));
    if (preparing_) return;
    preparing_ = true;
    auto task = std::make_shared<PrepareTask>();
    prepareTask_ = task;
    // The generation is copied now, at posting time. If the engine has moved on to another
    // generation by a later step, the comparison there shows that this preparation is out of date.
    onMain([generation = generation_, rebuildFrom, task](DisplayShareEngine& e) {
        e.runPrepare(generation, rebuildFrom, task);
    });
}

// Does nothing unless the session still has a peer that is present, since the phone can leave
// before the video path reports ready.
void DisplayShareEngine::receiverReadyOnMain() {
    if (!session_->peer() || !session_->present()) return;
    networkRate_->withLock([](NetworkRateController& c) { c.noteStreamStart(); });
    // The start time is set only when the stream was not already running, so a repeated readiness
    // keeps the first one. The test has to come before setPhase, which would make it false.
    if (!phase_.is(PhaseKind::streaming)) live_.connectedAt = now();
    live_.videoPathFailedAt.reset();
    setPhase(Phase::streaming(*session_->peer()));
    sendSessionSettings();
}

// MARK: the phone's session's view of the engine

DisplayShareEngine::Date DisplayShareEngine::SessionHost::now() const {
    return e_.now();
}

EngineLive& DisplayShareEngine::SessionHost::live() {
    return e_.live_;
}

void DisplayShareEngine::SessionHost::notifyChange() {
    e_.notifyChange();
}

void DisplayShareEngine::SessionHost::sendSessionSettings() {
    e_.sendSessionSettings();
}

bool DisplayShareEngine::SessionHost::acceptPointerInput() const {
    return e_.acceptPointerInput_;
}

bool DisplayShareEngine::SessionHost::acceptKeyboardInput() const {
    return e_.acceptKeyboardInput_;
}

const std::set<std::string>& DisplayShareEngine::SessionHost::viewOnlyDevices() const {
    return e_.viewOnlyDevices_;
}

PauseReasons::State DisplayShareEngine::SessionHost::pauseState() const {
    return e_.pauseState();
}

// Without a chain the facts are default values; with one, the leading true marks the chain as
// existing.
ReceiverSession::ChainFacts DisplayShareEngine::SessionHost::chain() const {
    if (!e_.chain_) return {};
    return {true, e_.chain_->captureFailed, e_.chain_->displayID()};
}

double DisplayShareEngine::SessionHost::networkScale() const {
    return e_.networkRate_->read([](const NetworkRateController& c) { return c.scale(); });
}

bool DisplayShareEngine::SessionHost::networkReduced() const {
    return e_.networkRate_->read([](const NetworkRateController& c) { return c.isReduced(); });
}

// The pipeline keeps a scale of its own, so both must go back. If only the controller were reset,
// the next encoder swap would read the pipeline's lower scale and pull the controller down again.
void DisplayShareEngine::SessionHost::resetNetworkRate() {
    e_.resetNetworkRate();
    if (e_.chain_) e_.chain_->pipeline->setNetworkScale(1.0);
}

void DisplayShareEngine::SessionHost::setMacOnWiFi(bool on) {
    e_.macOnWiFiBox_->set(on);
}

void DisplayShareEngine::SessionHost::dropDevice(const std::string& deviceID) {
    if (e_.server_) e_.server_->dropDevice(deviceID, "device_removed", 10.0);
}

void DisplayShareEngine::SessionHost::refuseUnverified() {
    if (e_.server_)
        e_.server_->dropReceiver(std::string(DisconnectMessage::deviceNotVerified),
                                 "device_unverified", 10.0);
}

void DisplayShareEngine::SessionHost::startInput(bool pointerResults) {
    e_.pointer_->startSession(pointerResults);
    e_.keyboard_->expectFirstPost();
}

void DisplayShareEngine::SessionHost::releasePointer(std::string_view reason) {
    e_.pointer_->release(std::string(reason));
}

// Pointer and keyboard are aimed at the same display, but each has its own enabled flag, so one
// can be off while the other works.
void DisplayShareEngine::SessionHost::setInputTargets(const InputTargets& targets) {
    e_.pointer_->setTarget(targets.displayID, targets.pointerEnabled);
    e_.keyboard_->setTarget(targets.displayID, targets.keyboardEnabled);
}

bool DisplayShareEngine::SessionHost::pointerPermitted() const {
    return e_.pointer_->permitted();
}

void DisplayShareEngine::SessionHost::setPointerScale(double macPointsPerPhonePoint) {
    e_.pointer_->setMacPointsPerPhonePoint(macPointsPerPhonePoint);
}

std::int32_t DisplayShareEngine::SessionHost::wakeDisplays(std::string_view reason) {
    // Without a wake service the request fails like a refused assertion.
    auto& wake = e_.services_.displayWake;
    return wake ? wake->wakeDisplays(reason) : -1;
}

}  // namespace duvela
