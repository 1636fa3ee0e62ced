// A phone's arrival: the device check, the per-phone state, the preparing phase, and the choice
// between the chain that stayed and a new one; then the video path's readiness, which starts the
// stream.
#include <algorithm>

#include "DuvelaCommon/LogText.h"
#include "DuvelaMacCore/Engine/DisplayShareEngine.h"
#include "DuvelaMacCore/Engine/ReceiverAdmission.h"
#include "DuvelaProtocol/DisconnectMessage.h"
#include "DuvelaProtocol/ProtocolFeature.h"

namespace duvela {

namespace {

bool lists(const std::vector<std::string>& features, std::string_view name) {
    return std::find(features.begin(), features.end(), name) != features.end();
}

ReceiverAdmission::DeviceAnswer answerOf(const StreamServer::DeviceLookup& lookup) {
    switch (lookup.kind) {
        case StreamServer::DeviceLookup::Kind::known:
            return ReceiverAdmission::DeviceAnswer::known;
        case StreamServer::DeviceLookup::Kind::removed:
            return ReceiverAdmission::DeviceAnswer::removed;
        case StreamServer::DeviceLookup::Kind::unknown:
            return ReceiverAdmission::DeviceAnswer::unknown;
    }
    return ReceiverAdmission::DeviceAnswer::unknown;
}

}  // namespace

void DisplayShareEngine::resetNetworkRate() {
    networkRate_->withLock([](NetworkRateController& c) { c.reset(); });
}

void DisplayShareEngine::prepareForReceiver(const ReceiverPeer& peer, Done ready) {
    if (!server_) return;

    std::optional<ReceiverAdmission::DeviceAnswer> answer;
    if (peer.deviceID && options_.deviceVerifier)
        answer = answerOf(options_.deviceVerifier(*peer.deviceID));
    switch (ReceiverAdmission::verdict(options_.deviceVerifier != nullptr,
                                       peer.deviceID.has_value(), answer,
                                       options_.allowUnverifiedReceivers)) {
        case ReceiverAdmission::Verdict::admit:
            break;
        case ReceiverAdmission::Verdict::revoke:
            log("engine_receiver_revoked", {{"device", LogText::clip(*peer.deviceID, 64)}});
            server_->dropDevice(*peer.deviceID, "device_removed", 10.0);
            return;
        case ReceiverAdmission::Verdict::refuseUnverified:
            log("engine_receiver_revoked",
                {{"device",
                  peer.deviceID ? JSONValue(LogText::clip(*peer.deviceID, 64)) : JSONValue()}});
            server_->dropReceiver(std::string(DisconnectMessage::deviceNotVerified),
                                  "device_unverified", 10.0);
            return;
    }

    lingers_->cancel();
    rebuiltAfterLingerBox_->set(ReceiverAdmission::rebuiltAfterLinger(
        chain_ != nullptr, lingers_->takeTornDownDevice(), peer.deviceID));

    receiverPresent_ = true;
    live_.touchInUse = false;
    live_.pointerPausedForSession = false;
    pointer_->startSession(lists(peer.features, ProtocolFeature::pointerResult));
    keyboard_->expectFirstPost();

    const auto previous =
        peer_ ? std::optional<ReceiverPath>(ReceiverPath::of(*peer_)) : std::nullopt;
    if (!ReceiverPath::isSame(previous, ReceiverPath::of(peer))) {
        const double scale =
            networkRate_->read([](const NetworkRateController& c) { return c.scale(); });
        if (scale < 0.999999) log("network_rate_reset");
        resetNetworkRate();
        if (chain_) chain_->pipeline->setNetworkScale(1.0);
    }

    peer_ = peer;
    updateInputTargets();
    dropAfterPrepare_ = false;
    ticks_.resetSmoothness();

    if (chain_) chain_->pipeline->setDesiredStreams(1);
    receiverRateInputs_.reset();

    if (chain_ && outputFpsBox_->get() != options_.fps) {
        outputFpsBox_->set(options_.fps);
        const double rate = chain_->actualHz.value_or(chain_->session->refreshRate());
        chain_->capturer->setOutputLimit(rate > static_cast<double>(options_.fps) + 0.5
                                             ? std::optional<long long>(options_.fps)
                                             : std::nullopt);
        chain_->pipeline->requestEncoderRebuild(false);
    }

    const bool viewOnly = peer.deviceID && viewOnlyDevices_.contains(*peer.deviceID);
    const bool reduced =
        networkRate_->read([](const NetworkRateController& c) { return c.isReduced(); });
    live_.receiverAdmitted(options_.fps, peer.features, viewOnly, reduced);

    busyRefusals_.clear();
    wifiCheckTicks_ = 0;
    wifiBandLogged_ = false;
    checkWiFi();

    setPhase(Phase::preparing(peer));
    const bool forced = std::exchange(forceRefreshRebuild_, false);

    const auto plan = ReceiverAdmission::chainPlan(options_.liveRefreshChange, chain_ != nullptr,
                                                   refreshPlanDifference(), forced);
    if (plan == ReceiverAdmission::ChainPlan::reuse) {
        if (preparing_)
            waiters_.push_back(std::move(ready));
        else
            ready();
        return;
    }
    std::optional<double> rebuildFrom;
    if (plan == ReceiverAdmission::ChainPlan::rebuild) rebuildFrom = chain_->session->refreshRate();
    waiters_.push_back(std::move(ready));
    if (preparing_) return;
    preparing_ = true;
    auto task = std::make_shared<PrepareTask>();
    prepareTask_ = task;
    onMain([generation = generation_, rebuildFrom, task](DisplayShareEngine& e) {
        e.runPrepare(generation, rebuildFrom, task);
    });
}

void DisplayShareEngine::receiverReadyOnMain() {
    if (!peer_ || !receiverPresent_) return;
    networkRate_->withLock([](NetworkRateController& c) { c.noteStreamStart(); });
    if (!phase_.is(PhaseKind::streaming)) live_.connectedAt = now();
    live_.videoPathFailedAt.reset();
    setPhase(Phase::streaming(*peer_));
    sendSessionSettings();
}

}  // namespace duvela
