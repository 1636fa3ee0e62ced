/*
 * Runs the capture stream of one display as an asynchronous state machine on the capture queue.
 * Requests to start, stop, restart or reconfigure post themselves to that queue and then take
 * turns through a gate, which stays closed until the running operation releases it. Service calls
 * whose outcome matters are bounded by time-outs, and the outcomes are posted back to the queue
 * before state changes. currentStream_ is set while a stream is still starting, stream_ only once
 * it has started. An update that fails falls back to closing the stream and starting a new one.
 */
#include "DuvelaMacCore/Capture/DisplayCapturer.h"

#include "DuvelaBase/ElapsedTime.h"
#include "DuvelaCommon/CGRectLike.h"
#include "DuvelaCommon/HostClock.h"

#include <algorithm>
#include <cmath>

namespace duvela {

namespace {

// Budgets and time-outs are in seconds, the pause in nanoseconds (0.1 s). A lookup budget is
// tested only after an attempt comes back empty, so a lookup can run a little past it.
constexpr double startLookupBudget = 10.0;
constexpr double reconfigureLookupBudget = 3.0;
constexpr double startTimeout = 5.0;
constexpr double stopTimeout = 3.0;
constexpr std::uint64_t lookupPauseNs = 100'000'000;

// Takes the earlier time first, the reverse of elapsedSeconds, so the two arguments must not be
// swapped when moving code between them.
double secondsSince(std::uint64_t start, std::uint64_t now) {
    return elapsedSeconds(now, start);
}

double msSince(std::uint64_t start, std::uint64_t now) {
    return secondsSince(start, now) * 1000.0;
}

// Halves go away from zero whatever the rounding mode: 982.5 gives 983 and -2.5 gives -3.
long long roundHalfAway(double value) {
    return static_cast<long long>(std::round(value));
}

}  // namespace

// The match is exact and case-sensitive. These strings must stay in step with rawValue below, so
// that a method survives the trip to text and back.
std::optional<DisplayCapturer::ReconfigureMethod> DisplayCapturer::reconfigureMethod(
    std::string_view raw) {
    if (raw == "update-config") return ReconfigureMethod::updateConfig;
    if (raw == "update-filter") return ReconfigureMethod::updateFilter;
    if (raw == "restart") return ReconfigureMethod::restart;
    return std::nullopt;
}

// The returned view points at a string literal, so it stays valid after the call.
std::string_view DisplayCapturer::rawValue(ReconfigureMethod method) {
    switch (method) {
        case ReconfigureMethod::updateConfig:
            return "update-config";
        case ReconfigureMethod::updateFilter:
            return "update-filter";
        case ReconfigureMethod::restart:
            return "restart";
    }
    // Reached only by a value that is none of the enumerators. The switch has no default, which
    // lets a compiler warn when a new enumerator is not handled.
    return {};
}

// Same contract as reconfigureMethod: exact text or nothing, paired with the rawValue overload
// below.
std::optional<DisplayCapturer::RestartOutcome> DisplayCapturer::restartOutcome(
    std::string_view raw) {
    if (raw == "ok") return RestartOutcome::ok;
    if (raw == "skipped") return RestartOutcome::skipped;
    if (raw == "failed") return RestartOutcome::failed;
    return std::nullopt;
}

std::string_view DisplayCapturer::rawValue(RestartOutcome outcome) {
    switch (outcome) {
        case RestartOutcome::ok:
            return "ok";
        case RestartOutcome::skipped:
            return "skipped";
        case RestartOutcome::failed:
            return "failed";
    }
    return {};
}

// The error key is present on success too, with a default JSONValue, so that entries share one set
// of keys.
LogFields DisplayCapturer::ReconfigureResult::logFields() const {
    return LogFields{{"ok", ok},
                     {"ms", ms},
                     {"w", width},
                     {"h", height},
                     {"error", error ? JSONValue(*error) : JSONValue()}};
}

// The stream's output and delegate. The stream holds it weakly and reports on the capture queue
// (samples) or on a thread of its own (stops); it holds the capturer weakly in turn.
class DisplayCapturer::StreamEvents final : public platform::CaptureStreamOutput {
  public:
    explicit StreamEvents(std::weak_ptr<DisplayCapturer> capturer)
        : capturer_(std::move(capturer)) {}

