// The phone's leaving: the session forgets it, and the engine decides whether its chain is torn
// down at once (the user ended the connection) or kept for the linger time so that the phone can
// come back without a rebuild. The countdown itself is the linger controller's; what it sets off in
// the engine is here.
#include "DuvelaMacCore/Engine/DisplayShareEngine.h"
#include "DuvelaMacCore/Engine/LingerRules.h"

namespace duvela {

void DisplayShareEngine::setLingerSeconds(double seconds) {
    lingers_->setSeconds(seconds);
}

void DisplayShareEngine::receiverLeft(const std::string& reason) {
    if (!server_) return;
    session_->leave(reason);

    switch (LingerRules::afterLeave(reason, chain_ != nullptr, preparing_,
                                    phase_.is(PhaseKind::failed))) {
        case LingerRules::LeaveAction::tearDownNow: {
            if (preparing_) session_->dropAfterPrepare();
            lingers_->cancel();
            onMain([remembered = chain_, reason](DisplayShareEngine& e) {
                if (e.session_->present() || e.chain_ != remembered) {
                    e.log("engine_teardown_skipped",
                          {{"reason", reason}, {"why", "receiver_arrived"}});
                    return;
                }
                e.teardownChain(reason, false, [weak = e.weak_from_this()] {
                    auto self = weak.lock();
                    if (self && self->server_ && !self->session_->present())
                        self->setPhase(Phase::listening());
                });
            });
            return;
        }
        case LingerRules::LeaveAction::linger:
            lingers_->startLinger();
            return;
        case LingerRules::LeaveAction::awaitBuild:
        case LingerRules::LeaveAction::keepFailure:
            return;
        case LingerRules::LeaveAction::listen:
            setPhase(Phase::listening());
            return;
    }
}

void DisplayShareEngine::lingerExpired(const std::optional<std::string>& device,
                                       std::string reason) {
    lingers_->noteTornDown(device);
    teardownChain(std::move(reason), false, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (self && self->server_ && !self->session_->present()) self->setPhase(Phase::listening());
    });
}

// MARK: the linger controller's view of the engine

DisplayShareEngine::Date DisplayShareEngine::LingerHost::now() const {
    return e_.now();
}

const PauseReasons::Set& DisplayShareEngine::LingerHost::pausedReasons() const {
    return e_.pausedReasons_;
}

void DisplayShareEngine::LingerHost::linger(std::optional<Date> deadline) {
    e_.setPhase(deadline ? Phase::lingering(*deadline) : Phase::lingeringWithoutDeadline());
}

bool DisplayShareEngine::LingerHost::lingering() const {
    return e_.phase_.is(PhaseKind::lingering);
}

std::optional<std::string> DisplayShareEngine::LingerHost::device() const {
    return e_.session_->peer() ? e_.session_->peer()->deviceID : std::nullopt;
}

void DisplayShareEngine::LingerHost::countdownEnded(const std::optional<std::string>& device) {
    e_.lingerExpired(device, "linger_expired");
}

}  // namespace duvela
