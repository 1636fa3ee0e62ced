// The chain preparation for an admitted phone: the screen-recording check, the rebuild of a chain
// made for another refresh rate, and the build, which the chain builder carries out. A build above
// 60 Hz that fails on the display is tried once more at 60 Hz. A chain the builder finishes for
// the current generation becomes the one in use: its callbacks, the boxes the other queues read,
// and the live values.
#include "DuvelaMacCore/Diagnostics/DisplayProbe.h"
#include "DuvelaMacCore/Engine/DisplayShareEngine.h"
#include "DuvelaProtocol/DisconnectMessage.h"

namespace duvela {

// MARK: refresh

bool DisplayShareEngine::lowPowerMode() const {
    // Without a power service the answer is false, so the refresh plan then treats low power as
    // off.
    return services_.power && services_.power->lowPowerMode();
}

// Computed anew on each call from the wanted refresh, the fallback flag and low power mode, so two
// calls can differ. Code that needs one consistent rate keeps the result, as
// buildChainWithFallback does.
EffectiveRefresh DisplayShareEngine::effectiveRefresh() const {
    return RefreshPlan::effective(displayRefresh(), refreshFallback_, lowPowerMode());
}

// With no chain there is nothing to compare, which counts as no difference.
RefreshPlanDifference DisplayShareEngine::refreshPlanDifference() const {
    if (!chain_) return RefreshPlanDifference::same;
    return RefreshPlan::difference(chain_->session->refreshRate(), chain_->refreshNote,
                                   effectiveRefresh());
}

// MARK: preparation

void DisplayShareEngine::runPrepare(std::int64_t generation, std::optional<double> rebuildFrom,
                                    std::shared_ptr<PrepareTask> task) {
    // The permission is checked before the old chain is touched. A refusal goes through
    // prepareFailed like a failed build, so the waiters are cleared and the phone is told.
    if (!services_.capturePermission->preflight())
        return prepareFailed(generation, BuildError{EngineError::noPermission()}, task);
    // The build is held in a closure because it runs either right away or only once a teardown has
    // finished. It keeps the engine alive until then.
    auto build = [self = shared_from_this(), generation, task] {
        self->buildChainWithFallback(
            generation, task, [self, generation, task](std::expected<void, BuildError> result) {
                if (result)
                    self->prepareSucceeded(generation, task);
                else
                    self->prepareFailed(generation, result.error(), task);
            });
    };
    // The chain is tested again because it can have gone between the posting and this run; a plain
    // build is then enough.
    if (rebuildFrom && chain_) {
        log("engine_refresh_rebuild", {{"from", *rebuildFrom}, {"to", effectiveRefresh().hz}});
        teardownChain("refresh_changed", true,
                      [self = shared_from_this(), generation, task, build = std::move(build)] {
                          // The teardown takes time, and the engine may have changed generation
                          // meanwhile. The preparation then ends as cancelled instead of building
                          // a chain for a state that is over.
                          if (self->generation_ != generation)
                              return self->prepareFailed(
                                  generation, BuildError{EngineError::cancelled()}, task);
                          build();
                      });
        return;
    }
    build();
}

// Ends the preparation in one of three ways: an outdated generation only ends the task, a phone
// dropped meanwhile has the new chain torn down, and otherwise the waiting callbacks run.
void DisplayShareEngine::prepareSucceeded(std::int64_t generation,
                                          const std::shared_ptr<PrepareTask>& task) {
    preparing_ = false;
    // The task is marked as ended before its callbacks run, and the list is moved out first, so a
    // callback that adds another does not change the list being walked.
    auto end = [task] {
        task->ended = true;
        auto waiting = std::exchange(task->onEnd, {});
        for (auto& w : waiting) w();
    };
    if (generation != generation_) return end();
    // The phone was dropped while its chain was being built, so the callbacks are discarded unrun.
    // The task ends only after the teardown, which means whoever waits on it waits for the chain
    // to be gone too.
    if (session_->takeDropAfterPrepare()) {
        waiters_.clear();
        teardownChain("dropped_while_preparing", false,
                      [self = shared_from_this(), generation, task, end] {
                          // Another phone may have been admitted during the teardown, and its
                          // phase must not be overwritten with listening.
                          if (self->server_ && !self->session_->present())
                              self->setPhase(Phase::listening());
                          // A newer preparation may have stored its own task by now, so the field
                          // is cleared only if it still holds this one.
                          if (self->generation_ == generation && self->prepareTask_ == task)
                              self->prepareTask_.reset();
                          end();
                      });
        return;
    }
    // The list is emptied before the calls, so a callback that leads to a new wait adds to a fresh
    // list and not to the one being walked.
    auto ready = std::exchange(waiters_, {});
    for (auto& r : ready) r();
    // Checked after the callbacks: if the phone is no longer present, the finished chain goes into
    // the linger period.
    if (!session_->present()) lingers_->startLinger();
    if (generation == generation_ && prepareTask_ == task) prepareTask_.reset();
    end();
}

void DisplayShareEngine::prepareFailed(std::int64_t generation, const BuildError& error,
                                       const std::shared_ptr<PrepareTask>& task) {
    preparing_ = false;
    waiters_.clear();
    // A failure from an outdated generation is not logged, drops no phone and leaves the phase
    // alone, because those now belong to a later state.
    if (generation == generation_) {
        log("engine_prepare_failed", {{"error", error.description()}});
        if (server_)
            server_->dropReceiver(std::string(DisconnectMessage::prepareFailed), "prepare_failed",
                                  15.0);
        // The failure is described as a display that is unavailable now only if the error has that
        // kind and a newly made provider also gives a reason at this moment.
        const auto* displayError = std::get_if<VirtualDisplayError>(&error.cause);
        const bool unavailableNow =
            displayError && displayError->kind() == VirtualDisplayError::Kind::unavailable &&
            services_.makeProvider()->unavailableReason().has_value();
        setPhase(Phase::failed(error.failure(unavailableNow)));
        if (prepareTask_ == task) prepareTask_.reset();
    }
    // This part runs for an outdated generation as well, so nothing that waits on the task is left
    // hanging.
    task->ended = true;
    auto waiting = std::exchange(task->onEnd, {});
    for (auto& w : waiting) w();
}

void DisplayShareEngine::buildChainWithFallback(std::int64_t generation,
                                                std::shared_ptr<PrepareTask> task, BuildDone done) {
    // A new chain is not started while an old one is still being taken down. The generation is
    // compared again afterwards, since the wait can outlast it.
    waitForTeardown([self = shared_from_this(), generation, task,
                     done = std::move(done)]() mutable {
        if (self->generation_ != generation)
            return done(std::unexpected(BuildError{EngineError::cancelled()}));
        // The rate is read after the wait, so a change of low power mode during the teardown still
        // counts. The same reading serves the build and the fallback test below.
        const auto effective = self->effectiveRefresh();
        self->buildChain(generation, effective.note, effective.hz, task,
                         [self, generation, task, hz = effective.hz,
                          done = std::move(done)](std::expected<void, BuildError> result) mutable {
                             if (result) return done(std::move(result));
                             const auto& error = result.error();
                             // A build at 120 Hz that fails with a display mode error gets a
                             // second try at 60 Hz. One that already ran at 60 fails the
                             // comparison, and other kinds of error are passed on as they are.
                             if (hz > RefreshPlan::standardHz && error.isDisplayModeError() &&
                                 self->generation_ == generation) {
                                 // effectiveRefresh reads this flag from now on, so the 60 Hz
                                 // chain is later compared with the fallback plan and not with the
                                 // higher rate that failed.
                                 self->refreshFallback_ = true;
                                 self->log("engine_refresh_fallback",
                                           {{"from", hz}, {"error", error.description()}});
                                 // The caller's callback goes straight to the second build,
                                 // outside this handler, so a second failure ends the attempt and
                                 // cannot loop.
                                 self->buildChain(generation, RefreshNote::fallback,
                                                  RefreshPlan::standardHz, task, std::move(done));
                                 return;
                             }
                             done(std::move(result));
                         });
    });
}

// MARK: one build

void DisplayShareEngine::buildChain(std::int64_t generation, std::optional<RefreshNote> note,
                                    double hz, std::shared_ptr<PrepareTask> task, BuildDone done) {
    // A build can be called off in two ways, by a change of generation or through the task alone,
    // and both are reported as cancelled before the builder is asked.
    if (generation != generation_ || task->cancelled)
        return done(std::unexpected(BuildError{EngineError::cancelled()}));
    builder_->build({generation, note, hz},
                    [self = shared_from_this(),
                     done = std::move(done)](std::expected<ChainBuilder::Built, BuildError> built) {
                        if (!built) return done(std::unexpected(built.error()));
                        // The chain is taken into use before success is reported, so the callbacks
                        // that prepareSucceeded runs already find it in place.
                        self->adoptChain(*built);
                        done({});
                    });
}

void DisplayShareEngine::adoptChain(const ChainBuilder::Built& built) {
    const auto& chain = built.chain;
    const auto displayID = built.displayID;
    // The callbacks go in before chain_ is assigned. Until then the ones that test for the current
    // chain return early, so they cannot write live values for a chain not yet in use.
    installChainCallbacks(chain);
    // The user's pause outlasts a chain, so a new pipeline has to be put on hold again.
    if (userPaused_) chain->pipeline->setHeld(true);

    resetNetworkRate();
    live_.networkReduced = false;
    // The box records the rate this chain was made for; prepareForReceiver compares it with the
    // options to see whether a chain that stayed needs adjusting.
    outputFpsBox_->set(options_.fps);
    pipelineBox_->set(chain->pipeline);
    if (server_) server_->setVideoSender(chain->pipeline);
    captureBox_->set(CaptureRef{chain->capturer, displayID});

    // Assigned before the session and the input targets are brought up to date, because the
    // session's view of the chain takes its display from this field.
    chain_ = chain;
    session_->forgetRateInputs();
    updateInputTargets();
    live_.refreshHz = built.effectiveHz;
    live_.refreshNote = chain->refreshNote;
    builder_->logScreenInfo(displayID);
    const auto info = DisplayProbe::info(*services_.displays, displayID);
    // A width of zero means no mode could be read. The live mode is then empty, and the log line
    // below carries a null value for it.
    live_.mode = info.modeWidth > 0 ? std::optional(LogicalSize{info.modeWidth, info.modeHeight})
                                    : std::nullopt;
    setLiveMacSide(builder_->detectMacSide(displayID));

    // Used only for the log, with the same half-hertz margin as in prepareForReceiver: 120 Hz with
    // fps 60 logs a limit of 60, and 60 Hz logs none.
    const bool limited = built.effectiveHz > static_cast<double>(options_.fps) + 0.5;
    const auto& note = chain->refreshNote;
    log("engine_chain_ready",
        {{"display", static_cast<std::int64_t>(displayID)},
         {"mode", live_.mode ? live_.mode->logFields() : JSONValue()},
         {"capture_px", JSONValue::object({{"w", built.width}, {"h", built.height}})},
         {"refresh", built.effectiveHz},
         {"refresh_requested", built.requestedHz},
         {"refresh_note", note ? JSONValue(std::string(json::enumName(*note))) : JSONValue()},
         {"max_output_fps", limited ? JSONValue(options_.fps) : JSONValue()}});
}

// The side is kept twice, in the live values that observers receive and in the box that other
// queues read. Setting both here keeps them equal.
void DisplayShareEngine::setLiveMacSide(std::optional<MacSide> side) {
    live_.macSide = side;
    macSideBox_->set(side);
}

// MARK: what the chain builder reads and sets off

bool DisplayShareEngine::ChainHost::current(std::int64_t generation) const {
    return e_.generation_ == generation;
}

std::optional<ChainBuilder::Sink> DisplayShareEngine::ChainHost::sink() const {
    // Without a server there is nowhere to send video, so no sink is given. The closure asks for
    // the session number at each call and holds the server weakly, answering 0 once it is gone.
    if (!e_.server_) return std::nullopt;
    return ChainBuilder::Sink{e_.server_, [weakServer = std::weak_ptr<StreamServer>(e_.server_)] {
                                  auto server = weakServer.lock();
                                  return server ? server->currentSession() : 0u;
                              }};
}

std::optional<PhonePlacement> DisplayShareEngine::ChainHost::placement() const {
    return e_.placement_;
}

bool DisplayShareEngine::ChainHost::showing(std::uint32_t displayID) const {
    return e_.chain_ && e_.chain_->displayID() == displayID;
}

void DisplayShareEngine::ChainHost::holdPointer(std::string reason, double timeoutSeconds,
                                                std::function<void()> held) {
    // The continuation runs whatever the pointer's answer is, so a placement goes ahead even if
    // the hold was not reached. Each hold needs a matching releasePointer.
    e_.pointer_->beginLayoutChange(std::move(reason), timeoutSeconds,
                                   [held = std::move(held)](bool) { held(); });
}

void DisplayShareEngine::ChainHost::releasePointer() {
    e_.pointer_->endLayoutChange();
}

// The live side is set before the observers are told, because the state they read is a copy of the
// live values.
void DisplayShareEngine::ChainHost::placementSettled(std::optional<MacSide> side) {
    e_.setLiveMacSide(side);
    e_.sendSessionSettings();
    e_.notifyChange();
}

void DisplayShareEngine::ChainHost::captureStopped(const std::shared_ptr<DisplayCapturer>& capturer,
                                                   std::int64_t code) {
    e_.handleCaptureStopped(capturer, code);
}

}  // namespace duvela
