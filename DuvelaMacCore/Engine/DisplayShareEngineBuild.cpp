// The chain preparation for an admitted phone: the screen-recording check, the rebuild of a chain
// made for another refresh rate, and the build itself: virtual display, its mode, its placement,
// capture, encoder, sender pipeline and geometry follower. A build above 60 Hz that fails on the
// display is tried once more at 60 Hz. Every step that comes back from a wait checks the
// generation, and a failed attempt takes apart whatever it made.
#include <cmath>

#include "DuvelaBase/ElapsedTime.h"
#include "DuvelaCommon/HostClock.h"
#include "DuvelaMacCore/Diagnostics/DisplayProbe.h"
#include "DuvelaMacCore/Display/ModePlanner.h"
#include "DuvelaMacCore/Engine/DisplayShareEngine.h"
#include "DuvelaProtocol/DisconnectMessage.h"

namespace duvela {

namespace {

constexpr std::int64_t minimumLongSide = 800;
constexpr std::int64_t minimumShortSide = 525;

}  // namespace

// MARK: errors

std::string DisplayShareEngine::BuildError::description() const {
    return std::visit([](const auto& e) { return e.description(); }, cause);
}

bool DisplayShareEngine::BuildError::isDisplayModeError() const {
    if (const auto* e = std::get_if<EngineError>(&cause)) return duvela::isDisplayModeError(*e);
    if (const auto* e = std::get_if<VirtualDisplayError>(&cause))
        return duvela::isDisplayModeError(*e);
    return false;
}

EngineFailure DisplayShareEngine::BuildError::failure(bool providerUnavailableNow) const {
    if (const auto* e = std::get_if<EngineError>(&cause)) return EngineFailure::forError(*e);
    if (const auto* e = std::get_if<VirtualDisplayError>(&cause))
        return EngineFailure::forError(*e, providerUnavailableNow);
    if (const auto* e = std::get_if<CaptureFailure>(&cause)) return EngineFailure::forError(*e);
    return EngineFailure::forEncoderError(std::get<EncoderError>(cause).description());
}

// MARK: refresh

bool DisplayShareEngine::lowPowerMode() const {
    return services_.power && services_.power->lowPowerMode();
}

EffectiveRefresh DisplayShareEngine::effectiveRefresh() const {
    return RefreshPlan::effective(displayRefresh(), refreshFallback_, lowPowerMode());
}

RefreshPlanDifference DisplayShareEngine::refreshPlanDifference() const {
    if (!chain_) return RefreshPlanDifference::same;
    return RefreshPlan::difference(chain_->session->refreshRate(), chain_->refreshNote,
                                   effectiveRefresh());
}

// MARK: preparation

void DisplayShareEngine::runPrepare(std::int64_t generation, std::optional<double> rebuildFrom,
                                    std::shared_ptr<PrepareTask> task) {
    if (!services_.capturePermission->preflight())
        return prepareFailed(generation, BuildError{EngineError::noPermission()}, task);
    auto build = [self = shared_from_this(), generation, task] {
        self->buildChainWithFallback(
            generation, task, [self, generation, task](std::expected<void, BuildError> result) {
                if (result)
                    self->prepareSucceeded(generation, task);
                else
                    self->prepareFailed(generation, result.error(), task);
            });
    };
    if (rebuildFrom && chain_) {
        log("engine_refresh_rebuild", {{"from", *rebuildFrom}, {"to", effectiveRefresh().hz}});
        teardownChain("refresh_changed", true,
                      [self = shared_from_this(), generation, task, build = std::move(build)] {
                          if (self->generation_ != generation)
                              return self->prepareFailed(
                                  generation, BuildError{EngineError::cancelled()}, task);
                          build();
                      });
        return;
    }
    build();
}

void DisplayShareEngine::prepareSucceeded(std::int64_t generation,
                                          const std::shared_ptr<PrepareTask>& task) {
    preparing_ = false;
    auto end = [task] {
        task->ended = true;
        auto waiting = std::exchange(task->onEnd, {});
        for (auto& w : waiting) w();
    };
    if (generation != generation_) return end();
    if (dropAfterPrepare_) {
        dropAfterPrepare_ = false;
        waiters_.clear();
        teardownChain("dropped_while_preparing", false,
                      [self = shared_from_this(), generation, task, end] {
                          if (self->server_ && !self->receiverPresent_)
                              self->setPhase(Phase::listening());
                          if (self->generation_ == generation && self->prepareTask_ == task)
                              self->prepareTask_.reset();
                          end();
                      });
        return;
    }
    auto ready = std::exchange(waiters_, {});
    for (auto& r : ready) r();
    if (!receiverPresent_) lingers_->start();
    if (generation == generation_ && prepareTask_ == task) prepareTask_.reset();
    end();
}

void DisplayShareEngine::prepareFailed(std::int64_t generation, const BuildError& error,
                                       const std::shared_ptr<PrepareTask>& task) {
    preparing_ = false;
    waiters_.clear();
    if (generation == generation_) {
        log("engine_prepare_failed", {{"error", error.description()}});
        if (server_)
            server_->dropReceiver(std::string(DisconnectMessage::prepareFailed), "prepare_failed",
                                  15.0);
        const auto* displayError = std::get_if<VirtualDisplayError>(&error.cause);
        const bool unavailableNow =
            displayError && displayError->kind() == VirtualDisplayError::Kind::unavailable &&
            services_.makeProvider()->unavailableReason().has_value();
        setPhase(Phase::failed(error.failure(unavailableNow)));
        if (prepareTask_ == task) prepareTask_.reset();
    }
    task->ended = true;
    auto waiting = std::exchange(task->onEnd, {});
    for (auto& w : waiting) w();
}

void DisplayShareEngine::buildChainWithFallback(std::int64_t generation,
                                                std::shared_ptr<PrepareTask> task, BuildDone done) {
    waitForTeardown([self = shared_from_this(), generation, task,
                     done = std::move(done)]() mutable {
        if (self->generation_ != generation)
            return done(std::unexpected(BuildError{EngineError::cancelled()}));
        const auto effective = self->effectiveRefresh();
        self->buildChain(generation, effective.note, effective.hz, task,
                         [self, generation, task, hz = effective.hz,
                          done = std::move(done)](std::expected<void, BuildError> result) mutable {
                             if (result) return done(std::move(result));
                             const auto& error = result.error();
                             if (hz > RefreshPlan::standardHz && error.isDisplayModeError() &&
                                 self->generation_ == generation) {
                                 self->refreshFallback_ = true;
                                 self->log("engine_refresh_fallback",
                                           {{"from", hz}, {"error", error.description()}});
                                 self->buildChain(generation, RefreshNote::fallback,
                                                  RefreshPlan::standardHz, task, std::move(done));
                                 return;
                             }
                             done(std::move(result));
                         });
    });
}

// MARK: one build

struct DisplayShareEngine::Build {
    std::int64_t generation = 0;
    std::optional<RefreshNote> note;
    double hz = 60;
    std::shared_ptr<PrepareTask> task;
    BuildDone done;
    ModePlanner base;
    ModePlanner::Planners planners;
    std::shared_ptr<VirtualDisplaySession> session;
    std::uint32_t displayID = 0;
    std::optional<double> probedHz;
    double effectiveHz = 60;
    std::shared_ptr<DisplayCapturer> capturer;
};

void DisplayShareEngine::buildChain(std::int64_t generation, std::optional<RefreshNote> note,
                                    double hz, std::shared_ptr<PrepareTask> task, BuildDone done) {
    auto b = std::make_shared<Build>();
    b->generation = generation;
    b->note = note;
    b->hz = hz;
    b->task = std::move(task);
    b->done = std::move(done);

    b->planners = ModePlanner::textSizePlanners(minimumLongSide, minimumShortSide);
    if (auto found = b->planners.find(TextSizePreference::standard); found != b->planners.end())
        b->base = found->second;
    else
        b->base = ModePlanner{{options_.initialPreset.width, options_.initialPreset.height},
                              minimumLongSide,
                              minimumShortSide,
                              std::nullopt};
    std::vector<ModePlanner> planners{b->base};
    for (auto& p : ModePlanner::orderedPlanners(b->planners)) planners.push_back(p);

    const auto preset = options_.initialPreset;
    const auto index = DisplayIdentityPlanner::presetIndex(DisplayOrientation::landscape,
                                                           preset.width, preset.height);
    VirtualDisplayConfig config;
    config.name = options_.displayName;
    config.logicalWidth = preset.width;
    config.logicalHeight = preset.height;
    config.scale = 2;
    config.refreshRate = hz;
    config.modeUnits = ModeUnits::points;
    config.pixelsPerInch = 220.0;
    config.vendorID = VirtualDisplayConfig::ownVendorID;
    config.productID = 256 + index;
    config.serialNumber = index;
    config.extraModes =
        ModePlanner::DuoSimulator::plannedModes(LogicalSize{preset.width, preset.height}, planners);

    if (generation != generation_ || b->task->cancelled)
        return b->done(std::unexpected(BuildError{EngineError::cancelled()}));

    b->session = std::make_shared<VirtualDisplaySession>(logger_, config, services_.displays,
                                                         services_.makeProvider(), services_.main);
    // Other main-queue work may run while the display comes up.
    b->session->create(
        5.0, [self = shared_from_this(),
              b](std::expected<VirtualDisplaySession::Created, VirtualDisplayError> created) {
            if (!created) return b->done(std::unexpected(BuildError{created.error()}));
            if (b->generation != self->generation_)
                return self->abandonDisplay(b, BuildError{EngineError::cancelled()});
            b->displayID = created->displayID;
            if (created->info.modeWidth == 0) return self->waitForMode(b, HostClock::nowNs(), 0);
            self->placeThenCapture(b);
        });
}

void DisplayShareEngine::abandonDisplay(std::shared_ptr<Build> b, BuildError error) {
    b->session->destroy(10.0, [b, error = std::move(error)](std::optional<double>) {
        b->done(std::unexpected(error));
    });
}

void DisplayShareEngine::waitForMode(std::shared_ptr<Build> b, std::uint64_t startNs, int polls) {
    after(0.1, nullptr, [b, startNs, polls](DisplayShareEngine& e) {
        const auto info = DisplayProbe::info(*e.services_.displays, b->displayID);
        const bool ready = info.modeWidth > 0;
        if (!ready && polls < 29) return e.waitForMode(b, startNs, polls + 1);
        e.log("engine_mode_late",
              {{"display", static_cast<std::int64_t>(b->displayID)},
               {"ready_after_s",
                ready ? JSONValue(elapsedSeconds(HostClock::nowNs(), startNs)) : JSONValue()},
               {"info", info.logFields()},
               {"all_modes",
                JSONValue(DisplayModeControl::modeList(*e.services_.displays, b->displayID))}});
        if (!ready) return e.abandonDisplay(b, BuildError{EngineError::modeNotReady()});
        e.placeThenCapture(b);
    });
}

void DisplayShareEngine::placeThenCapture(std::shared_ptr<Build> b) {
    if (!placement_) return startCapture(std::move(b));
    auto isCurrent = [weak = weak_from_this(), generation = b->generation] {
        auto self = weak.lock();
        return self && self->generation_ == generation;
    };
    applyPlacement(b->displayID, std::move(isCurrent),
                   [self = shared_from_this(), b] { self->startCapture(b); });
}

void DisplayShareEngine::startCapture(std::shared_ptr<Build> b) {
    const auto info = DisplayProbe::info(*services_.displays, b->displayID);
    b->effectiveHz = b->hz;
    if (info.refreshRate > 0) {
        b->probedHz = info.refreshRate;
        b->effectiveHz = info.refreshRate;
        if (std::abs(info.refreshRate - b->hz) >= RefreshPlan::toleranceHz)
            log("display_refresh_mismatch",
                {{"when", "create"}, {"requested", b->hz}, {"actual", info.refreshRate}});
    }

    CaptureConfig config(b->displayID, options_.fps);
    config.intervalFps = 0;
    config.showsCursor = true;
    if (b->effectiveHz > static_cast<double>(options_.fps) + 0.5)
        config.maxOutputFps = options_.fps;
    config.logEachFrame = false;
    b->capturer = DisplayCapturer::make(
        config, DisplayCapturer::Dependencies{
                    services_.capture, services_.capturePermission,
                    CaptureRuntime::on(services_.captureQueue, services_.globalQueue),
                    CaptureLog::to(logger_)});

    // The frame hand-over runs on the capture queue and never touches the engine.
    b->capturer->setOnCompleteFrame(
        [warmer = warmer_, pipelineBox = pipelineBox_](
            const platform::PixelBufferRef& buffer, const platform::MediaTime& pts,
            std::optional<std::uint64_t> displayNs, std::uint64_t callbackNs) {
            warmer->noteActivity();
            if (auto pipeline = pipelineBox->get())
                pipeline->intake(buffer, pts, displayNs, callbackNs);
        });
    b->capturer->setOnStreamError(
        [weakCapturer = std::weak_ptr<DisplayCapturer>(b->capturer), weak = weak_from_this(),
         main = services_.main,
         logger = logger_](const platform::CaptureServiceError& error, bool reconfiguring) {
            auto capturer = weakCapturer.lock();
            if (!capturer) return;
            const auto code = static_cast<std::int64_t>(error.code);
            if (reconfiguring) {
                if (weak.lock()) logger->log("capture_error_during_reconfigure", {{"code", code}});
                return;
            }
            main->post([weak, weakCapturer, code] {
                auto self = weak.lock();
                auto capturer = weakCapturer.lock();
                if (self && capturer) self->handleCaptureStopped(capturer, code);
            });
        });

    b->capturer->start([self = shared_from_this(), b](CaptureOutcome<void> outcome) {
        self->services_.main->post([self, b, outcome = std::move(outcome)] {
            if (!outcome) return self->abandonDisplay(b, BuildError{outcome.error()});
            self->finishBuild(b);
        });
    });
}

void DisplayShareEngine::abandonBuild(std::shared_ptr<Build> b, BuildError error) {
    b->capturer->stop([self = shared_from_this(), b, error = std::move(error)]() mutable {
        self->services_.main->post([self, b, error] { self->abandonDisplay(b, error); });
    });
}

void DisplayShareEngine::finishBuild(std::shared_ptr<Build> b) {
    if (b->generation != generation_ || !server_)
        return abandonBuild(b, BuildError{EngineError::cancelled()});

    const auto [width, height] = b->capturer->resolved();
    EncoderConfig encoderConfig(options_.codec, width, height, options_.fps,
                                SenderPipeline::scaledBitRate(bitrateBox_->get(), width, height));
    encoderConfig.lowLatency = true;
    encoderConfig.requireHardware = true;
    encoderConfig.prioritizeSpeed = true;
    // The first encoder and those the pipeline makes later leave the measured totals alone.
    auto encoder =
        VideoEncoder::make(encoderConfig, logger_, false, false, services_.encoderSessions);
    if (!encoder) return abandonBuild(b, BuildError{encoder.error()});
    log("encoder_setup", {{"setup", JSONValue((*encoder)->setupReport())}});

    const std::weak_ptr<StreamServer> weakServer = server_;
    SenderPipeline::Dependencies pipelineDeps;
    pipelineDeps.server = server_;
    pipelineDeps.logger = logger_;
    pipelineDeps.datagramSize = options_.datagramSize;
    pipelineDeps.maxInFlight = options_.maxInFlight;
    pipelineDeps.sessionIDProvider = [weakServer] {
        auto server = weakServer.lock();
        return server ? server->currentSession() : 0u;
    };
    pipelineDeps.makeEncoder = [encoderConfig, fpsBox = outputFpsBox_, bitrateBox = bitrateBox_,
                                logger = logger_, sessions = services_.encoderSessions](
                                   std::int64_t w, std::int64_t h) {
        EncoderConfig config = encoderConfig;
        config.width = w;
        config.height = h;
        config.fps = fpsBox->get();
        config.averageBitRate = SenderPipeline::scaledBitRate(bitrateBox->get(), w, h);
        return VideoEncoder::make(config, logger, false, false, sessions);
    };
    pipelineDeps.workQueue = services_.senderWorkQueue;
    pipelineDeps.extrasQueue = services_.senderExtrasQueue;
    pipelineDeps.releaseQueue = services_.globalQueue;
    auto pipeline = SenderPipeline::make(*encoder, std::move(pipelineDeps));

    GeometryFollower::Dependencies followerDeps;
    followerDeps.session = b->session;
    followerDeps.capturer = b->capturer;
    followerDeps.pipeline = [pipelineBox =
                                 pipelineBox_]() -> std::shared_ptr<GeometryFollower::Pipeline> {
        return pipelineBox->get();
    };
    followerDeps.planner = b->base;
    followerDeps.textSizePlanners = b->planners;
    followerDeps.logger = logger_;
    followerDeps.captureMethod = DisplayCapturer::ReconfigureMethod::updateConfig;
    followerDeps.displays = services_.displays;
    followerDeps.main = services_.main;
    auto follower = GeometryFollower::make(std::move(followerDeps));

    auto chain = std::make_shared<Chain>();
    chain->session = b->session;
    chain->capturer = b->capturer;
    chain->pipeline = pipeline;
    chain->follower = follower;
    chain->refreshNote = b->note;
    chain->actualHz = b->probedHz;
    installChainCallbacks(chain);
    if (userPaused_) pipeline->setHeld(true);

    resetNetworkRate();
    live_.networkReduced = false;
    outputFpsBox_->set(options_.fps);
    pipelineBox_->set(pipeline);
    if (server_) server_->setVideoSender(pipeline);
    captureBox_->set(CaptureRef{b->capturer, b->displayID});

    chain_ = chain;
    receiverRateInputs_.reset();
    updateInputTargets();
    live_.refreshHz = b->effectiveHz;
    live_.refreshNote = b->note;
    logScreenInfo(b->displayID);
    const auto info = DisplayProbe::info(*services_.displays, b->displayID);
    live_.mode = info.modeWidth > 0 ? std::optional(LogicalSize{info.modeWidth, info.modeHeight})
                                    : std::nullopt;
    setLiveMacSide(detectMacSide(b->displayID));

    const bool limited = b->effectiveHz > static_cast<double>(options_.fps) + 0.5;
    log("engine_chain_ready",
        {{"display", static_cast<std::int64_t>(b->displayID)},
         {"mode", live_.mode ? live_.mode->logFields() : JSONValue()},
         {"capture_px", JSONValue::object({{"w", static_cast<std::int64_t>(width)},
                                           {"h", static_cast<std::int64_t>(height)}})},
         {"refresh", b->effectiveHz},
         {"refresh_requested", b->hz},
         {"refresh_note", b->note ? JSONValue(std::string(json::enumName(*b->note))) : JSONValue()},
         {"max_output_fps", limited ? JSONValue(options_.fps) : JSONValue()}});
    b->done({});
}

}  // namespace duvela
