/*
 * Builds a display chain step by step: virtual display, current mode, placement, capture, encoder,
 * sender pipeline and geometry follower. Each step's completion starts the next and passes on one
 * shared Build. A build whose generation is no longer current takes down what it has made, in
 * reverse order, before it reports cancelled. If the host is already gone, a step ends without
 * calling `done`. Placement also works on its own for a display already shown, with one delayed
 * retry path and a check of where the display ended up.
 */
#include "DuvelaMacCore/Engine/ChainBuilder.h"

#include <cmath>
#include <utility>

#include "DuvelaBase/ElapsedTime.h"
#include "DuvelaCommon/HostClock.h"
#include "DuvelaMacCore/Diagnostics/DisplayProbe.h"
#include "DuvelaMacCore/Display/DisplayArrangement.h"
#include "DuvelaMacCore/Engine/PlacementRules.h"
#include "DuvelaMacCore/Engine/RefreshPlan.h"

namespace duvela {

namespace {

// Lower limits handed to the text size planners and to the fallback planner.
constexpr std::int64_t minimumLongSide = 800;
constexpr std::int64_t minimumShortSide = 525;

}  // namespace

// MARK: errors

std::string ChainBuildError::description() const {
    return std::visit([](const auto& e) { return e.description(); }, cause);
}

// Capture and encoder failures don't count as display mode errors. The `duvela::` is needed
// because this member's name hides the free functions.
bool ChainBuildError::isDisplayModeError() const {
    if (const auto* e = std::get_if<EngineError>(&cause)) return duvela::isDisplayModeError(*e);
    if (const auto* e = std::get_if<VirtualDisplayError>(&cause))
        return duvela::isDisplayModeError(*e);
    return false;
}

// The last line relies on EncoderError being the one alternative left. A new kind of cause needs
// its own branch above it, or std::get throws.
EngineFailure ChainBuildError::failure(bool providerUnavailableNow) const {
    if (const auto* e = std::get_if<EngineError>(&cause)) return EngineFailure::forError(*e);
    if (const auto* e = std::get_if<VirtualDisplayError>(&cause))
        return EngineFailure::forError(*e, providerUnavailableNow);
    if (const auto* e = std::get_if<CaptureFailure>(&cause)) return EngineFailure::forError(*e);
    return EngineFailure::forEncoderError(std::get<EncoderError>(cause).description());
}

// Also 0 once the session has released its display.
std::uint32_t DisplayChain::displayID() const {
    return session ? session->displayID() : 0;
}

// MARK: one build

struct ChainBuilder::Build {
    Request request;
    Done done;
    ModePlanner base;
    ModePlanner::Planners planners;
    std::shared_ptr<VirtualDisplaySession> session;
    // 0 until the session has created the display.
    std::uint32_t displayID = 0;
    // The rate the display itself reported, or none if it gave no rate above 0.
    std::optional<double> probedHz;
    // The reported rate if there is one, otherwise the requested rate.
    double effectiveHz = 60;
    std::shared_ptr<DisplayCapturer> capturer;
};

ChainBuilder::ChainBuilder(EngineOptions options, std::shared_ptr<RunLogger> logger,
                           Services services, Shared shared, std::shared_ptr<ContinuousWaits> waits,
                           std::weak_ptr<Host> host)
    : options_(std::move(options)),
      logger_(logger ? std::move(logger) : RunLogger::disabled("duvela-mac")),
      services_(std::move(services)),
      shared_(std::move(shared)),
      waits_(std::move(waits)),
      host_(std::move(host)) {}

void ChainBuilder::log(std::string_view event, LogFields fields) const {
    logger_->log(event, std::move(fields));
}

void ChainBuilder::build(Request request, Done done) {
    auto b = std::make_shared<Build>();
    b->request = request;
    b->done = std::move(done);

    b->planners = ModePlanner::textSizePlanners(minimumLongSide, minimumShortSide);
    // The planner for the standard text size is the base if there is one; otherwise the initial
    // preset serves as the base.
    if (auto found = b->planners.find(TextSizePreference::standard); found != b->planners.end())
        b->base = found->second;
    else
        b->base = ModePlanner{{options_.initialPreset.width, options_.initialPreset.height},
                              minimumLongSide,
                              minimumShortSide,
                              std::nullopt};
    // The modes for the base and for every text size are planned before the display is made, so
    // they can go into its config as extra modes.
    std::vector<ModePlanner> planners{b->base};
    for (auto& p : ModePlanner::orderedPlanners(b->planners)) planners.push_back(p);

    const auto preset = options_.initialPreset;
    // The identity is derived from the preset, so the same preset asks for the same one each time:
    // index 3 gives product 259 and serial 3. The session may still end up with another serial if
    // that one is taken.
    const auto index = DisplayIdentityPlanner::presetIndex(DisplayOrientation::landscape,
                                                           preset.width, preset.height);
    VirtualDisplayConfig config;
    config.name = options_.displayName;
    config.logicalWidth = preset.width;
    config.logicalHeight = preset.height;
    config.scale = 2;
    config.refreshRate = request.hz;
    config.modeUnits = ModeUnits::points;
    config.pixelsPerInch = 220.0;
    config.vendorID = VirtualDisplayConfig::ownVendorID;
    config.productID = 256 + index;
    config.serialNumber = index;
    config.extraModes =
        ModePlanner::DuoSimulator::plannedModes(LogicalSize{preset.width, preset.height}, planners);

    b->session = std::make_shared<VirtualDisplaySession>(logger_, config, services_.displays,
                                                         services_.makeProvider(), services_.main);
    // Other main-queue work may run while the display comes up.
    b->session->create(
        5.0, [this, host = host_.lock(),
              b](std::expected<VirtualDisplaySession::Created, VirtualDisplayError> created) {
            // The completion holds the host strongly from the start of the creation, so this fails
            // only if the host was gone already by then.
            if (!host) return;
            if (!created) return b->done(std::unexpected(ChainBuildError{created.error()}));
            // A stop or a newer build may have come while the display was coming up. The display
            // exists by now, so it has to be destroyed before the build can end.
            if (!host->current(b->request.generation))
                return abandonDisplay(b, ChainBuildError{EngineError::cancelled()});
            b->displayID = created->displayID;
            // The session reports success even if its own wait for a mode ran out, so a width of 0
            // means more patience is needed here.
            if (created->info.modeWidth == 0) return waitForMode(b, HostClock::nowNs(), 0);
            placeThenCapture(b);
        });
}

// The error is handed over once the display has left the online list or 10 s have passed, so
// whoever starts the next build on that error doesn't normally meet the old display.
void ChainBuilder::abandonDisplay(std::shared_ptr<Build> b, ChainBuildError error) {
    b->session->destroy(10.0, [b, error = std::move(error)](std::optional<double>) {
        b->done(std::unexpected(error));
    });
}

// Looks every 0.1 s, with `polls` counting from 0 to 29, so it gives up after 30 looks or about 3
// s. The log line is written in both cases, with a null time if no mode came. The generation is
// not checked here; finish does that.
void ChainBuilder::waitForMode(std::shared_ptr<Build> b, std::uint64_t startNs, int polls) {
    waits_->after(0.1, nullptr, [this, weak = host_, b, startNs, polls] {
        if (!weak.lock()) return;
        const auto info = DisplayProbe::info(*services_.displays, b->displayID);
        const bool ready = info.modeWidth > 0;
        if (!ready && polls < 29) return waitForMode(b, startNs, polls + 1);
        log("engine_mode_late",
            {{"display", static_cast<std::int64_t>(b->displayID)},
             {"ready_after_s",
              ready ? JSONValue(elapsedSeconds(HostClock::nowNs(), startNs)) : JSONValue()},
             {"info", info.logFields()},
             {"all_modes",
              JSONValue(DisplayModeControl::modeList(*services_.displays, b->displayID))}});
        if (!ready) return abandonDisplay(b, ChainBuildError{EngineError::modeNotReady()});
        placeThenCapture(b);
    });
}

// The capture starts even if the placement was skipped or failed, as a wrongly placed display can
// still be streamed. The generation check lets placeNow drop a placement for a build that is no
// longer wanted.
void ChainBuilder::placeThenCapture(std::shared_ptr<Build> b) {
    auto host = host_.lock();
    if (!host) return;
    if (!host->placement()) return startCapture(std::move(b));
    auto isCurrent = [weak = host_, generation = b->request.generation] {
        auto host = weak.lock();
        return host && host->current(generation);
    };
    applyPlacement(b->displayID, std::move(isCurrent), [this, host, b] { startCapture(b); });
}

void ChainBuilder::startCapture(std::shared_ptr<Build> b) {
    const double hz = b->request.hz;
    const auto info = DisplayProbe::info(*services_.displays, b->displayID);
    b->effectiveHz = hz;
    // The display's own word wins over the request: asked for 120 and reporting 60, the build goes
    // on with 60 and logs the mismatch. Without a reported rate the request stands.
    if (info.refreshRate > 0) {
        b->probedHz = info.refreshRate;
        b->effectiveHz = info.refreshRate;
        if (std::abs(info.refreshRate - hz) >= RefreshPlan::toleranceHz)
            log("display_refresh_mismatch",
                {{"when", "create"}, {"requested", hz}, {"actual", info.refreshRate}});
    }

    CaptureConfig config(b->displayID, options_.fps);
    config.intervalFps = 0;
    config.showsCursor = true;
    // The output is capped only if the display is clearly faster than the stream. At 60 fps a 120
    // Hz display is capped, while one reporting 60.2 Hz stays under the 60.5 mark.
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
        [warmer = shared_.warmer, pipelineBox = shared_.pipeline](
            const platform::PixelBufferRef& buffer, const platform::MediaTime& pts,
            std::optional<std::uint64_t> displayNs, std::uint64_t callbackNs) {
            // The warmer hears of a frame even when no pipeline takes it. The box is read for each
            // frame, because capture starts before this build has a pipeline; until one is in the
            // box, frames are dropped.
            if (warmer) warmer->noteActivity();
            if (auto pipeline = pipelineBox->get())
                pipeline->intake(buffer, pts, displayNs, callbackNs);
        });
    // The capturer holds this handler, so the handler holds the capturer weakly; a strong pointer
    // would keep it alive forever.
    b->capturer->setOnStreamError(
        [weakCapturer = std::weak_ptr<DisplayCapturer>(b->capturer), weak = host_,
         main = services_.main,
         logger = logger_](const platform::CaptureServiceError& error, bool reconfiguring) {
            auto capturer = weakCapturer.lock();
            if (!capturer) return;
            const auto code = static_cast<std::int64_t>(error.code);
            // An error during a reconfigure is logged but not reported as a stop of the capture.
            if (reconfiguring) {
                if (weak.lock()) logger->log("capture_error_during_reconfigure", {{"code", code}});
                return;
            }
            // The host belongs to the main queue, so the report moves there. Both pointers are
            // locked again, as either may go while the block waits, and just the code travels
            // along because `error` is a reference.
            main->post([weak, weakCapturer, code] {
                auto host = weak.lock();
                auto capturer = weakCapturer.lock();
                if (host && capturer) host->captureStopped(capturer, code);
            });
        });

