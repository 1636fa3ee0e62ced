// The chain's callbacks, and capture recovery: a capture that stopped with an error is restarted
// every 2 s (every 10 s from the 21st attempt) until it works again or the chain goes away; the
// third failure of a loop pauses the stream with "captureStopped". A screens wake or an active
// session again retries at once, and a wake after which no frame arrives restarts the capture.
#include <cmath>

#include "DuvelaMacCore/Engine/DisplayShareEngine.h"

namespace duvela {

namespace {

constexpr std::int64_t slowAttemptsFrom = 21;
// Counts failures, not attempts: a restart that was skipped, or a turn spent waiting for the
// screens, does not bring the pause closer.
constexpr std::int64_t failuresBeforePause = 3;

}  // namespace

// The callbacks hold the engine weakly and the follower is captured weakly too. The chain owns the
// follower that stores them, so a strong pointer back to it would keep it alive for good.
void DisplayShareEngine::installChainCallbacks(const std::shared_ptr<Chain>& chain) {
    const Weak weak = weak_from_this();
    const std::weak_ptr<GeometryFollower> weakFollower = chain->follower;
    auto& follower = *chain->follower;
    // The follower identifies the chain, so a late callback from a chain that has been replaced is
    // recognised and ignored.
    const auto isCurrent = [weakFollower](DisplayShareEngine& e) {
        return e.chain_ && e.chain_->follower == weakFollower.lock();
    };

    follower.onUnchanged = [weak] {
        if (auto self = weak.lock()) self->sendSessionSettings();
    };
    // This callback works only on the shared controller and the pipeline and does not touch the
    // engine's own state.
    chain->pipeline->setOnEncoderSwapped(
        [weakPipeline = std::weak_ptr<SenderPipeline>(chain->pipeline), networkRate = networkRate_](
            std::shared_ptr<VideoEncoder>, double) {
            auto pipeline = weakPipeline.lock();
            // The pipeline's scale is read before the controller's lock is taken, so the pipeline
            // is not called while that lock is held.
            const std::optional<double> scale =
                pipeline ? std::optional(pipeline->networkScale()) : std::nullopt;
            networkRate->withLock([&](NetworkRateController& c) {
                c.noteLayoutChange();
                // The controller may follow the pipeline down but not up. With the controller at
                // 1.0 and the pipeline at 0.8 it drops to 0.8, or to the lowest scale if that is
                // higher; a value that is not finite is ignored.
                if (scale && std::isfinite(*scale) && *scale < c.scale())
                    c.lowerTo(std::max(NetworkRateController::lowestScale, *scale));
            });
        });
    follower.onRefreshChange = [weak,
                                isCurrent](const VirtualDisplaySession::RefreshChange& change) {
        auto self = weak.lock();
        if (!self || !isCurrent(*self)) return;
        auto& e = *self;
        // A rate of zero or less carries no usable reading, so the last known one stays.
        if (change.after.refreshRate > 0) {
            e.live_.refreshHz = change.after.refreshRate;
            e.noteActualRefresh(e.chain_, change.after.refreshRate);
        }
        if (const auto& inputs = e.session_->rateInputs())
            e.applyOutputRatePolicy(inputs->smooth, inputs->lowPower);
        if (change.ok && e.chain_) {
            // A note explains why a wanted rate above the standard is not in use, and the fallback
            // takes precedence over low power. At the standard rate or below the note is cleared,
            // and a failed change keeps the earlier one.
            std::optional<RefreshNote> note;
            if (e.displayRefresh() > RefreshPlan::standardHz) {
                if (e.refreshFallback_)
                    note = RefreshNote::fallback;
                else if (e.lowPowerMode())
                    note = RefreshNote::lowPower;
            }
            e.chain_->refreshNote = note;
        }
        if (e.chain_) e.live_.refreshNote = e.chain_->refreshNote;
        e.notifyChange();
    };
    // The code -1 marks a failure reported by the follower, as -2 marks one found after a wake, so
    // the log tells them apart from codes the capturer reports.
    follower.onCaptureFailed = [weak, capturer = chain->capturer] {
        if (auto self = weak.lock()) self->handleCaptureStopped(capturer, -1);
    };
    // The mode switch goes on only after the pointer has answered, with 0.5 s as the limit for
    // that. It resumes on the main queue whatever the answer was, and onModeApplied ends the hold.
    follower.onWillSwitch = [pointer = pointer_,
                             main = services_.main](std::function<void()> resume) {
        pointer->beginLayoutChange(
            "mode_switch", 0.5, [main, resume = std::move(resume)](bool) { main->post(resume); });
    };
    follower.onModeApplied = [pointer = pointer_] { pointer->endLayoutChange(); };
    follower.onSwitch = [weak, isCurrent](long long width, long long height, bool reached, double) {
        auto self = weak.lock();
        if (!self || !isCurrent(*self)) return;
        auto& e = *self;
        e.live_.mode = LogicalSize{width, height};
        const auto displayID = e.chain_->displayID();
        // The saved placement is applied again only if the wanted mode was reached. It is posted
        // to the main queue, not run inside the follower's callback.
        if (reached && e.placement_)
            e.onMain([displayID](DisplayShareEngine& e) {
                e.builder_->applyPlacement(displayID, nullptr, nullptr);
            });
        if (reached)
            e.after(1.0, nullptr,
                    [displayID](DisplayShareEngine& e) { e.builder_->logScreenInfo(displayID); });
        e.sendSessionSettings();
        e.notifyChange();
    };
}

// Reports from a capturer that is no longer in use are ignored, and so are repeats while the
// failure flag is set. That keeps it to one recovery loop for each failure.
void DisplayShareEngine::handleCaptureStopped(const std::shared_ptr<DisplayCapturer>& capturer,
                                              std::int64_t code) {
    if (!chain_ || chain_->capturer != capturer || chain_->captureFailed) return;
    chain_->captureFailed = true;
    updateInputTargets();
    log("engine_capture_stopped", {{"code", code}});
    onMain([capturer, code](DisplayShareEngine& e) { e.recoverCapture(capturer, code, 1, 0); });
}

// Each call makes one attempt and then calls itself for the next. The counts travel as arguments,
// so a later failure starts again from attempt 1 with no failures.
void DisplayShareEngine::recoverCapture(std::shared_ptr<DisplayCapturer> capturer,
                                        std::int64_t code, std::int64_t attempt,
                                        std::int64_t failures) {
    auto holds = [capturer](DisplayShareEngine& e) {
        return e.chain_ && e.chain_->capturer == capturer && e.chain_->captureFailed;
    };
    // This is where the loop ends, after a success as well: the handler below always calls again,
    // and a recovered capture or a replaced chain fails this test.
    if (!holds(*this)) return;
    // Attempts 1 to 20 wait 2 s each, so the loop slows down after at least 40 s; attempt 21 is
    // the first to wait 10 s.
    const double wait = attempt < slowAttemptsFrom ? 2.0 : 10.0;
    after(
        wait, nullptr,
        [capturer, code, attempt, failures, holds, chain = chain_](DisplayShareEngine& e) mutable {
            // Tested again after the wait, since a restart from restartFailedCapture may have
            // succeeded meanwhile or the chain may have been replaced.
            if (e.chain_ != chain || !chain->captureFailed) return;
            // No restart is tried while the screens sleep or the session is inactive. The turn
            // still counts as an attempt, so a long sleep moves the loop to the slower pace, but
            // not as a failure.
            if (e.screensAsleep_ || e.sessionInactive_)
                return e.recoverCapture(capturer, code, attempt + 1, failures);
            auto handle = [capturer, code, attempt, failures, chain](
                              DisplayShareEngine& e,
                              DisplayCapturer::RestartOutcome outcome) mutable {
                const bool ok = outcome == DisplayCapturer::RestartOutcome::ok;
                e.log("capture_restart",
                      {{"attempt", attempt},
                       {"ok", ok},
                       {"outcome", std::string(DisplayCapturer::rawValue(outcome))},
                       {"after_error", code}});
                if (ok && e.chain_ == chain) {
                    e.markCaptureRecovered(chain);
                } else if (outcome == DisplayCapturer::RestartOutcome::failed) {
                    failures += 1;
                    // The equality makes the pause and its start time be set once in a loop. After
                    // failed, skipped, failed, failed the count reaches 3 at the fourth attempt,
                    // and a further failure makes it 4 and changes nothing here.
                    if (failures == failuresBeforePause) {
                        e.setPausedReason(true, PauseReasons::captureStopped);
                        e.live_.captureStoppedSince = e.now();
                        e.notifyChange();
                    }
                }
                e.recoverCapture(capturer, code, attempt + 1, failures);
            };
            // A restart begun by a wake may still be running. This turn is then handled as
            // skipped, and the loop goes on to its next wait.
            if (capturer->restarting()) {
                e.log("capture_restart_skipped", {{"reason", "already_restarting"}});
                return handle(e, DisplayCapturer::RestartOutcome::skipped);
            }
            capturer->restart([weak = e.weak_from_this(), main = e.services_.main,
                               handle](DisplayCapturer::RestartOutcome outcome) mutable {
                // The outcome is handed to the main queue before any engine state is touched, and
                // the engine is held weakly so that a pending restart does not keep it alive.
                main->post([weak, handle, outcome]() mutable {
                    if (auto self = weak.lock()) handle(*self, outcome);
                });
            });
        });
}

void DisplayShareEngine::markCaptureRecovered(const std::shared_ptr<Chain>& chain) {
    // The flag is cleared before the input targets are updated, the reverse of what
    // handleCaptureStopped does, and clearing it also lets the recovery loop end.
    chain->captureFailed = false;
    updateInputTargets();
    setPausedReason(false, PauseReasons::captureStopped);
    // The start time is set only when the loop reached its pause, so a recovery before the third
    // failure does not notify here.
    if (live_.captureStoppedSince) {
        live_.captureStoppedSince.reset();
        notifyChange();
    }
    // A keyframe can be decoded without the frames before it, so the picture on the phone can
    // start afresh after the gap.
    chain->pipeline->requestKeyframe();
}

// An extra restart beside the recovery loop, without its wait. A failure here is only logged and
// not counted; a success clears the flag, and the loop stops at its next check.
void DisplayShareEngine::restartFailedCapture(std::string reason) {
    if (!chain_ || !chain_->captureFailed) return;
    onMain([chain = chain_, reason = std::move(reason)](DisplayShareEngine& e) {
        chain->capturer->restart([weak = e.weak_from_this(), main = e.services_.main, chain,
                                  reason](DisplayCapturer::RestartOutcome outcome) {
            main->post([weak, chain, reason, outcome] {
                auto self = weak.lock();
                if (!self) return;
                const bool ok = outcome == DisplayCapturer::RestartOutcome::ok;
                self->log("capture_restart", {{"reason", reason}, {"ok", ok}});
                if (ok && self->chain_ == chain) self->markCaptureRecovered(chain);
            });
        });
    });
}

void DisplayShareEngine::checkFramesAfterWake(std::shared_ptr<Chain> chain) {
    after(3.0, nullptr, [chain](DisplayShareEngine& e) {
        // Nothing is done if a complete frame has arrived since the wake, if the recovery loop
        // already has the capture in hand, or if the screens are asleep again.
        if (e.chain_ != chain || e.completeSinceWake_ || chain->captureFailed || e.screensAsleep_)
            return;
        chain->capturer->restart([weak = e.weak_from_this(), main = e.services_.main,
                                  chain](DisplayCapturer::RestartOutcome outcome) {
            main->post([weak, chain, outcome] {
                auto self = weak.lock();
                if (!self) return;
                const bool ok = outcome == DisplayCapturer::RestartOutcome::ok;
                self->log("capture_restart",
                          {{"reason", "no_frames_after_wake"},
                           {"ok", ok},
                           {"outcome", std::string(DisplayCapturer::rawValue(outcome))}});
                // Only a real failure starts the recovery loop, and only for the chain still in
                // use. A skipped restart is just logged, and a successful one asks for a keyframe.
                if (outcome == DisplayCapturer::RestartOutcome::failed && self->chain_ == chain)
                    self->handleCaptureStopped(chain->capturer, -2);
                else if (ok)
                    chain->pipeline->requestKeyframe();
            });
        });
    });
}

}  // namespace duvela
