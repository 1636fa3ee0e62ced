// Taking a chain apart, one teardown at a time, and stopping the whole engine. Teardowns and chain
// builds wait for a running teardown in the order they asked; a stop advances the generation so
// that work started before it drops its result.
#include "DuvelaBase/ElapsedTime.h"
#include "DuvelaCommon/HostClock.h"
#include "DuvelaMacCore/Engine/DisplayShareEngine.h"

namespace duvela {

namespace {

double msSince(std::uint64_t startNs) {
    return static_cast<double>(elapsedNs(HostClock::nowNs(), startNs)) / 1e6;
}

}  // namespace

void DisplayShareEngine::waitForTeardown(Done then) {
    if (!tearingDown_) {
        then();
        return;
    }
    teardownWaiters_.push_back(std::move(then));
}

void DisplayShareEngine::finishTeardown() {
    tearingDown_ = false;
    auto waiters = std::exchange(teardownWaiters_, {});
    for (auto& waiter : waiters) waiter();
}

void DisplayShareEngine::teardownChain(std::string reason, bool rebuilding, Done done) {
    // The engine stays alive until the chain is gone, as a running method keeps its object.
    waitForTeardown([self = shared_from_this(), reason = std::move(reason), rebuilding,
                     done = std::move(done)]() mutable {
        auto chain = std::exchange(self->chain_, nullptr);
        if (!chain) {
            if (done) done();
            return;
        }
        self->tearingDown_ = true;
        self->updateInputTargets();
        chain->follower->cancel();
        chain->pipeline->retire();
        chain->pipeline->dropExtras();
        self->pipelineBox_->set(nullptr);
        if (self->server_) self->server_->setVideoSender({});
        self->captureBox_->set(std::nullopt);
        self->macSideBox_->set(std::nullopt);
        const auto t0 = HostClock::nowNs();
        // The capture stops on its own queue; the main queue stays free meanwhile.
        chain->capturer->stop([self, chain, reason = std::move(reason), rebuilding, t0,
                               done = std::move(done)]() mutable {
            self->services_.main->post(
                [self, chain, reason = std::move(reason), rebuilding, t0, done = std::move(done)] {
                    if (auto encoder = chain->pipeline->currentEncoder())
                        self->services_.globalQueue->post([encoder] { encoder->completeFrames(); });
                    const double captureStopMs = msSince(t0);
                    // Other main-queue work may run while the display goes; the chain keeps its
                    // session, and with it the wait, alive until then.
                    chain->session->destroy(10.0, [self, chain, reason, rebuilding, t0,
                                                   captureStopMs, done](std::optional<double>) {
                        self->chainRemoved(reason, rebuilding, t0, captureStopMs, done);
                    });
                });
        });
    });
}

void DisplayShareEngine::chainRemoved(const std::string& reason, bool rebuilding,
                                      std::uint64_t startNs, double captureStopMs,
                                      const Done& done) {
    live_.chainRemoved();
    flapDetector_.reset();
    ticks_.chainRemoved();
    if (userPaused_ && !rebuilding) {
        userPaused_ = false;
        setPausedReason(false, PauseReasons::macUser);
    }
    for (auto chainReason : PauseReasons::chainBound)
        if (pausedReasons_.contains(chainReason)) setPausedReason(false, chainReason);
    log("engine_chain_removed",
        {{"reason", reason}, {"capture_stop_ms", captureStopMs}, {"total_ms", msSince(startNs)}});
    notifyChange();
    finishTeardown();
    if (done) done();
}

void DisplayShareEngine::stop(std::string reason, Done done) {
    if (!server_ && !chain_) {
        setPhase(Phase::stopped());
        if (done) done();
        return;
    }
    stopAll(std::move(reason), [self = shared_from_this(), done = std::move(done)] {
        self->setPhase(Phase::stopped());
        if (done) done();
    });
}

void DisplayShareEngine::stopAll(std::string reason, Done done) {
    generation_ += 1;
    lingers_->cancel();
    cancel(policyDeniedTask_);
    timer_.cancel();
    timer_ = {};
    if (events_) std::exchange(events_, nullptr)->stop();
    if (server_) std::exchange(server_, nullptr)->stop(reason);
    session_->end();
    waiters_.clear();
    usedFallbackPort_ = false;

    auto rest = [self = shared_from_this(), done = std::move(done)]() mutable {
        self->teardownChain("stop", false, [self, done = std::move(done)] {
            self->live_ = Live::afterStop(self->pointer_->permitted());
            self->log("engine_stopped");
            if (done) done();
        });
    };
    if (auto task = std::exchange(prepareTask_, nullptr)) {
        task->cancelled = true;
        if (!task->ended) {
            task->onEnd.push_back(std::move(rest));
            return;
        }
    }
    rest();
}

}  // namespace duvela