    // The outcome is moved to the main queue before the build goes on. On a failed start there is
    // a display to take down but no running capture to stop.
    b->capturer->start([this, host = host_.lock(), b](CaptureOutcome<void> outcome) {
        services_.main->post([this, host, b, outcome = std::move(outcome)] {
            if (!outcome) return abandonDisplay(b, ChainBuildError{outcome.error()});
            finish(b);
        });
    });
}

// The capture is stopped before its display is destroyed, so the stream doesn't lose its source
// while it runs.
void ChainBuilder::abandonCapture(std::shared_ptr<Build> b, ChainBuildError error) {
    b->capturer->stop([this, host = host_.lock(), b, error = std::move(error)]() mutable {
        services_.main->post([this, host, b, error] { abandonDisplay(b, error); });
    });
}

// Last check before the costly part. A host without a sink has nowhere to send frames, so this
// counts as cancelled too.
void ChainBuilder::finish(std::shared_ptr<Build> b) {
    auto host = host_.lock();
    if (!host) return;
    const auto sink = host->sink();
    if (!host->current(b->request.generation) || !sink)
        return abandonCapture(b, ChainBuildError{EngineError::cancelled()});

    // The encoder takes the size the capture settled on, not the preset, so that it fits the
    // frames it will get.
    const auto [width, height] = b->capturer->resolved();
    EncoderConfig encoderConfig(
        options_.codec, width, height, options_.fps,
        SenderPipeline::scaledBitRate(shared_.bitrate->get(), width, height));
    encoderConfig.lowLatency = true;
    encoderConfig.requireHardware = true;
    encoderConfig.prioritizeSpeed = true;
    // The first encoder and those the pipeline makes later leave the measured totals alone.
    auto encoder =
        VideoEncoder::make(encoderConfig, logger_, false, false, services_.encoderSessions);
    // The capture is already running here, so the way out goes through abandonCapture.
    if (!encoder) return abandonCapture(b, ChainBuildError{encoder.error()});
    log("encoder_setup", {{"setup", JSONValue((*encoder)->setupReport())}});

    SenderPipeline::Dependencies pipelineDeps;
    pipelineDeps.server = sink->frames;
    pipelineDeps.logger = logger_;
    pipelineDeps.datagramSize = options_.datagramSize;
    pipelineDeps.maxInFlight = options_.maxInFlight;
    pipelineDeps.sessionIDProvider = sink->sessionID;
    // Makes later encoders, for instance after a size change. The frame rate and bit rate are read
    // from the shared boxes at that moment, so changes since the build are picked up; the other
    // settings are those of the first encoder. It captures copies and no `this`, so it doesn't
    // depend on the builder.
    pipelineDeps.makeEncoder =
        [encoderConfig, fpsBox = shared_.outputFps, bitrateBox = shared_.bitrate, logger = logger_,
         sessions = services_.encoderSessions](std::int64_t w, std::int64_t h) {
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
    // Looked up at each use instead of stored, so the follower sees whichever pipeline is in the
    // box, or null when there is none.
    followerDeps.pipeline =
        [pipelineBox = shared_.pipeline]() -> std::shared_ptr<GeometryFollower::Pipeline> {
        return pipelineBox->get();
    };
    followerDeps.planner = b->base;
    followerDeps.textSizePlanners = b->planners;
    followerDeps.logger = logger_;
    followerDeps.captureMethod = DisplayCapturer::ReconfigureMethod::updateConfig;
    followerDeps.displays = services_.displays;
    followerDeps.main = services_.main;
    auto follower = GeometryFollower::make(std::move(followerDeps));

    auto chain = std::make_shared<DisplayChain>();
    chain->session = b->session;
    chain->capturer = b->capturer;
    chain->pipeline = std::move(pipeline);
    chain->follower = std::move(follower);
    chain->refreshNote = b->request.note;
    // None if the display reported no rate, whereas Built carries the requested rate and the one
    // in effect.
    chain->actualHz = b->probedHz;
    // The new pipeline leaves here inside the chain and is not put into shared_.pipeline by the
    // builder. Frames reach a pipeline once the box has been filled.
    b->done(Built{std::move(chain), b->displayID, b->request.hz, b->effectiveHz, width, height});
}

// MARK: placement

std::optional<MacSide> ChainBuilder::detectMacSide(std::uint32_t displayID) const {
    // Works out the side from where the displays lie now, not from the placement asked for, so it
    // also shows what the system or the user made of it.
    auto& displays = *services_.displays;
    const auto bounds = DisplayProbe::info(displays, displayID).bounds;
    std::vector<CGRectLike> others;
    for (const auto& r : DisplayArrangement::otherDisplayBounds(displays, displayID))
        others.push_back(CGRectLike::of(r));
    const auto mainBounds = DisplayProbe::info(displays, displays.mainDisplay()).bounds;
    return PlacementRules::macSide(CGRectLike::of(bounds), others, CGRectLike::of(mainBounds));
}

JSONValue ChainBuilder::displayBoundsFields(std::uint32_t displayID) const {
    return CGRectLike::of(DisplayProbe::info(*services_.displays, displayID).bounds).jsonValue();
}

// Moves the display to the wanted side while the pointer is held. With no host or no wanted side,
// `done` runs inside this call; otherwise it runs later on the main queue, whether or not anything
// was placed. Both callbacks may be empty: an empty isCurrent makes placeNow ask the host whether
// it shows the display.
void ChainBuilder::applyPlacement(std::uint32_t displayID, std::function<bool()> isCurrent,
                                  std::function<void()> done) {
    auto host = host_.lock();
    if (!host || !host->placement()) {
        if (done) done();
        return;
    }
    // The pointer hold keeps its completion until its time-out fires, long after a stop may have
    // let the engine go: what the completion holds is taken out when it first runs.
    struct Pending {
        std::function<bool()> isCurrent;
        std::function<void()> done;
    };
    auto pending = std::make_shared<Pending>(Pending{std::move(isCurrent), std::move(done)});
    host->holdPointer(
        "placement", 0.5, [this, weak = host_, main = services_.main, displayID, pending] {
            main->post([this, weak, displayID, pending] {
                auto taken = std::exchange(*pending, {});
                auto host = weak.lock();
                if (!host) return;
                const auto placed = placeNow(*host, displayID, taken.isCurrent);
                // Released also when placeNow did nothing, as the hold was taken before that was
                // known.
                host->releasePointer();
                if (placed) {
                    const auto [side, status] = *placed;
                    log("display_placed", {{"placement", std::string(rawValue(side))},
                                           {"status", static_cast<std::int64_t>(status)},
                                           {"bounds", displayBoundsFields(displayID)}});
                    // The flag is kept between calls, so the result of a retry is judged knowing
                    // that a retry has been made, which keeps retries from following one another
                    // without end.
                    const auto after = PlacementRules::afterPlacement(status, placementRetried_);
                    placementRetried_ = after.retried;
                    if (after.retry) retryPlacement(displayID, side);
                    checkPlacementAfter(displayID);
                }
                if (taken.done) taken.done();
            });
        });
}

// Checks again after the pointer hold, as the build or the shown display may have changed
// meanwhile. The side is read here and not when the hold was asked for, so a choice made in
// between is the one applied. None means nothing was touched; otherwise the pair has the side and
// the status of the call.
std::optional<std::pair<PhonePlacement, std::int32_t>> ChainBuilder::placeNow(
    Host& host, std::uint32_t displayID, const std::function<bool()>& isCurrent) {
    if (isCurrent) {
        if (!isCurrent()) return std::nullopt;
    } else if (!host.showing(displayID)) {
        return std::nullopt;
    }
    const auto side = host.placement();
    if (!side) return std::nullopt;
    return std::pair(*side, DisplayArrangement::apply(*services_.displays, displayID, *side));
}

// The retry is dropped if, 2 s later, the display is no longer shown or another side is wanted.
// Without that check it would undo the newer choice.
void ChainBuilder::retryPlacement(std::uint32_t displayID, PhonePlacement side) {
    waits_->after(2.0, nullptr, [this, weak = host_, displayID, side] {
        auto host = weak.lock();
        if (!host || !host->showing(displayID) || host->placement() != side) return;
        applyPlacement(displayID, nullptr, nullptr);
    });
}

// Looks again 0.4 s later, because the bounds logged right after the call may not be the final
// ones. The host is told the side found there, which can be none.
void ChainBuilder::checkPlacementAfter(std::uint32_t displayID) {
    waits_->after(0.4, nullptr, [this, weak = host_, displayID] {
        auto host = weak.lock();
        if (!host || !host->showing(displayID)) return;
        const auto side = detectMacSide(displayID);
        log("display_placed_after",
            {{"bounds", displayBoundsFields(displayID)},
             {"mac_side", side ? JSONValue(std::string(json::enumName(*side))) : JSONValue()}});
        host->placementSettled(side);
    });
}

// Writes a line for the given display only if its fields differ from the last ones logged, so
// repeated calls don't fill the log. A display not among the screens leaves the last fields as
// they are.
void ChainBuilder::logScreenInfo(std::uint32_t displayID) {
    if (!services_.screens) return;
    for (const auto& screen : services_.screens()) {
        if (screen.displayID != displayID) continue;
        auto fields = PlacementRules::screenInfoFields(
            screen.name, services_.screensHaveSeparateSpaces, screen.frame, screen.visibleFrame);
        if (lastScreenInfo_ == fields) return;
        lastScreenInfo_ = fields;
        log("phone_screen_info", std::move(fields));
        return;
    }
}

}  // namespace duvela
