/*
 * Follows the phone's reported geometry and refresh rate by switching the virtual display's mode,
 * one change at a time. Requests are only stored, the newest replacing an older one, and a single
 * worker on the main queue, marked by busy_, takes them up pass by pass. A pass pauses the
 * pipeline, changes the mode or rate, reconfigures the capture, resumes the pipeline and then
 * posts the next pass. Every step ends in a callback that holds the follower weakly and looks at
 * cancelled_ before going on, so a callback that never comes leaves the worker busy.
 */
#include "DuvelaMacCore/Display/GeometryFollower.h"

#include <fmt/format.h>

#include "DuvelaBase/ElapsedTime.h"

#include <cmath>

namespace duvela {

namespace {

// The least gap between the end of one change and the start of a geometry switch.
constexpr double switchSpacingMs = 1000.0;
constexpr double captureReconfigureSeconds = 3.0;
constexpr std::uint64_t windowsAfterNs = 2'000'000'000;
// Keeps a log record bounded when many windows are open.
constexpr std::size_t maxLoggedWindows = 32;

JSONValue sizeObject(long long w, long long h) {
    return JSONValue::object({{"w", w}, {"h", h}});
}
JSONValue sizeObject(const LogicalSize& s) {
    return sizeObject(s.width, s.height);
}

// An absent value becomes an empty JSON value, so the log field stays present.
template <typename E>
JSONValue enumValue(const std::optional<E>& value) {
    if (!value) return JSONValue();
    return JSONValue(std::string(json::enumName(*value)));
}

}  // namespace

// The warm-up calls weak_from_this, which yields nothing until a shared_ptr owns the object, so it
// runs here and not in the constructor.
std::shared_ptr<GeometryFollower> GeometryFollower::make(Dependencies dependencies) {
    auto follower =
        std::shared_ptr<GeometryFollower>(new GeometryFollower(std::move(dependencies)));
    follower->warmUp();
    return follower;
}

GeometryFollower::GeometryFollower(Dependencies dependencies) : deps_(std::move(dependencies)) {}

DisplayInfo GeometryFollower::currentInfo() {
    return DisplayProbe::info(*deps_.displays, deps_.session ? deps_.session->displayID() : 0);
}

// Asks the session once for the mode the display already has, before the first real request is
// served.
void GeometryFollower::warmUp() {
    const DisplayInfo info = currentInfo();
    const LogicalSize mode{info.modeWidth, info.modeHeight};
    // Without a usable current mode there is nothing to ask for again; busy_ is left alone, so the
    // first request starts the worker directly.
    if (mode.width <= 0 || mode.height <= 0) {
        deps_.logger->log("mode_warmup_skipped", LogFields{{"mode", sizeObject(mode)}});
        return;
    }
    // Requests that come meanwhile wait for the warm-up like for any switch.
    busy_ = true;
    std::weak_ptr<GeometryFollower> weak = weak_from_this();
    deps_.session->switchMode(
        mode.width, mode.height, true, true, 2.0, 0.6,
        [weak, mode](VirtualDisplaySession::ModeSwitch change, JSONValue replace) {
            auto self = weak.lock();
            if (!self) return;
            self->deps_.logger->log("mode_warmup", LogFields{{"mode", sizeObject(mode)},
                                                             {"switch", change.logFields()},
                                                             {"replace", std::move(replace)}});
            // Requests stored during the warm-up started no worker because busy_ was set, so they
            // must be picked up here or they would sit until another one arrived.
            if (!self->cancelled_ && (self->pending_ || self->pendingRefresh_))
                self->startWorker();
            else
                self->finishWorker();
        });
}

// A message without a text size, or with one that has no planner of its own, uses the general
// planner.
const ModePlanner& GeometryFollower::plannerFor(const DisplayGeometryMessage& message) const {
    if (message.textSize) {
        auto it = deps_.textSizePlanners.find(*message.textSize);
        if (it != deps_.textSizePlanners.end()) return it->second;
    }
    return deps_.planner;
}

// The size is bounded by the pixel limits in the session's configuration, so the result can be
// smaller than what the planner gives for the same usable area without limits.
LogicalSize GeometryFollower::targetLogicalSize(const DisplayGeometryMessage& message) const {
    const auto& config = deps_.session->config();
    return plannerFor(message).boundedLogicalSize(
        PixelSize{message.usableWidthPx, message.usableHeightPx}, config.scale,
        config.maxPixelsWide(), config.maxPixelsHigh());
}

void GeometryFollower::handleGeometry(const DisplayGeometryMessage& message) {
    const auto uw = message.usableWidthPx;
    const auto uh = message.usableHeightPx;
    // Values outside 1 to 16384 are dropped before any planning, and a request already stored
    // stays in place.
    if (uw < 1 || uw > 16384 || uh < 1 || uh > 16384) {
        deps_.logger->log("geometry_rejected", LogFields{{"revision", message.revision},
                                                         {"usable_px", sizeObject(uw, uh)}});
        return;
    }
    const ModePlanner& planner = plannerFor(message);
    // The unbounded size is worked out beside the bounded target only to log and announce that the
    // limit was hit; the switch itself uses the target.
    const LogicalSize raw = planner.logicalSize(PixelSize{uw, uh});
    const LogicalSize target = targetLogicalSize(message);
    const auto& config = deps_.session->config();
    const std::int64_t maxW = config.maxPixelsWide();
    const std::int64_t maxH = config.maxPixelsHigh();
    // Logical sizes are in points, so they are multiplied by the scale before being compared with
    // pixel limits: 1500 points at scale 2 are 3000 pixels and exceed a limit of 2800.
    const bool exceeds = raw.width * config.scale > maxW || raw.height * config.scale > maxH;
    const DisplayInfo current = currentInfo();
    deps_.logger->log("geometry_request",
                      LogFields{{"revision", message.revision},
                                {"usable_px", sizeObject(uw, uh)},
                                {"target", sizeObject(target)},
                                {"current", sizeObject(current.modeWidth, current.modeHeight)},
                                {"busy", busy_},
                                {"exceeds_max_pixels", exceeds},
                                {"raw", sizeObject(raw)},
                                {"text_size", enumValue(message.textSize)},
                                {"pixels_per_point", planner.pixelsPerPoint()},
                                {"max_px", sizeObject(maxW, maxH)}});
    if (exceeds)
        deps_.logger->echoLine(
            fmt::format("⚠️ 目標のモード {}x{} は、作成時の最大 {}x{}px "
                        "を超えるので、{}x{} "
                        "にします",
                        raw.width, raw.height, maxW, maxH, target.width, target.height));
    // Only the newest geometry is kept. While the worker is busy it finds this one on its next
    // pass, so a burst of reports costs at most one further switch after the running one.
    pending_ = message;
    if (!busy_ && !cancelled_) startWorker();
}

void GeometryFollower::requestRefresh(double hz, std::optional<long long> maxOutputFps) {
    deps_.logger->log(
        "refresh_request",
        LogFields{{"hz", hz}, {"current", deps_.session->refreshRate()}, {"busy", busy_}});
    // Stored like a geometry, with the newest winning, but in its own slot, so neither kind of
    // request displaces the other.
    pendingRefresh_ = PendingRefresh{hz, maxOutputFps};
    if (busy_ || cancelled_) return;
    startWorker();
}

// Clears what is waiting but does not stop a step in progress; that step's callback sees
// cancelled_ and ends the worker. The flag is not reset here, so later requests are stored but
// start nothing.
void GeometryFollower::cancel() {
    cancelled_ = true;
    pending_.reset();
    pendingRefresh_.reset();
}

void GeometryFollower::startWorker() {
    // Set before the task is posted, so that a second request arriving before the task runs does
    // not start a second worker.
    busy_ = true;
    std::weak_ptr<GeometryFollower> weak = weak_from_this();
    deps_.main->post([weak] {
        if (auto self = weak.lock()) self->runSwitches();
    });
}

// Resumes the pipeline and asks for a keyframe before the frame is sent again. The caller chooses
// the resend, as a mode switch and a rate change use different ones. A failed capture is reported
// last and does not hold back the resume.
void GeometryFollower::resumeAfterCapture(bool captureOk,
                                          const std::function<void(Pipeline&)>& resend) {
    if (auto p = deps_.pipeline ? deps_.pipeline() : nullptr) {
        p->resume();
        p->requestKeyframe();
        resend(*p);
    }
    if (!captureOk && onCaptureFailed) onCaptureFailed();
}

void GeometryFollower::finishWorker() {
    busy_ = false;
}

void GeometryFollower::runSwitches() {
    if (cancelled_) return finishWorker();
    std::weak_ptr<GeometryFollower> weak = weak_from_this();
    // Each pass starts as its own task, so that a long run of requests never deepens the stack.
    auto next = [weak] {
        if (auto self = weak.lock())
            self->deps_.main->post([weak] {
                if (auto s = weak.lock()) s->runSwitches();
            });
    };
    // A waiting rate change goes first; the geometry stays stored and is taken by the following
    // pass.
    if (pendingRefresh_) return applyPendingRefresh(next);
    if (!pending_) return finishWorker();
    // The slot is emptied before the switch begins, so that anything found in it later is known to
    // be a newer request.
    DisplayGeometryMessage request = *pending_;
    pending_.reset();
    switchMode(std::move(request), next);
}

void GeometryFollower::switchMode(DisplayGeometryMessage request, std::function<void()> next) {
    const LogicalSize target = targetLogicalSize(request);
    const DisplayInfo current = currentInfo();
    // Compares with the mode the display reports now, not with the last one requested. An
    // unchanged size still goes on to the next pass, since another request may be waiting and
    // busy_ must be released there.
    if (current.modeWidth == target.width && current.modeHeight == target.height) {
        deps_.logger->log("geometry_unchanged",
                          LogFields{{"revision", request.revision}, {"mode", sizeObject(target)}});
        if (onUnchanged) onUnchanged();
        return next();
    }
    // Zero means that no change has finished yet, and the first switch then starts without a wait;
    // the warm-up does not set this time.
    if (lastEndNs_ != 0) {
        const double elapsedMs =
            static_cast<double>(elapsedNs(deps_.main->nowNs(), lastEndNs_)) / 1e6;
        if (elapsedMs < switchSpacingMs) {
            std::weak_ptr<GeometryFollower> weak = weak_from_this();
            // If 400 ms have passed since the last change, the wait is 600 ms, or 600,000,000 ns.
            // The worker stays busy meanwhile, so new requests are only stored.
            const auto waitNs = static_cast<std::uint64_t>((switchSpacingMs - elapsedMs) * 1e6);
            deps_.main->postAfter(waitNs, [weak, request, target, next]() mutable {
                auto self = weak.lock();
                if (!self) return;
                if (self->cancelled_) return self->finishWorker();
                // A newer request replaces this one; the next pass takes it.
                if (self->pending_) return next();
                self->performSwitch(std::move(request), target, std::move(next));
            });
            return;
        }
    }
    performSwitch(std::move(request), target, std::move(next));
}

// Runs one switch from the notice beforehand to the capture's reconfigure. The clock starts here,
// so the logged total includes the time the handler takes but not the spacing wait.
void GeometryFollower::performSwitch(DisplayGeometryMessage request, LogicalSize target,
                                     std::function<void()> next) {
    const std::uint64_t startNs = deps_.main->nowNs();
    // Taken before the handler and the switch run, because either may move windows; the log can
    // then compare the positions with those after the switch.
    JSONValue::Array windowsBefore = windowsOnDisplay();
    std::weak_ptr<GeometryFollower> weak = weak_from_this();
    // The rest of the switch is handed to onWillSwitch as a continuation. The handler may run it
    // later, but has to run it at some point, or the worker stays busy and no further request is
    // served.
    auto afterWillSwitch = [weak, request, target, next, startNs,
                            windowsBefore = std::move(windowsBefore)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        if (self->cancelled_) {
            // Called although no mode was applied, so that a handler that prepared for the switch
            // also gets its closing call.
            if (self->onModeApplied) self->onModeApplied();
            return self->finishWorker();
        }
        // Paused only once the handler has let the switch go on, and before the mode changes under
        // the capture.
        if (auto p = self->deps_.pipeline ? self->deps_.pipeline() : nullptr) p->pause();
        // The switch runs on; the follower goes on from its completion.
        self->deps_.session->switchMode(
            target.width, target.height, true, true, 2.0, 0.6,
            [weak, request, target, next, startNs, windowsBefore = std::move(windowsBefore)](
                VirtualDisplaySession::ModeSwitch change, JSONValue replace) mutable {
                auto self = weak.lock();
                if (!self) return;
                // Comes before the cancel check for the same reason: each onWillSwitch that
                // continued is answered even if the follower was cancelled during the switch.
                if (self->onModeApplied) self->onModeApplied();
                if (self->cancelled_) return self->finishWorker();
                self->reconfigureCapture(std::move(request), target, std::move(next), startNs,
                                         std::move(windowsBefore), std::move(change),
                                         std::move(replace));
            });
    };
    if (onWillSwitch)
        onWillSwitch(std::move(afterWillSwitch));
    else
        afterWillSwitch();
}

// Brings the capture in line with the new mode, then closes the switch: it resumes the pipeline,
// records the timing, logs, tells onSwitch and moves to the next pass.
void GeometryFollower::reconfigureCapture(DisplayGeometryMessage request, LogicalSize target,
                                          std::function<void()> next, std::uint64_t startNs,
                                          JSONValue::Array windowsBefore,
                                          VirtualDisplaySession::ModeSwitch change,
                                          JSONValue replace) {
    std::weak_ptr<GeometryFollower> weak = weak_from_this();
    // Reconfigures complete on the capture queue; the rest is main-queue work, reached through
    // the queue itself so that no other thread ever holds the follower.
    deps_.capturer->reconfigure(
        deps_.captureMethod, captureReconfigureSeconds,
        [weak, main = deps_.main, request, target, next, startNs, windowsBefore, change,
         replace](DisplayCapturer::ReconfigureResult capture) mutable {
            main->post([weak, request, target, next, startNs, windowsBefore, change, replace,
                        capture]() mutable {
                auto self = weak.lock();
                if (!self) return;
                if (self->cancelled_) return self->finishWorker();
                self->resumeAfterCapture(capture.ok,
                                         [](Pipeline& p) { p.resendAfterModeSwitch(500); });
                // Judged by the mode reported after the switch, so a switch that ended in another
                // size is logged and announced as not reached, yet still counts as finished.
                const bool reached = change.info.modeWidth == target.width &&
                                     change.info.modeHeight == target.height;
                self->switches_ += 1;
                // The end is taken after the capture is running again, so the spacing of the next
                // switch covers the capture's work as well.
                self->lastEndNs_ = self->deps_.main->nowNs();
                const double totalMs =
                    static_cast<double>(elapsedNs(self->lastEndNs_, startNs)) / 1e6;
                self->deps_.logger->log(
                    "mode_switch", LogFields{{"revision", request.revision},
                                             {"target", sizeObject(target)},
                                             {"reached", reached},
                                             {"switch", change.logFields()},
                                             {"replace", replace},
                                             {"capture_update", JSONValue(capture.logFields())},
                                             {"total_ms", totalMs},
                                             {"layout", enumValue(request.layout)},
                                             {"posture", enumValue(request.posture)},
                                             {"windows_before", JSONValue(windowsBefore)}});
                self->logWindowsAfter(request.revision);
                self->deps_.logger->echoLine(fmt::format(
                    "モードを切り替えました: {}x{}（報告 {}x{}px、{:.0f} ms）{}", target.width,
                    target.height, request.usableWidthPx, request.usableHeightPx, totalMs,
                    reached ? "" : " ⚠️ 要求どおりにならず"));
                if (self->onSwitch) self->onSwitch(target.width, target.height, reached, totalMs);
                // Checked again because the onSwitch handler just called may itself have cancelled
                // the follower.
                if (self->cancelled_) return self->finishWorker();
                next();
            });
        });
}

// Changes the refresh rate with the same pause, reconfigure and resume steps as a mode switch, but
// without the spacing wait and without the window records.
void GeometryFollower::applyPendingRefresh(std::function<void()> next) {
    if (!pendingRefresh_ || cancelled_) return next();
    const PendingRefresh request = *pendingRefresh_;
    pendingRefresh_.reset();
    // Rates less than half a hertz apart count as equal: 59.94 against 60 differs by 0.06 and
    // changes nothing. The test stands before the pause, so a skipped change does not interrupt
    // the pipeline.
    if (std::fabs(request.hz - deps_.session->refreshRate()) < 0.5) return next();
    if (auto p = deps_.pipeline ? deps_.pipeline() : nullptr) p->pause();
    std::weak_ptr<GeometryFollower> weak = weak_from_this();
    deps_.session->changeRefreshRate(
        request.hz, 2.0, 0.6,
        [weak, request, next](VirtualDisplaySession::RefreshChange change) mutable {
            auto self = weak.lock();
            if (!self) return;
            if (self->cancelled_) return self->finishWorker();
            // Falls back to the requested rate when the display reports none after the change.
            const double reachedHz =
                change.after.refreshRate > 0 ? change.after.refreshRate : request.hz;
            // The output is limited only when the display runs faster than the allowed rate: 120
            // Hz with a maximum of 60 sets a limit of 60, while 60.3 Hz is within the half-hertz
            // slack. Otherwise the limit is cleared, or one from an earlier change would stay in
            // force.
            if (request.maxOutputFps &&
                reachedHz > static_cast<double>(*request.maxOutputFps) + 0.5)
                self->deps_.capturer->setOutputLimit(request.maxOutputFps);
            else
                self->deps_.capturer->setOutputLimit(std::nullopt);
            // Follows the limit, so that the reconfigure runs with the new output limit already
            // set.
            self->deps_.capturer->reconfigure(
                self->deps_.captureMethod, captureReconfigureSeconds,
                [weak, main = self->deps_.main, change,
                 next](DisplayCapturer::ReconfigureResult capture) mutable {
                    main->post([weak, change, next, capture]() mutable {
                        auto self = weak.lock();
                        if (!self) return;
                        if (self->cancelled_) return self->finishWorker();
                        self->resumeAfterCapture(capture.ok,
                                                 [](Pipeline& p) { p.resendLastFrame(150); });
                        // A rate change also counts for the spacing, so a geometry switch right
                        // after it waits.
                        self->lastEndNs_ = self->deps_.main->nowNs();
                        if (self->onRefreshChange) self->onRefreshChange(change);
                        next();
                    });
                });
        });
}

// Lists number and bounds of the windows placed on the virtual display. The cap counts the windows
// kept, not those looked at, so windows on other displays do not use it up.
JSONValue::Array GeometryFollower::windowsOnDisplay() {
    const std::uint32_t id = deps_.session ? deps_.session->displayID() : 0;
    JSONValue::Array out;
    for (const auto& placement : WindowProbe::placements(*deps_.displays, std::nullopt)) {
        if (out.size() >= maxLoggedWindows) break;
        if (!placement.displayID || *placement.displayID != id) continue;
        const auto& b = placement.window.bounds;
        out.push_back(JSONValue::object({{"n", placement.window.number},
                                         {"x", b.x},
                                         {"y", b.y},
                                         {"w", b.width},
                                         {"h", b.height}}));
    }
    return out;
}

// The delayed look gives windows time to settle and does not hold up the worker. Another switch
// may have begun by then, so the revision ties the record to the switch it belongs to.
void GeometryFollower::logWindowsAfter(std::uint32_t revision) {
    std::weak_ptr<GeometryFollower> weak = weak_from_this();
    deps_.main->postAfter(windowsAfterNs, [weak, revision] {
        auto self = weak.lock();
        if (!self || self->cancelled_) return;
        self->deps_.logger->log(
            "mode_switch_windows_after",
            LogFields{{"revision", revision}, {"windows", JSONValue(self->windowsOnDisplay())}});
    });
}

}  // namespace duvela
