/*
 * Follows a phone through admission, its requests and reports, and its leaving. It gathers facts
 * from the host and its own fields, lets rule functions decide, and writes the outcome to the
 * host's live state. present_ and peer_ are separate: leave() clears only present_, so that the
 * next admit() can compare the new path with the last one, while end() forgets both. Where a
 * change also concerns the phone, the live values are written first, then the session settings are
 * sent, then the host is notified.
 */
#include "DuvelaMacCore/Engine/ReceiverSession.h"

#include <algorithm>
#include <utility>

#include "DuvelaCommon/LogText.h"
#include "DuvelaMacCore/Engine/ReceiverAdmission.h"
#include "DuvelaMacCore/Engine/ReceiverLeave.h"
#include "DuvelaMacCore/Engine/ReceiverRequests.h"
#include "DuvelaMacCore/Engine/SessionSettings.h"
#include "DuvelaMacCore/Engine/WiFiCheck.h"
#include "DuvelaMacCore/Rate/WiFiBandCheck.h"
#include "DuvelaProtocol/ProtocolFeature.h"

namespace duvela {

namespace {

// Counted in calls of tickWiFi(), so the real interval depends on how often the caller ticks.
constexpr std::int64_t wifiCheckEveryTicks = 10;
constexpr const char* wakeReason = "Duvela: display wake requested from iPhone";

bool lists(const std::vector<std::string>& features, std::string_view name) {
    return std::find(features.begin(), features.end(), name) != features.end();
}

ReceiverAdmission::DeviceAnswer answerOf(const DeviceLookup& lookup) {
    switch (lookup.kind) {
        case DeviceLookup::Kind::known:
            return ReceiverAdmission::DeviceAnswer::known;
        case DeviceLookup::Kind::removed:
            return ReceiverAdmission::DeviceAnswer::removed;
        case DeviceLookup::Kind::unknown:
            return ReceiverAdmission::DeviceAnswer::unknown;
    }
    // Reached only for a value outside the enumerators; it reads as unknown, which the verdict
    // answers with revoke.
    return ReceiverAdmission::DeviceAnswer::unknown;
}

}  // namespace

ReceiverSession::ReceiverSession(Options options, std::shared_ptr<RunLogger> logger,
                                 std::shared_ptr<platform::WiFiReader> wifi,
                                 std::function<std::uint64_t()> nowNs, Host& host)
    : options_(std::move(options)),
      logger_(std::move(logger)),
      wifi_(std::move(wifi)),
      nowNs_(std::move(nowNs)),
      host_(host) {}

void ReceiverSession::log(std::string_view event, LogFields fields) const {
    if (logger_) logger_->log(event, std::move(fields));
}

// MARK: arrival and leaving

bool ReceiverSession::verify(const ReceiverPeer& peer) {
    // Stays absent unless there is both a device id and a verifier, and the verdict treats an
    // absent answer as unverified.
    std::optional<ReceiverAdmission::DeviceAnswer> answer;
    if (peer.deviceID && options_.deviceVerifier)
        answer = answerOf(options_.deviceVerifier(*peer.deviceID));
    switch (ReceiverAdmission::verdict(options_.deviceVerifier != nullptr,
                                       peer.deviceID.has_value(), answer,
                                       options_.allowUnverifiedReceivers)) {
        case ReceiverAdmission::Verdict::admit:
            return true;
        case ReceiverAdmission::Verdict::revoke:
            // Revoke is returned only when there was an answer, and that needs a device id, so the
            // dereference is valid here.
            log("engine_receiver_revoked", {{"device", LogText::clip(*peer.deviceID, 64)}});
            host_.dropDevice(*peer.deviceID);
            return false;
        case ReceiverAdmission::Verdict::refuseUnverified:
            // The device id may be present or absent here: a phone with an id also ends up in this
            // case when no verifier is set.
            log("engine_receiver_revoked",
                {{"device",
                  peer.deviceID ? JSONValue(LogText::clip(*peer.deviceID, 64)) : JSONValue()}});
            host_.refuseUnverified();
            return false;
    }
    return false;
}

void ReceiverSession::admit(const ReceiverPeer& peer) {
    // Set before the rest, because isViewOnly() and updateInputTargets() read it further down.
    present_ = true;
    auto& live = host_.live();
    live.touchInUse = false;
    live.pointerPausedForSession = false;
    host_.startInput(lists(peer.features, ProtocolFeature::pointerResult));

    // The network rate learned belongs to the path: the same phone over the same route keeps it.
    const auto previous =
        peer_ ? std::optional<ReceiverPath>(ReceiverPath::of(*peer_)) : std::nullopt;
    // Compared while peer_ still holds the last phone. After end() there is none, so the rate is
    // reset even for a phone that returns over the same path.
    if (!ReceiverPath::isSame(previous, ReceiverPath::of(peer))) {
        // Only the log line depends on the scale: 0.85 is logged as a reset, 1 is not, and the
        // reset below runs in both cases. The margin keeps a value a rounding error below 1 from
        // being logged.
        if (host_.networkScale() < 0.999999) log("network_rate_reset");
        host_.resetNetworkRate();
    }

    // Must come before the input targets and the live state are updated, since the view-only
    // answer is looked up by this peer's device id.
    peer_ = peer;
    updateInputTargets();
    dropAfterPrepare_ = false;
    rateInputs_.reset();

    live.receiverAdmitted(options_.fps, peer.features, isViewOnly(), host_.networkReduced());

    busyRefusals_.clear();
    wifiCheckTicks_ = 0;
    wifiBandLogged_ = false;
    // Checks at once instead of after ten ticks. It needs the new peer_ and compares with the live
    // values, so it comes after both are set.
    checkWiFi();
}

// Ends the phone's stay but keeps peer_ for the path comparison in admit(). present_ goes false
// first, so the input targets are computed for an absent phone.
void ReceiverSession::leave(const std::string& reason) {
    present_ = false;
    host_.releasePointer("receiver_left");
    updateInputTargets();
    host_.live().receiverLeft(reason, host_.now());
    // Fresh holds keep the heat history of this stay from reaching the next one.
    heatHold_ = ReceiverHeatHold{};
    macHeatHold_ = ReceiverHeatHold{};
    host_.setMacOnWiFi(false);
    busyRefusals_.clear();
    // Without a geometry no pointer scale can be computed, so the next phone does not get one from
    // this phone's screen.
    lastGeometry_.reset();
    log("engine_receiver_left",
        {{"reason", reason},
         {"leave", std::string(json::enumName(receiverLeaveForReason(reason)))}});
}

// Forgets the phone without the pointer release, live-state update and log record that leave()
// performs.
void ReceiverSession::end() {
    present_ = false;
    peer_.reset();
    busyRefusals_.clear();
}

std::optional<std::string> ReceiverSession::deviceID() const {
    return peer_ ? peer_->deviceID : std::nullopt;
}

// MARK: input

bool ReceiverSession::isViewOnly() const {
    // peer_ outlives the stay, so the device id alone does not show that a phone is there;
    // present_ is passed with it.
    return SessionSettings::isReceiverViewOnly(present_, deviceID(), host_.viewOnlyDevices());
}

PointerInputState ReceiverSession::pointerState() const {
    return SessionSettings::pointerState(host_.acceptPointerInput(), isViewOnly(),
                                         host_.live().pointerPausedForSession,
                                         host_.pointerPermitted());
}

// Rebuilds the targets from current facts rather than adjusting them, so it has to run again
// whenever one of these facts changes, such as the pause, the chain or the view-only devices.
void ReceiverSession::updateInputTargets() {
    const auto chain = host_.chain();
    InputTargets::Facts facts;
    facts.acceptPointerInput = host_.acceptPointerInput();
    facts.acceptKeyboardInput = host_.acceptKeyboardInput();
    facts.pointerPausedForSession = host_.live().pointerPausedForSession;
    facts.receiverPresent = present_;
    facts.paused = host_.pauseState().paused;
    facts.hasChain = chain.present;
    facts.captureFailed = chain.captureFailed;
    facts.viewOnly = isViewOnly();
    facts.chainDisplayID = chain.displayID;
    host_.setInputTargets(InputTargets::compute(facts));
}

void ReceiverSession::noteGeometry(const DisplayGeometryMessage& message) {
    lastGeometry_ = message;
    updatePointerScale();
}

// Changes the stored geometry as well as returning a copy, so later pointer scale updates see the
// same message. Returns nothing when no geometry has arrived.
std::optional<DisplayGeometryMessage> ReceiverSession::retextGeometry(TextSizePreference size) {
    if (lastGeometry_) lastGeometry_->textSize = size;
    return lastGeometry_;
}

void ReceiverSession::updatePointerScale() {
    // While the mode or the geometry is missing, or no usable scale results, the host keeps the
    // scale it has.
    if (auto scale = ReceiverRequests::pointerScale(host_.live().mode, lastGeometry_))
        host_.setPointerScale(*scale);
}

// MARK: the phone's requests and reports

void ReceiverSession::wakeDisplay() {
    const auto pause = host_.pauseState();
    const auto refusal = WakeDisplayGate::refusalReason(
        present_, pause.paused,
        pause.paused ? std::optional<std::string_view>(pause.reason) : std::nullopt,
        pointerState());
    // Refusals are settled before the gate is asked, so a request refused here never reaches the
    // limiter.
    if (refusal) {
        log("wake_display_refused", {{"why", std::string(*refusal)}});
        return;
    }
    if (!wakeGate_.admit(nowNs_())) {
        log("wake_display_refused", {{"why", "limited"}});
        return;
    }
    const std::int32_t status = host_.wakeDisplays(wakeReason);
    log("wake_display", {{"status", std::to_string(status)}});
}

void ReceiverSession::noteBusyRefusal(const std::string& host, bool sameReceiver) {
    if (!present_) return;
    if (!busyRefusals_.record(host, sameReceiver, nowS())) return;
    auto& live = host_.live();
    // Logged only when the notice first appears. Later refusals renew its time and host without
    // another log line, until a dismissal clears the notice.
    if (!live.otherReceiverWaitingAt) log("engine_other_receiver_waiting");
    live.otherReceiverWaitingAt = host_.now();
    live.otherReceiverHost = host;
    host_.notifyChange();
}

void ReceiverSession::dismissOtherReceiverWaiting() {
    auto& live = host_.live();
    live.otherReceiverWaitingAt.reset();
    live.otherReceiverHost.reset();
    // The recorded refusals go together with the notice, so that the next one is judged without
    // them.
    busyRefusals_.clear();
    host_.notifyChange();
}

void ReceiverSession::noteFirstInputPosted() {
    auto& live = host_.live();
    // Later inputs return here, so the host is notified once per stay; admit() clears the flag for
    // the next phone.
    if (!present_ || live.touchInUse) return;
    live.touchInUse = true;
    host_.notifyChange();
}

void ReceiverSession::notePointerDenied() {
    auto& live = host_.live();
    const auto now = host_.now();
    // A denial 3 s after the last renewal returns here and leaves the stored time alone, so
    // repeated denials cannot push the next renewal back.
    if (!ReceiverRequests::renewsPointerDenied(live.pointerDeniedAt, now)) return;
    live.pointerDeniedAt = now;
    host_.notifyChange();
}

void ReceiverSession::noteNetworkReduced(bool reduced) {
    auto& live = host_.live();
    // An unchanged value returns early, which keeps repeated reports from sending the settings
    // again.
    if (!present_ || live.networkReduced == reduced) return;
    live.networkReduced = reduced;
    host_.sendSessionSettings();
    host_.notifyChange();
}

void ReceiverSession::noteWiFiCongested() {
    auto& live = host_.live();
    // The flag is only raised here, so one stay logs and sends it once however often congestion is
    // reported. A tethering route is left out.
    if (!present_ || live.wifiCongested) return;
    if (peer_ && peer_->route == ConnectionRoute::tethering) return;
    live.wifiCongested = true;
    log("wifi_congested");
    host_.sendSessionSettings();
    host_.notifyChange();
}

// MARK: Wi-Fi and output-rate inputs

void ReceiverSession::checkWiFi() {
    if (!peer_) return;
    const auto mac = wifi_ ? MacWiFi::current(*wifi_) : std::optional<MacWiFi>();
    const auto verdict = WiFiCheck::verdict(mac, peer_->interfaceName, peer_->route);
    // Set on every check, before the early return below, so the host has the current answer even
    // when nothing is logged or sent.
    host_.setMacOnWiFi(verdict.macOnWiFi);
    auto& live = host_.live();
    if (!WiFiCheck::changes(verdict, live.slowWiFi, live.slowWiFiUncertain, wifiBandLogged_))
        return;
    // Tells the next comparison that a record for this stay has been written; admit() clears it
    // again.
    wifiBandLogged_ = true;
    log("wifi_band",
        logFields(WiFiCheck::record(mac, peer_->interfaceName, peer_->route, verdict)));
    live.slowWiFi = verdict.slow;
    live.slowWiFiTethering = verdict.tethering;
    live.slowWiFiUncertain = verdict.uncertain;
    host_.sendSessionSettings();
    host_.notifyChange();
}

void ReceiverSession::tickWiFi() {
    // The counter advances only while a phone is present, and the tenth tick runs the check.
    // admit() also restarts the count, as it has just checked.
    if (!present_ || ++wifiCheckTicks_ < wifiCheckEveryTicks) return;
    wifiCheckTicks_ = 0;
    checkWiFi();
}

// The phone and this machine each have their own hold, so the heat of one does not affect the
// answer for the other.
bool ReceiverSession::receiverHot(std::optional<std::string_view> thermalState) {
    return heatHold_.update(thermalState, nowS());
}

bool ReceiverSession::macHot(std::optional<std::string_view> thermalState) {
    return macHeatHold_.update(thermalState, nowS());
}

}  // namespace duvela
