#include "DuvelaMacCore/Capture/DisplayCapturer.h"

#include "DuvelaCommon/CGRectLike.h"
#include "DuvelaCommon/HostClock.h"

#include <algorithm>
#include <cmath>

namespace duvela {

namespace {

constexpr double startLookupBudget = 10.0;
constexpr double reconfigureLookupBudget = 3.0;
constexpr double startTimeout = 5.0;
constexpr double stopTimeout = 3.0;
constexpr std::uint64_t gatePollNs = 20'000'000;
constexpr std::uint64_t lookupPauseNs = 100'000'000;

// Seconds between two host-clock readings, never negative.
double secondsSince(std::uint64_t start, std::uint64_t now) {
    auto d = static_cast<std::int64_t>(now - start);
    return d > 0 ? static_cast<double>(d) / 1e9 : 0.0;
}

double msSince(std::uint64_t start, std::uint64_t now) {
    return secondsSince(start, now) * 1000.0;
}

long long roundHalfAway(double value) {
    return static_cast<long long>(std::round(value));
}

}  // namespace

std::optional<DisplayCapturer::ReconfigureMethod> DisplayCapturer::reconfigureMethod(
    std::string_view raw) {
    if (raw == "update-config") return ReconfigureMethod::updateConfig;
    if (raw == "update-filter") return ReconfigureMethod::updateFilter;
    if (raw == "restart") return ReconfigureMethod::restart;
    return std::nullopt;
}

std::string_view DisplayCapturer::rawValue(ReconfigureMethod method) {
    switch (method) {
        case ReconfigureMethod::updateConfig:
            return "update-config";
        case ReconfigureMethod::updateFilter:
            return "update-filter";
        case ReconfigureMethod::restart:
            return "restart";
    }
    return {};
}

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

LogFields DisplayCapturer::ReconfigureResult::logFields() const {
    return LogFields{{"ok", ok},
                     {"ms", ms},
                     {"w", width},
                     {"h", height},
                     {"error", error ? JSONValue(*error) : JSONValue()}};
}

std::shared_ptr<DisplayCapturer> DisplayCapturer::make(CaptureConfig config,
                                                       Dependencies dependencies) {
    return std::shared_ptr<DisplayCapturer>(
        new DisplayCapturer(std::move(config), std::move(dependencies)));
}

DisplayCapturer::DisplayCapturer(CaptureConfig config, Dependencies dependencies)
    : config_(std::move(config)), deps_(std::move(dependencies)) {
    if (config_.maxOutputFps && *config_.maxOutputFps >= 1) {
        outputLimit_.set(config_.maxOutputFps);
        pacer_.set(Pacer(*config_.maxOutputFps, Pacer::defaultGapFraction, Pacer::defaultCapacity));
    }
}

DisplayCapturer::~DisplayCapturer() {
    // An owner that lets go without stopping must not leave a stream running for nobody.
    if (auto stream = currentStream_.get()) {
        (void)stream->removeOutput();
        stream->stopCapture([](auto) {});
    }
}

void DisplayCapturer::setOnCompleteFrame(OnCompleteFrame callback) {
    onCompleteFrame_.set(std::move(callback));
}

void DisplayCapturer::setOnStreamError(OnStreamError callback) {
    onStreamError_.set(std::move(callback));
}

std::pair<long long, long long> DisplayCapturer::resolved() const {
    return resolved_.get();
}
bool DisplayCapturer::ownerStopped() const {
    return ownerStopped_.get();
}
bool DisplayCapturer::restarting() const {
    return restarting_.get();
}
bool DisplayCapturer::reconfiguring() const {
    return reconfigureState_.get().reconfiguring;
}
std::optional<long long> DisplayCapturer::outputLimit() const {
    return outputLimit_.get();
}

bool DisplayCapturer::isCurrent(const platform::CaptureStream& stream) const {
    auto current = currentStream_.get();
    return current && current.get() == &stream;
}

// --- The operation gate ---

void DisplayCapturer::withOperation(std::function<void(Done release)> body) {
    bool mine = operationBusy_.withLock([](bool& busy) {
        if (busy) return false;
        busy = true;
        return true;
    });
    auto self = shared_from_this();
    if (!mine) {
        deps_.runtime.afterGlobal(gatePollNs, [self, body = std::move(body)]() mutable {
            self->withOperation(std::move(body));
        });
        return;
    }
    body([self] { self->operationBusy_.set(false); });
}

// --- Display lookup ---

void DisplayCapturer::findDisplay(
    std::uint32_t displayID, double budgetSeconds,
    std::function<void(CaptureOutcome<platform::CaptureDisplay>)> done) {
    lookupAttempt(displayID, budgetSeconds, HostClock::nowNs(), 1, std::move(done));
}

void DisplayCapturer::lookupAttempt(
    std::uint32_t displayID, double budgetSeconds, std::uint64_t startNs, long long attempts,
    std::function<void(CaptureOutcome<platform::CaptureDisplay>)> done) {
    auto self = shared_from_this();
    double wait = std::clamp(budgetSeconds - secondsSince(startNs, HostClock::nowNs()), 0.5, 3.0);
    using Found = std::optional<platform::CaptureDisplay>;
    withTimeoutValue<Found>(
        deps_.runtime.afterGlobal, wait, "SCShareableContent",
        [self, displayID](std::function<void(CaptureOutcome<Found>)> complete) {
            self->deps_.service->shareableContent(
                [complete, displayID](std::optional<platform::ShareableContent> content,
                                      std::optional<platform::CaptureServiceError> error) {
                    if (!content) {
                        if (error)
                            complete(std::unexpected(CaptureFailure(*error)));
                        else
                            complete(std::unexpected(CaptureFailure(
                                CaptureError::startFailed("SCShareableContent が空"))));
                        return;
                    }
                    for (const auto& d : content->displays) {
                        if (d.displayID == displayID) {
                            complete(Found(d));
                            return;
                        }
                    }
                    complete(Found());
                });
        },
        [self, displayID, budgetSeconds, startNs, attempts,
         done = std::move(done)](CaptureOutcome<Found> outcome) mutable {
            if (!outcome) {
                done(std::unexpected(outcome.error()));
                return;
            }
            double elapsed = secondsSince(startNs, HostClock::nowNs());
            if (*outcome) {
                const auto& d = **outcome;
                self->deps_.log("sck_display_found", LogFields{{"display", d.displayID},
                                                               {"elapsed_s", elapsed},
                                                               {"attempts", attempts},
                                                               {"sck_w", d.width},
                                                               {"sck_h", d.height}});
                done(d);
                return;
            }
            if (elapsed > budgetSeconds) {
                done(std::unexpected(
                    CaptureFailure(CaptureError::displayNotFound(displayID, budgetSeconds))));
                return;
            }
            self->deps_.runtime.afterGlobal(
                lookupPauseNs, [self, displayID, budgetSeconds, startNs, attempts,
                                done = std::move(done)]() mutable {
                    self->lookupAttempt(displayID, budgetSeconds, startNs, attempts + 1,
                                        std::move(done));
                });
        });
}

// --- Start and stop ---

platform::StreamConfiguration DisplayCapturer::makeStreamConfiguration(long long width,
                                                                       long long height) const {
    platform::StreamConfiguration sc;
    sc.width = static_cast<int>(width);
    sc.height = static_cast<int>(height);
    long long rate = config_.intervalFps.value_or(config_.fps);
    sc.minimumFrameIntervalNs =
        rate > 0 ? static_cast<std::uint64_t>(1'000'000'000.0 / static_cast<double>(rate)) : 0;
    sc.pixelFormat = config_.pixelFormat;
    if (config_.colorSpaceName) sc.colorSpaceName = config_.colorSpaceName;
    sc.showsCursor = config_.showsCursor;
    if (config_.queueDepth) sc.queueDepth = static_cast<int>(*config_.queueDepth);
    return sc;
}

std::pair<long long, long long> DisplayCapturer::captureSize(
    const platform::CaptureContentInfo& info) const {
    long long infoW = roundHalfAway(info.contentRect.width * info.pointPixelScale);
    long long infoH = roundHalfAway(info.contentRect.height * info.pointPixelScale);
    return {config_.pixelWidth.value_or(infoW), config_.pixelHeight.value_or(infoH)};
}

void DisplayCapturer::start(StartDone done) {
    auto self = shared_from_this();
    withOperation([self, done = std::move(done)](Done release) mutable {
        self->ownerStopped_.set(false);
        auto begin = [self, release, done = std::move(done)]() mutable {
            self->startStream([release, done = std::move(done)](CaptureOutcome<void> outcome) {
                release();
                done(std::move(outcome));
            });
        };
        // A running stream is closed first, so that no stream is left without an owner.
        if (self->stream_)
            self->closeStream(std::move(begin));
        else
            begin();
    });
}

void DisplayCapturer::startStream(StartDone done) {
    if (deps_.permission && !deps_.permission->preflight()) {
        done(std::unexpected(CaptureFailure(CaptureError::noPermission())));
        return;
    }
    auto self = shared_from_this();
    findDisplay(
        config_.displayID, startLookupBudget,
        [self, done = std::move(done)](CaptureOutcome<platform::CaptureDisplay> found) mutable {
            if (!found) {
                done(std::unexpected(found.error()));
                return;
            }
            const auto display = *found;
            const auto info = self->deps_.service->contentInfo(display);
            const long long infoW = roundHalfAway(info.contentRect.width * info.pointPixelScale);
            const long long infoH = roundHalfAway(info.contentRect.height * info.pointPixelScale);
            const auto [w, h] = self->captureSize(info);
            self->resolved_.set({w, h});
            const auto sc = self->makeStreamConfiguration(w, h);
            const auto& cfg = self->config_;
            JSONValue tag;
            if (cfg.tagPlacement)
                tag = JSONValue::object({{"x", cfg.tagPlacement->originX},
                                         {"y", cfg.tagPlacement->originY},
                                         {"block", cfg.tagPlacement->blockSize}});
            self->deps_.log("capture_config",
                            LogFields{{"display", cfg.displayID},
                                      {"fps", cfg.fps},
                                      {"min_interval_fps", cfg.intervalFps.value_or(cfg.fps)},
                                      {"w", w},
                                      {"h", h},
                                      {"tag", tag},
                                      {"info_content_rect",
                                       CGRectLike{info.contentRect.x, info.contentRect.y,
                                                  info.contentRect.width, info.contentRect.height}
                                           .jsonValue()},
                                      {"info_point_pixel_scale", info.pointPixelScale},
                                      {"info_pixel_w", infoW},
                                      {"info_pixel_h", infoH},
                                      {"queue_depth", sc.queueDepth},
                                      {"pixel_format", cfg.pixelFormatName()},
                                      {"color_space", cfg.colorSpaceName},
                                      {"shows_cursor", sc.showsCursor}});
            auto stream = self->deps_.service->makeStream(display, sc, self);
            self->resetPacer();
            self->currentStream_.set(stream);
            if (auto added = stream->addOutput(self, self->deps_.runtime.postCapture); !added) {
                self->currentStream_.set(nullptr);
                (void)stream->removeOutput();
                stream->stopCapture([](auto) {});
                done(std::unexpected(
                    CaptureFailure(CaptureError::startFailed(added.error().description))));
                return;
            }
            self->startNs_.set(HostClock::nowNs());
            withTimeout(
                self->deps_.runtime.afterGlobal, startTimeout, "startCapture",
                [stream](std::function<void(CaptureOutcome<void>)> complete) {
                    stream->startCapture([complete](auto result) {
                        if (result)
                            complete({});
                        else
                            complete(std::unexpected(CaptureFailure(result.error())));
                    });
                },
                [self, stream, done = std::move(done)](CaptureOutcome<void> outcome) {
                    if (!outcome) {
                        self->currentStream_.withLock([&](auto& current) {
                            if (current == stream) current.reset();
                        });
                        (void)stream->removeOutput();
                        stream->stopCapture([](auto) {});
                        const auto& failure = outcome.error();
                        if (failure.captureError())
                            done(std::unexpected(failure));
                        else
                            done(std::unexpected(
                                CaptureFailure(CaptureError::startFailed(failure.description()))));
                        return;
                    }
                    self->stream_ = stream;
                    self->deps_.log("capture_started");
                    done({});
                },
                // A start that completes after its time-out would leave a stream running
                // that nobody owns: stop it at once.
                [weakStream =
                     std::weak_ptr<platform::CaptureStream>(stream)](CaptureOutcome<void> late) {
                    auto stream = weakStream.lock();
                    if (!late || !stream) return;
                    (void)stream->removeOutput();
                    stream->stopCapture([](auto) {});
                });
        });
}

void DisplayCapturer::closeStream(Done done) {
    if (!stream_) {
        done();
        return;
    }
    auto self = shared_from_this();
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
        [self, stream, done = std::move(done)](CaptureOutcome<void> outcome) {
            if (outcome) {
                self->deps_.log("capture_stopped");
            } else {
                self->deps_.log("capture_stop_error",
                                LogFields{{"error", outcome.error().description()}});
                (void)stream->removeOutput();
            }
            self->currentStream_.set(nullptr);
            self->stream_.reset();
            done();
        });
}

void DisplayCapturer::stop(Done done) {
    ownerStopped_.set(true);
    stopStream(std::move(done));
}

void DisplayCapturer::stopStream(Done done) {
    auto self = shared_from_this();
    withOperation([self, done = std::move(done)](Done release) mutable {
        self->closeStream([release, done = std::move(done)] {
            release();
            done();
        });
    });
}

// --- Restart ---

void DisplayCapturer::restart(std::function<void(RestartOutcome)> done) {
    if (restarting_.get()) {
        deps_.log("capture_restart_skipped", LogFields{{"reason", "already_restarting"}});
        done(RestartOutcome::skipped);
        return;
    }
    performRestart(std::move(done));
}

void DisplayCapturer::performRestart(std::function<void(RestartOutcome)> done) {
    auto self = shared_from_this();
    withOperation([self, done = std::move(done)](Done release) mutable {
        if (self->ownerStopped_.get()) {
            self->deps_.log("capture_restart_skipped", LogFields{{"reason", "stopped_by_owner"}});
            release();
            done(RestartOutcome::skipped);
            return;
        }
        self->restartStream([release, done = std::move(done)](RestartOutcome outcome) {
            release();
            done(outcome);
        });
    });
}

void DisplayCapturer::restartStream(std::function<void(RestartOutcome)> done) {
    bool mine = restarting_.withLock([](bool& r) {
        if (r) return false;
        r = true;
        return true;
    });
    if (!mine) {
        deps_.log("capture_restart_skipped", LogFields{{"reason", "already_restarting"}});
        done(RestartOutcome::skipped);
        return;
    }
    auto self = shared_from_this();
    closeStream([self, done = std::move(done)]() mutable {
        self->startStream([self, done = std::move(done)](CaptureOutcome<void> outcome) {
            if (!outcome)
                self->deps_.log("capture_restart_failed",
                                LogFields{{"error", outcome.error().description()}});
            self->restarting_.set(false);
            done(outcome ? RestartOutcome::ok : RestartOutcome::failed);
        });
    });
}

// --- Reconfigure ---

void DisplayCapturer::reconfigure(ReconfigureMethod method, double seconds,
                                  std::function<void(ReconfigureResult)> done) {
    auto self = shared_from_this();
    withOperation([self, method, seconds, done = std::move(done)](Done release) mutable {
        auto finish = [release, done = std::move(done)](ReconfigureResult result) {
            release();
            done(std::move(result));
        };
        if (self->ownerStopped_.get()) {
            self->deps_.log("capture_reconfigure_skipped",
                            LogFields{{"reason", "stopped_by_owner"}});
            auto [w, h] = self->resolved_.get();
            finish(ReconfigureResult{false, 0, w, h, "持ち主が止めた"});
            return;
        }
        self->reconfigureState_.set(ReconfigureStopHandoff{true, false});
        self->resetPacer();
        const std::uint64_t t0 = HostClock::nowNs();
        auto end = [self, t0, finish = std::move(finish)](ReconfigureResult result) mutable {
            self->finishReconfigure(std::move(result), t0, std::move(finish));
        };
        auto resultOf = [self, t0](RestartOutcome outcome, std::string failure) {
            auto [w, h] = self->resolved_.get();
            bool ok = outcome == RestartOutcome::ok;
            return ReconfigureResult{ok, msSince(t0, HostClock::nowNs()), w, h,
                                     ok ? std::nullopt : std::optional(std::move(failure))};
        };
        if (method == ReconfigureMethod::restart || !self->stream_) {
            self->reconfigureState_.withLock([](auto& s) { s.stoppedDuring = false; });
            self->restartStream([end, resultOf](RestartOutcome outcome) mutable {
                end(resultOf(outcome, "restart に失敗"));
            });
            return;
        }
        auto recover = [self, end, resultOf](const CaptureFailure& e) mutable {
            const std::string reason = e.description();
            self->deps_.log("capture_restart_after_reconfigure", LogFields{{"reason", reason}});
            self->reconfigureState_.withLock([](auto& s) { s.stoppedDuring = false; });
            self->restartStream([end, resultOf, reason](RestartOutcome outcome) mutable {
                end(resultOf(outcome, "更新に失敗し、作り直しにも失敗（" + reason + "）"));
            });
        };
        self->findDisplay(
            self->config_.displayID, reconfigureLookupBudget,
            [self, method, seconds, t0, end,
             recover](CaptureOutcome<platform::CaptureDisplay> found) mutable {
                if (!found) {
                    recover(found.error());
                    return;
                }
                const auto display = *found;
                const auto [w, h] = self->captureSize(self->deps_.service->contentInfo(display));
                auto stream = self->stream_;
                auto updateConfig = [self, stream, method, seconds, t0, w, h, end,
                                     recover]() mutable {
                    withTimeout(
                        self->deps_.runtime.afterGlobal, seconds, "updateConfiguration",
                        [self, stream, w, h](std::function<void(CaptureOutcome<void>)> complete) {
                            stream->updateConfiguration(
                                self->makeStreamConfiguration(w, h), [complete](auto result) {
                                    if (result)
                                        complete({});
                                    else
                                        complete(std::unexpected(CaptureFailure(result.error())));
                                });
                        },
                        [self, method, t0, w, h, end,
                         recover](CaptureOutcome<void> outcome) mutable {
                            if (!outcome) {
                                recover(outcome.error());
                                return;
                            }
                            self->resolved_.set({w, h});
                            self->deps_.log(
                                "capture_reconfigured",
                                LogFields{
                                    {"method", std::string(rawValue(method))}, {"w", w}, {"h", h}});
                            end(ReconfigureResult{true, msSince(t0, HostClock::nowNs()), w, h,
                                                  std::nullopt});
                        });
                };
                if (method != ReconfigureMethod::updateFilter) {
                    updateConfig();
                    return;
                }
                withTimeout(
                    self->deps_.runtime.afterGlobal, seconds, "updateContentFilter",
                    [stream, display](std::function<void(CaptureOutcome<void>)> complete) {
                        stream->updateContentFilter(display, [complete](auto result) {
                            if (result)
                                complete({});
                            else
                                complete(std::unexpected(CaptureFailure(result.error())));
                        });
                    },
                    [updateConfig, recover](CaptureOutcome<void> outcome) mutable {
                        if (!outcome) {
                            recover(outcome.error());
                            return;
                        }
                        updateConfig();
                    });
            });
    });
}

void DisplayCapturer::finishReconfigure(ReconfigureResult result, std::uint64_t t0,
                                        std::function<void(ReconfigureResult)> done) {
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
    auto self = shared_from_this();
    restartStream([self, t0, done = std::move(done)](RestartOutcome outcome) {
        auto [w, h] = self->resolved_.get();
        bool ok = outcome == RestartOutcome::ok;
        done(ReconfigureResult{
            ok, msSince(t0, HostClock::nowNs()), w, h,
            ok ? std::nullopt : std::optional<std::string>("止まった取り込みの作り直しに失敗")});
    });
}

// --- Stop reported by the service ---

void DisplayCapturer::streamDidStop(platform::CaptureStream& stream,
                                    const platform::CaptureServiceError& error) {
    if (!isCurrent(stream)) return;
    deps_.log("capture_did_stop_with_error", LogFields{{"domain", error.domain},
                                                       {"code", error.code},
                                                       {"description", error.description}});
    deps_.log.echo("⚠️ 取り込みが止まりました: " + error.domain + " " +
                   std::to_string(error.code) + " " + error.description);
    bool reconfiguring = reconfigureState_.withLock([](auto& s) {
        if (s.reconfiguring) s.stoppedDuring = true;
        return s.reconfiguring;
    });
    if (auto callback = onStreamError_.get()) callback(error, reconfiguring);
}

}  // namespace duvela
