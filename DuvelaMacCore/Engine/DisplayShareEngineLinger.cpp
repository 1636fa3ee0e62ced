// The phone's leaving: what the engine forgets about it, and whether its chain is torn down at
// once (the user ended the connection) or kept for the linger time so that the phone can come
// back without a rebuild. No countdown runs while the machine or its screens sleep.
#include <cmath>

#include "DuvelaMacCore/Engine/DisplayShareEngine.h"
#include "DuvelaMacCore/Engine/LingerRules.h"

namespace duvela {

void DisplayShareEngine::setLingerSeconds(double seconds) {
    lingerSeconds_ = LingerRules::validSeconds(seconds);
    log("engine_linger_changed", {{"linger_s", lingerSeconds_}});
}

void DisplayShareEngine::receiverLeft(const std::string& reason) {
    if (!server_) return;
    receiverPresent_ = false;
    pointer_->release("receiver_left");
    updateInputTargets();
    live_.receiverLeft(reason, now());
    heatHold_ = ReceiverHeatHold{};
    macHeatHold_ = ReceiverHeatHold{};
    macOnWiFiBox_->set(false);
    busyRefusals_.clear();
    lastGeometry_.reset();
    log("engine_receiver_left",
        {{"reason", reason},
         {"leave", std::string(json::enumName(receiverLeaveForReason(reason)))}});

    switch (LingerRules::afterLeave(reason, chain_ != nullptr, preparing_,
                                    phase_.is(PhaseKind::failed))) {
        case LingerRules::LeaveAction::tearDownNow: {
            if (preparing_) dropAfterPrepare_ = true;
            cancel(lingerTask_);
            onMain([remembered = chain_, reason](DisplayShareEngine& e) {
                if (e.receiverPresent_ || e.chain_ != remembered) {
                    e.log("engine_teardown_skipped",
                          {{"reason", reason}, {"why", "receiver_arrived"}});
                    return;
                }
                e.teardownChain(reason, false, [weak = e.weak_from_this()] {
                    auto self = weak.lock();
                    if (self && self->server_ && !self->receiverPresent_)
                        self->setPhase(Phase::listening());
                });
            });
            return;
        }
        case LingerRules::LeaveAction::linger:
            startLinger();
            return;
        case LingerRules::LeaveAction::awaitBuild:
        case LingerRules::LeaveAction::keepFailure:
            return;
        case LingerRules::LeaveAction::listen:
            setPhase(Phase::listening());
            return;
    }
}

void DisplayShareEngine::startLinger() {
    if (lingerTask_) {
        lingerTask_->cancelled = true;
        lingerTask_->timer.cancel();
    }
    if (PauseReasons::holdsLinger(pausedReasons_)) {
        lingerTask_.reset();
        setPhase(Phase::lingeringWithoutDeadline());
        log("engine_linger_waiting_for_wake");
        return;
    }
    const double seconds = lingerSeconds();
    setPhase(Phase::lingering(now() + std::chrono::duration_cast<Date::duration>(
                                          std::chrono::duration<double>(seconds))));
    const auto device = peer_ ? peer_->deviceID : std::nullopt;
    lingerTask_ = std::make_shared<DelayedTask>();
    after(seconds, lingerTask_,
          [weakTask = std::weak_ptr<DelayedTask>(lingerTask_), device](DisplayShareEngine& e) {
              auto task = weakTask.lock();
              if (!task || task->cancelled || !e.phase_.is(PhaseKind::lingering)) return;
              if (e.lingerTask_ == task) e.lingerTask_.reset();
              e.lingerExpired(device, "linger_expired");
          });
}

void DisplayShareEngine::lingerExpired(const std::optional<std::string>& device,
                                       std::string reason) {
    lingerTornDownDevice_ = device;
    teardownChain(std::move(reason), false, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (self && self->server_ && !self->receiverPresent_) self->setPhase(Phase::listening());
    });
}

}  // namespace duvela