    void streamDidOutputSample(platform::CaptureStream& stream,
                               const platform::CaptureSample& sample) override {
        // Locking keeps the capturer alive until intake returns; a sample that arrives after it
        // has gone is dropped. There is no posting here because addOutput was given the capture
        // queue for its samples.
        if (auto capturer = capturer_.lock()) capturer->intake(stream, sample);
    }
    void streamDidStop(platform::CaptureStream& stream,
                       const platform::CaptureServiceError& error) override {
        auto capturer = capturer_.lock();
        if (!capturer) return;
        // Only compared, never followed: the stream may be gone when the report is handled.
        const platform::CaptureStream* reporting = &stream;
        // The error is copied into the block, since the reference may not outlive this callback.
        // Posting keeps the handling in order with the operations that change currentStream_.
        capturer->onCaptureQueue(
            [reporting, error](DisplayCapturer& self) { self.streamStopped(reporting, error); });
    }

  private:
    std::weak_ptr<DisplayCapturer> capturer_;
};

std::shared_ptr<DisplayCapturer> DisplayCapturer::make(CaptureConfig config,
                                                       Dependencies dependencies) {
    // Construction takes two steps because events_ needs a weak reference to the capturer, and
    // that exists only once a shared_ptr owns the object.
    auto capturer = std::shared_ptr<DisplayCapturer>(
        new DisplayCapturer(std::move(config), std::move(dependencies)));
    capturer->events_ = std::make_shared<StreamEvents>(capturer);
    return capturer;
}

DisplayCapturer::DisplayCapturer(CaptureConfig config, Dependencies dependencies)
    : config_(std::move(config)), deps_(std::move(dependencies)) {
    // Reads config_, not the parameter, which has been moved from by now. A limit that is absent
    // or below 1 leaves both the limit and the pacer unset.
    if (config_.maxOutputFps && *config_.maxOutputFps >= 1) {
        outputLimit_.set(config_.maxOutputFps);
        pacer_.set(Pacer(*config_.maxOutputFps, Pacer::defaultGapFraction, Pacer::defaultCapacity));
    }
}

DisplayCapturer::~DisplayCapturer() {
    // An owner that lets go without stopping must not leave a stream running for nobody.
    if (currentStream_) {
        (void)currentStream_->removeOutput();
        // Nobody can wait for the result here. The completion captures nothing, so it may run
        // after the capturer is destroyed.
        currentStream_->stopCapture([](auto) {});
    }
}

void DisplayCapturer::setOnCompleteFrame(OnCompleteFrame callback) {
    onCompleteFrame_.set(std::move(callback));
}

// The callback is fetched anew for each report, so a replacement applies from the next stop on. An
// empty function turns the reports off.
void DisplayCapturer::setOnStreamError(OnStreamError callback) {
    onStreamError_.set(std::move(callback));
}

// Width and height in pixels. startStream stores them before the stream runs and closing does not
// clear them, so a size here does not mean that a stream is running.
std::pair<long long, long long> DisplayCapturer::resolved() const {
    return resolved_.get();
}
bool DisplayCapturer::ownerStopped() const {
    return ownerStopped_.get();
}
// True from the moment restartStream takes the flag until the new start has reported. A restart
// still waiting at the gate does not count.
bool DisplayCapturer::restarting() const {
    return restarting_.get();
}
// True from the reconfigure's turn at the gate until finishReconfigure resets the state, so a
// waiting request does not count.
bool DisplayCapturer::reconfiguring() const {
    return reconfigureState_.get().reconfiguring;
}
std::optional<long long> DisplayCapturer::outputLimit() const {
    return outputLimit_.get();
}

// Compares addresses without following the argument, which may point to a stream already
// destroyed. Without a current stream the answer is false, even for a null argument.
bool DisplayCapturer::isCurrent(const platform::CaptureStream* stream) const {
    return currentStream_ && currentStream_.get() == stream;
}

void DisplayCapturer::requestFullFrame() {
    // Posted because currentStream_ belongs to the capture queue. Without a current stream the
    // request is dropped, not kept for the next one.
    onCaptureQueue([](DisplayCapturer& self) {
        if (self.currentStream_) self.currentStream_->requestFullFrame();
    });
}

void DisplayCapturer::onCaptureQueue(std::function<void(DisplayCapturer&)> step) {
    // The weak reference keeps a queued step from prolonging the capturer's life. If the capturer
    // is gone the step is dropped, and a completion held inside it is not called.
    deps_.runtime.postCapture([weak = weak_from_this(), step = std::move(step)] {
        if (auto self = weak.lock()) step(*self);
    });
}

// Wraps a step as a completion that may be called from another thread: it only posts, and the step
// itself runs on the capture queue.
template <typename T>
std::function<void(T)> DisplayCapturer::backOnQueue(Step<T> then) {
    // The post function is copied out so that the completion need not touch the capturer off its
    // queue. The step is copied into the posted block, not moved, because the wrapper stays
    // callable.
    return [weak = weak_from_this(), post = deps_.runtime.postCapture,
            then = std::move(then)](T outcome) {
        post([weak, then, outcome = std::move(outcome)]() mutable {
            if (auto self = weak.lock()) then(*self, std::move(outcome));
        });
    };
}

// --- The operation gate ---

void DisplayCapturer::withOperation(Operation body) {
    // Operations run in the order they arrive here. A body must call its release when it has
    // finished, since the gate stays busy until then and whatever waits behind it cannot run.
    gate_.waiting.push_back(std::move(body));
    runNextOperation();
}

void DisplayCapturer::runNextOperation() {
    // Called after each new arrival and after each release, so finding the gate busy or the queue
    // empty is normal.
    if (gate_.busy || gate_.waiting.empty()) return;
    // The body leaves the queue and the gate is marked busy before the body runs. If the body
    // queues another operation, this method is entered again and has to find the gate closed.
    auto body = std::move(gate_.waiting.front());
    gate_.waiting.pop_front();
    gate_.busy = true;
    // Makes a repeated release harmless. Say turn 1 releases twice: the first release opens the
    // gate and starts turn 2, the second still carries 1 while the gate holds 2, and so cannot cut
    // turn 2 short.
    const std::uint64_t generation = ++gate_.generation;
    Done release = [weak = weak_from_this(), post = deps_.runtime.postCapture, generation] {
        post([weak, generation] {
            auto self = weak.lock();
            // A release for a turn the gate has already moved past changes nothing.
            if (!self || !self->gate_.busy || self->gate_.generation != generation) return;
            // Has to come first, as runNextOperation returns at once while the gate is busy.
            self->gate_.busy = false;
            self->runNextOperation();
        });
    };
    body(*this, std::move(release));
}

// --- Display lookup ---

void DisplayCapturer::findDisplay(std::uint32_t displayID, double budgetSeconds,
                                  Step<CaptureOutcome<platform::CaptureDisplay>> done) {
    // The start time is taken once and handed from attempt to attempt, so the budget covers all
    // attempts and the pauses between them.
    lookupAttempt(displayID, budgetSeconds, HostClock::nowNs(), 1, std::move(done));
}

void DisplayCapturer::lookupAttempt(std::uint32_t displayID, double budgetSeconds,
                                    std::uint64_t startNs, long long attempts,
                                    Step<CaptureOutcome<platform::CaptureDisplay>> done) {
    // Limits one attempt to the time left, but to no more than 3 s and no less than 0.5 s. With a
    // budget of 10 s, an attempt at 0 s may wait 3 s, one at 8.5 s may wait 1.5 s, and one at 9.9
    // s still gets 0.5 s.
    double wait = std::clamp(budgetSeconds - secondsSince(startNs, HostClock::nowNs()), 0.5, 3.0);
    using Found = std::optional<platform::CaptureDisplay>;
    withTimeoutValue<Found>(
        deps_.runtime.afterGlobal, wait, "SCShareableContent",
        [service = deps_.service, displayID](std::function<void(CaptureOutcome<Found>)> complete) {
            service->shareableContent([complete, displayID](
                                          std::optional<platform::ShareableContent> content,
                                          std::optional<platform::CaptureServiceError> error) {
                // An error counts only when there is no content. If both are absent, a start
                // failure is made up so that the caller still gets a reason.
                if (!content) {
                    if (error)
                        complete(std::unexpected(CaptureFailure(*error)));
                    else
                        complete(std::unexpected(
                            CaptureFailure(CaptureError::startFailed("SCShareableContent が空"))));
                    return;
                }
                for (const auto& d : content->displays) {
                    if (d.displayID == displayID) {
                        complete(Found(d));
                        return;
                    }
                }
                // A successful outcome holding no display means that the service answered but did
                // not list it. Only this case is tried again.
                complete(Found());
            });
        },
        backOnQueue<CaptureOutcome<Found>>(
            [displayID, budgetSeconds, startNs, attempts, done = std::move(done)](
                DisplayCapturer& self, CaptureOutcome<Found> outcome) mutable {
                // A service error or the time-out of a single attempt ends the whole lookup, even
                // with budget left.
                if (!outcome) {
                    done(self, std::unexpected(outcome.error()));
                    return;
                }
                double elapsed = secondsSince(startNs, HostClock::nowNs());
                // Tested before the budget, so a display found late is still accepted.
                if (*outcome) {
                    const auto& d = **outcome;
                    self.deps_.log("sck_display_found", LogFields{{"display", d.displayID},
                                                                  {"elapsed_s", elapsed},
                                                                  {"attempts", attempts},
                                                                  {"sck_w", d.width},
                                                                  {"sck_h", d.height}});
                    done(self, d);
                    return;
                }
                if (elapsed > budgetSeconds) {
                    done(self, std::unexpected(CaptureFailure(
                                   CaptureError::displayNotFound(displayID, budgetSeconds))));
                    return;
                }
                // The pause is a timer, so samples and other steps go on running on the queue
                // meanwhile. If the capturer goes away during it, the lookup ends without calling
                // done.
                self.deps_.runtime.postCaptureAfter(
                    lookupPauseNs, [weak = self.weak_from_this(), displayID, budgetSeconds, startNs,
                                    attempts, done = std::move(done)]() mutable {
                        if (auto self = weak.lock())
                            self->lookupAttempt(displayID, budgetSeconds, startNs, attempts + 1,
                                                std::move(done));
                    });
            }));
}

// --- Start and stop ---

platform::StreamConfiguration DisplayCapturer::makeStreamConfiguration(long long width,
                                                                       long long height) const {
    platform::StreamConfiguration sc;
    sc.width = static_cast<int>(width);
    sc.height = static_cast<int>(height);
    // intervalFps overrides fps for the frame interval only. A rate of 60 gives 16,666,666 ns, the
    // fraction being cut off; a rate of zero or less gives 0 and avoids the division.
    long long rate = config_.intervalFps.value_or(config_.fps);
    sc.minimumFrameIntervalNs =
        rate > 0 ? static_cast<std::uint64_t>(1'000'000'000.0 / static_cast<double>(rate)) : 0;
    sc.pixelFormat = config_.pixelFormat;
    // Color space and queue depth are written only when configured, so StreamConfiguration's own
    // defaults hold otherwise.
    if (config_.colorSpaceName) sc.colorSpaceName = config_.colorSpaceName;
    sc.showsCursor = config_.showsCursor;
    if (config_.queueDepth) sc.queueDepth = static_cast<int>(*config_.queueDepth);
    return sc;
}

std::pair<long long, long long> DisplayCapturer::captureSize(
    const platform::CaptureContentInfo& info) const {
    // Points times scale gives pixels: 1512 x 982 points at scale 2 become 3024 x 1964.
    long long infoW = roundHalfAway(info.contentRect.width * info.pointPixelScale);
    long long infoH = roundHalfAway(info.contentRect.height * info.pointPixelScale);
    // Each side is overridden on its own. With that display and only pixelWidth set to 1920, the
    // result is 1920 x 1964.
    return {config_.pixelWidth.value_or(infoW), config_.pixelHeight.value_or(infoH)};
}

void DisplayCapturer::start(StartDone done) {
    onCaptureQueue([done = std::move(done)](DisplayCapturer& capturer) mutable {
        capturer.withOperation([done = std::move(done)](DisplayCapturer& self,
                                                        Done release) mutable {
            // Cleared when the start gets its turn, not when it is requested, so a restart that
            // was queued between a stop and this start is still skipped.
            self.ownerStopped_.set(false);
            auto begin = [release, done = std::move(done)](DisplayCapturer& self) mutable {
                self.startStream([release, done = std::move(done)](CaptureOutcome<void> outcome) {
                    release();
                    done(std::move(outcome));
                });
            };
            // A running stream is closed first, so that no stream is left without an owner.
            if (!self.stream_) return begin(self);
            // closeStream calls back even when the service fails to stop in time, so the new start
            // goes ahead either way.
            self.closeStream([weak = self.weak_from_this(), begin = std::move(begin)]() mutable {
                if (auto self = weak.lock()) begin(*self);
            });
        });
    });
}

// Must run on the capture queue, within a turn at the gate and with the previous stream closed,
// because it overwrites currentStream_.
void DisplayCapturer::startStream(StartDone done) {
    // Without a permission object the check is left out. A refusal ends the start before any
    // lookup.
    if (deps_.permission && !deps_.permission->preflight()) {
        done(std::unexpected(CaptureFailure(CaptureError::noPermission())));
        return;
    }
    findDisplay(
        config_.displayID, startLookupBudget,
        [done = std::move(done)](DisplayCapturer& self,
                                 CaptureOutcome<platform::CaptureDisplay> found) mutable {
            if (!found) {
                done(std::unexpected(found.error()));
                return;
            }
            const auto display = *found;
            const auto info = self.deps_.service->contentInfo(display);
            // The display's own pixel size is computed apart from the chosen size so that the log
            // shows both when the configuration overrides one.
            const long long infoW = roundHalfAway(info.contentRect.width * info.pointPixelScale);
            const long long infoH = roundHalfAway(info.contentRect.height * info.pointPixelScale);
            const auto [w, h] = self.captureSize(info);
            self.resolved_.set({w, h});
            const auto sc = self.makeStreamConfiguration(w, h);
            const auto& cfg = self.config_;
            JSONValue tag;
            if (cfg.tagPlacement)
                tag = JSONValue::object({{"x", cfg.tagPlacement->originX},
                                         {"y", cfg.tagPlacement->originY},
                                         {"block", cfg.tagPlacement->blockSize}});
            self.deps_.log(
                "capture_config",
                LogFields{{"display", cfg.displayID},
                          {"fps", cfg.fps},
                          {"min_interval_fps", cfg.intervalFps.value_or(cfg.fps)},
                          {"w", w},
                          {"h", h},
                          {"tag", tag},
                          {"info_content_rect", CGRectLike::of(info.contentRect).jsonValue()},
                          {"info_point_pixel_scale", info.pointPixelScale},
                          {"info_pixel_w", infoW},
                          {"info_pixel_h", infoH},
                          {"queue_depth", sc.queueDepth},
                          {"pixel_format", cfg.pixelFormatName()},
                          {"color_space", cfg.colorSpaceName},
                          {"shows_cursor", sc.showsCursor}});
            auto stream = self.deps_.service->makeStream(display, sc, self.events_);
            self.resetPacer();
            // Set before the start is requested, so that a stop reported while the start is
            // pending passes isCurrent. stream_ stays empty until the start succeeds.
            self.currentStream_ = stream;
            if (auto added = stream->addOutput(self.events_, self.deps_.runtime.postCapture);
                !added) {
                // Cleared before the teardown, so a stop report handled later for this stream no
                // longer counts as current and does not reach the owner.
                self.currentStream_.reset();
                (void)stream->removeOutput();
                stream->stopCapture([](auto) {});
                done(std::unexpected(
                    CaptureFailure(CaptureError::startFailed(added.error().description))));
                return;
            }
            self.startNs_ = HostClock::nowNs();
            // The wait takes the call to make, the step for its outcome and a handler for a result
            // that arrives after the time-out.
            withTimeout(
                self.deps_.runtime.afterGlobal, startTimeout, "startCapture",
                [stream](std::function<void(CaptureOutcome<void>)> complete) {
                    stream->startCapture([complete](auto result) {
                        if (result)
                            complete({});
                        else
                            complete(std::unexpected(CaptureFailure(result.error())));
                    });
                },
                self.backOnQueue<CaptureOutcome<void>>([stream, done = std::move(done)](
                                                           DisplayCapturer& self,
                                                           CaptureOutcome<void> outcome) {
                    if (!outcome) {
                        // After a time-out the service may still be starting the stream, so it is
                        // told to stop as well. The comparison protects a different stream that
                        // may have become current.
                        if (self.currentStream_ == stream) self.currentStream_.reset();
                        (void)stream->removeOutput();
                        stream->stopCapture([](auto) {});
                        const auto& failure = outcome.error();
                        // A failure that already holds a CaptureError is passed on unchanged.
                        // Another kind is wrapped as startFailed with its description kept, so
                        // this step reports a CaptureError in both cases.
                        if (failure.captureError())
                            done(std::unexpected(failure));
                        else
                            done(std::unexpected(
                                CaptureFailure(CaptureError::startFailed(failure.description()))));
                        return;
                    }
                    // From here on closeStream, start and reconfigure treat the stream as running.
                    self.stream_ = stream;
                    self.deps_.log("capture_started");
                    done({});
                }),
                // A start that completes after its time-out would leave a stream running
                // that nobody owns: stop it at once.
                [weakStream =
                     std::weak_ptr<platform::CaptureStream>(stream)](CaptureOutcome<void> late) {
                    // The weak pointer keeps this handler from holding the stream alive. A late
                    // failure needs no stop. Only the stream is touched, not the capturer's state,
                    // because this handler is not posted to the capture queue.
                    auto stream = weakStream.lock();
                    if (!late || !stream) return;
                    (void)stream->removeOutput();
                    stream->stopCapture([](auto) {});
                });
        });
}

void DisplayCapturer::closeStream(Done done) {
    // With nothing to close, done runs at once within this call, and no stop is logged.
    if (!stream_) {
        done();
        return;
    }
    // The local copy keeps the stream alive until the wait is over.
    auto stream = stream_;
    withTimeout(
        deps_.runtime.afterGlobal, stopTimeout, "stopCapture",
        [stream](std::function<void(CaptureOutcome<void>)> complete) {
            stream->stopCapture([complete](auto result) {
                if (result)
                    complete({});
                else
                    complete(std::unexpected(CaptureFailure(result.error())));
            });
        },
        backOnQueue<CaptureOutcome<void>>(
            [stream, done = std::move(done)](DisplayCapturer& self, CaptureOutcome<void> outcome) {
                // A failed or overdue stop is logged but still counts as closed, so a service that
                // does not answer cannot block later operations. Removing the output detaches a
                // stream that may still be running.
                if (outcome) {
                    self.deps_.log("capture_stopped");
                } else {
                    self.deps_.log("capture_stop_error",
                                   LogFields{{"error", outcome.error().description()}});
                    (void)stream->removeOutput();
                }
                // Both references are dropped before done, because done may start a new stream
                // straight away, as start and restartStream do.
                self.currentStream_.reset();
                self.stream_.reset();
                done();
            }));
}

void DisplayCapturer::stop(Done done) {
    onCaptureQueue([done = std::move(done)](DisplayCapturer& self) mutable {
        // Set before the stop waits at the gate, so a restart or reconfigure already queued ahead
        // of it sees the flag on its turn and gives up.
        self.ownerStopped_.set(true);
        self.gatedStop(std::move(done));
    });
}

// Closes the stream just as stop does but leaves ownerStopped_ alone, so a later restart is not
// refused because of it.
void DisplayCapturer::stopStream(Done done) {
    onCaptureQueue([done = std::move(done)](DisplayCapturer& self) mutable {
        self.gatedStop(std::move(done));
    });
}

void DisplayCapturer::gatedStop(Done done) {
    withOperation([done = std::move(done)](DisplayCapturer& self, Done release) mutable {
        self.closeStream([release, done = std::move(done)] {
            release();
            done();
        });
    });
}

// --- Restart ---

void DisplayCapturer::restart(std::function<void(RestartOutcome)> done) {
    onCaptureQueue([done = std::move(done)](DisplayCapturer& self) mutable {
        // Tested before the gate, so a request made during a running restart is dropped instead of
        // restarting once more afterwards.
        if (self.restarting_.get()) {
            self.deps_.log("capture_restart_skipped", LogFields{{"reason", "already_restarting"}});
            done(RestartOutcome::skipped);
            return;
        }
        self.performRestart(std::move(done));
    });
}

void DisplayCapturer::performRestart(std::function<void(RestartOutcome)> done) {
    withOperation([done = std::move(done)](DisplayCapturer& self, Done release) mutable {
        // Tested on the turn, not on request, because the owner may have stopped the capture while
        // this restart was waiting.
        if (self.ownerStopped_.get()) {
            self.deps_.log("capture_restart_skipped", LogFields{{"reason", "stopped_by_owner"}});
            release();
            done(RestartOutcome::skipped);
            return;
        }
        self.restartStream([release, done = std::move(done)](RestartOutcome outcome) {
            release();
            done(outcome);
        });
    });
}

void DisplayCapturer::restartStream(std::function<void(RestartOutcome)> done) {
    // Reads the old value and sets the flag in one step. The test is needed again here because the
    // reconfigure paths call this method without passing through restart. The caller must already
    // hold the gate's turn.
    if (restarting_.exchange(true)) {
        deps_.log("capture_restart_skipped", LogFields{{"reason", "already_restarting"}});
        done(RestartOutcome::skipped);
        return;
    }
    closeStream([weak = weak_from_this(), done = std::move(done)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        // The old stream is closed by now, so if this start fails nothing is capturing until a
        // later operation starts a stream.
        self->startStream([weak, done = std::move(done)](CaptureOutcome<void> outcome) {
            auto self = weak.lock();
            if (!self) return;
            if (!outcome)
                self->deps_.log("capture_restart_failed",
                                LogFields{{"error", outcome.error().description()}});
            // Cleared before done, so a callback that asks for another restart is not refused as
            // already restarting.
            self->restarting_.set(false);
            done(outcome ? RestartOutcome::ok : RestartOutcome::failed);
        });
    });
}

// --- Reconfigure ---

DisplayCapturer::ReconfigureResult DisplayCapturer::restartResult(RestartOutcome outcome,
                                                                  std::uint64_t t0,
                                                                  std::string failure) const {
    // The size comes from the latest lookup that got far enough to store one, so it may be filled
    // in even when the restart failed. The time runs from t0 and includes an update that failed
    // first.
    auto [w, h] = resolved_.get();
    bool ok = outcome == RestartOutcome::ok;
    return ReconfigureResult{ok, msSince(t0, HostClock::nowNs()), w, h,
                             ok ? std::nullopt : std::optional(std::move(failure))};
}

// The seconds bound each service update, not the whole operation. With update-filter and 2 s, the
// filter and the configuration may take up to 2 s each, on top of the display lookup.
void DisplayCapturer::reconfigure(ReconfigureMethod method, double seconds,
                                  std::function<void(ReconfigureResult)> done) {
    onCaptureQueue([method, seconds, done = std::move(done)](DisplayCapturer& capturer) mutable {
        capturer.withOperation(
            [method, seconds, done = std::move(done)](DisplayCapturer& self, Done release) mutable {
                auto finish = [release, done = std::move(done)](ReconfigureResult result) {
                    release();
                    done(std::move(result));
                };
                if (self.ownerStopped_.get()) {
                    self.deps_.log("capture_reconfigure_skipped",
                                   LogFields{{"reason", "stopped_by_owner"}});
                    // Reports the last known size and zero time, since nothing was attempted.
                    auto [w, h] = self.resolved_.get();
                    finish(ReconfigureResult{false, 0, w, h, "持ち主が止めた"});
                    return;
                }
                // From here streamStopped records a stop of the current stream, for
                // finishReconfigure to act on at the end.
                self.reconfigureState_.set(ReconfigureStopHandoff{true, false});
                self.resetPacer();
                const std::uint64_t t0 = HostClock::nowNs();
                // Common exit for update and restart alike. Going through finishReconfigure is
                // what resets the reconfiguring state and lets the gate's turn end.
                auto end = [weak = self.weak_from_this(), t0,
                            finish = std::move(finish)](ReconfigureResult result) mutable {
                    if (auto self = weak.lock())
                        self->finishReconfigure(std::move(result), t0, std::move(finish));
                };
                // Without a running stream there is nothing to update, so the two update methods
                // become a restart as well.
                if (method == ReconfigureMethod::restart || !self.stream_) {
                    self.reconfigureState_.withLock([](auto& s) { s.stoppedDuring = false; });
                    self.restartStream(
                        [weak = self.weak_from_this(), t0, end](RestartOutcome outcome) mutable {
                            if (auto self = weak.lock())
                                end(self->restartResult(outcome, t0, "restart に失敗"));
                        });
                    return;
                }
                self.updateStream(method, seconds, t0, std::move(end));
            });
    });
}

void DisplayCapturer::updateStream(ReconfigureMethod method, double seconds, std::uint64_t t0,
                                   std::function<void(ReconfigureResult)> end) {
    // The display is looked up afresh because its present size decides the new configuration and
    // the entry found serves as the new filter.
    findDisplay(
        config_.displayID, reconfigureLookupBudget,
        [method, seconds, t0, end = std::move(end)](
            DisplayCapturer& self, CaptureOutcome<platform::CaptureDisplay> found) mutable {
            // A failed lookup also leads to a restart, which looks the display up again with the
            // longer start budget.
            if (!found) return self.recoverReconfigure(found.error(), t0, std::move(end));
            const auto display = *found;
            const auto [w, h] = self.captureSize(self.deps_.service->contentInfo(display));
            auto stream = self.stream_;
            // Kept as a callable because two routes reach it: directly, or after the filter
            // update. It holds its own copy of end, since the filter step needs one for its
            // failure.
            auto updateConfig = [stream, method, seconds, t0, w, h,
                                 end](DisplayCapturer& self) mutable {
                withTimeout(
                    self.deps_.runtime.afterGlobal, seconds, "updateConfiguration",
                    [stream, configuration = self.makeStreamConfiguration(w, h)](
                        std::function<void(CaptureOutcome<void>)> complete) {
                        stream->updateConfiguration(configuration, [complete](auto result) {
                            if (result)
                                complete({});
                            else
                                complete(std::unexpected(CaptureFailure(result.error())));
                        });
                    },
                    self.backOnQueue<CaptureOutcome<void>>(
                        [method, t0, w, h, end](DisplayCapturer& self,
                                                CaptureOutcome<void> outcome) mutable {
                            if (!outcome)
                                return self.recoverReconfigure(outcome.error(), t0, std::move(end));
                            // Stored only after the service has accepted the configuration, so a
                            // failed update does not change the reported size.
                            self.resolved_.set({w, h});
                            self.deps_.log(
                                "capture_reconfigured",
                                LogFields{
                                    {"method", std::string(rawValue(method))}, {"w", w}, {"h", h}});
                            end(ReconfigureResult{true, msSince(t0, HostClock::nowNs()), w, h,
                                                  std::nullopt});
                        }));
            };
            // update-filter changes the filter first and the configuration second; the other
            // update method needs only the configuration.
            if (method != ReconfigureMethod::updateFilter) return updateConfig(self);
            withTimeout(
                self.deps_.runtime.afterGlobal, seconds, "updateContentFilter",
                [stream, display](std::function<void(CaptureOutcome<void>)> complete) {
                    stream->updateContentFilter(display, [complete](auto result) {
                        if (result)
                            complete({});
                        else
                            complete(std::unexpected(CaptureFailure(result.error())));
                    });
                },
                self.backOnQueue<CaptureOutcome<void>>(
                    [t0, end, updateConfig](DisplayCapturer& self,
                                            CaptureOutcome<void> outcome) mutable {
                        // If the filter fails, the configuration is not tried, since a restart
                        // sets up both anew.
                        if (!outcome)
                            return self.recoverReconfigure(outcome.error(), t0, std::move(end));
                        updateConfig(self);
                    }));
        });
}

void DisplayCapturer::recoverReconfigure(const CaptureFailure& failure, std::uint64_t t0,
                                         std::function<void(ReconfigureResult)> end) {
    // Copied because the failure belongs to the caller and may be gone before the restart reports.
    const std::string reason = failure.description();
    deps_.log("capture_restart_after_reconfigure", LogFields{{"reason", reason}});
    // A stop noted so far concerns the stream about to be replaced. Left set, it would make
    // finishReconfigure restart a second time.
    reconfigureState_.withLock([](auto& s) { s.stoppedDuring = false; });
    // Calls restartStream directly because the reconfigure still holds the gate. Going through
    // performRestart would queue behind this very turn and never get to run.
    restartStream([weak = weak_from_this(), t0, reason,
                   end = std::move(end)](RestartOutcome outcome) mutable {
        if (auto self = weak.lock())
            end(self->restartResult(outcome, t0,
                                    "更新に失敗し、作り直しにも失敗（" + reason + "）"));
    });
}

void DisplayCapturer::finishReconfigure(ReconfigureResult result, std::uint64_t t0,
                                        std::function<void(ReconfigureResult)> done) {
    // Takes the note and resets the state under one lock. A stop during the restart below is
    // therefore no longer reported to the owner as part of a reconfigure.
    bool stoppedDuring = reconfigureState_.withLock([](auto& s) {
        bool was = s.stoppedDuring;
        s = ReconfigureStopHandoff{};
        return was;
    });
    if (!stoppedDuring) {
        done(std::move(result));
        return;
    }
    deps_.log("capture_restart_after_reconfigure",
              LogFields{{"reason", "stopped_during_reconfigure"}});
    // The stream that was updated has stopped, so even a successful update result is discarded and
    // the restart's outcome is reported in its place.
    restartStream([weak = weak_from_this(), t0, done = std::move(done)](RestartOutcome outcome) {
        if (auto self = weak.lock())
            done(self->restartResult(outcome, t0, "止まった取り込みの作り直しに失敗"));
    });
}

// --- Stop reported by the service ---

void DisplayCapturer::streamStopped(const platform::CaptureStream* stream,
                                    const platform::CaptureServiceError& error) {
    // Reports from a stream already closed or replaced are ignored, so they cannot disturb its
    // successor.
    if (!isCurrent(stream)) return;
    deps_.log("capture_did_stop_with_error", LogFields{{"domain", error.domain},
                                                       {"code", error.code},
                                                       {"description", error.description}});
    deps_.log.echo("⚠️ 取り込みが止まりました: " + error.domain + " " +
                   std::to_string(error.code) + " " + error.description);
    // Noting the stop and reading the flag happen under one lock, so the value given to the owner
    // matches what was recorded. The stream references stay set, and a later restart closes the
    // stopped stream first.
    bool reconfiguring = reconfigureState_.withLock([](auto& s) {
        if (s.reconfiguring) s.stoppedDuring = true;
        return s.reconfiguring;
    });
    // Runs on the capture queue. A true flag tells the owner that the stop fell within a
    // reconfigure, which makes its own restart.
    if (auto callback = onStreamError_.get()) callback(error, reconfiguring);
}

}  // namespace duvela
