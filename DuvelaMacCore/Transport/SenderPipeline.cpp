#include "DuvelaMacCore/Transport/SenderPipeline.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <utility>

#include "DuvelaBase/ElapsedTime.h"
#include "DuvelaCommon/HostClock.h"
#include "DuvelaProtocol/Fragmenter.h"
#include "DuvelaProtocol/FramePayload.h"

namespace duvela {

namespace {

constexpr std::uint64_t msNs = 1'000'000;

double ms(std::uint64_t ns) {
    return static_cast<double>(ns) / 1'000'000.0;
}

// Presentation times: compared and advanced the way the capture's media times are.
long long floorDiv(long long a, long long b) {
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

int compareTimes(const platform::MediaTime& a, const platform::MediaTime& b) {
    const bool va = (a.flags & 1) && a.timescale > 0;
    const bool vb = (b.flags & 1) && b.timescale > 0;
    if (!va || !vb) return va == vb ? 0 : (va ? 1 : -1);
    const long long qa = floorDiv(a.value, a.timescale);
    const long long qb = floorDiv(b.value, b.timescale);
    if (qa != qb) return qa < qb ? -1 : 1;
    const long long ra = a.value - qa * a.timescale;  // 0 <= ra < timescale
    const long long rb = b.value - qb * b.timescale;
    const long long left = ra * b.timescale;
    const long long right = rb * a.timescale;
    return left < right ? -1 : (left > right ? 1 : 0);
}

platform::MediaTime plusOneMillisecond(platform::MediaTime t) {
    if (!(t.flags & 1) || t.timescale <= 0) return t;
    const long long scale = std::lcm(static_cast<long long>(t.timescale), 1000LL);
    t.value = t.value * (scale / t.timescale) + scale / 1000;
    t.timescale = static_cast<int>(scale);
    return t;
}

platform::MediaTime hostTime(std::uint64_t nowNs) {
    return platform::MediaTime{static_cast<long long>(nowNs), 1'000'000'000, 1, 0};
}

LogFields sizeFields(std::int64_t w, std::int64_t h) {
    return {{"w", w}, {"h", h}};
}

}  // namespace

// ---- Construction and controls ----

std::shared_ptr<SenderPipeline> SenderPipeline::make(std::shared_ptr<VideoEncoder> first,
                                                     Dependencies dependencies) {
    std::shared_ptr<SenderPipeline> pipeline(new SenderPipeline(first, std::move(dependencies)));
    pipeline->attach(first, 0);
    return pipeline;
}

SenderPipeline::SenderPipeline(std::shared_ptr<VideoEncoder> first, Dependencies d)
    : slot_(EncoderSlot{std::move(first), 0}),
      makeEncoder_(std::move(d.makeEncoder)),
      server_(std::move(d.server)),
      logger_(d.logger ? std::move(d.logger) : RunLogger::disabled("sender")),
      datagramSize_(d.datagramSize),
      sessionIDProvider_(d.sessionIDProvider ? std::move(d.sessionIDProvider)
                                             : [] { return std::uint32_t{0}; }),
      maxInFlight_(d.maxInFlight),
      workQueue_(std::move(d.workQueue)),
      retiredEncoders_(DeferredRelease<VideoEncoder>::make(std::move(d.releaseQueue))),
      extrasQueue_(std::move(d.extrasQueue)) {}

SenderPipeline::~SenderPipeline() {
    tailTimer_.withLock([](TailTimer& t) { t.timer.cancel(); });
}

void SenderPipeline::log(std::string_view event, LogFields fields) const {
    logger_->log(event, std::move(fields));
}

void SenderPipeline::postWork(std::function<void(SenderPipeline&)> body) {
    std::weak_ptr<SenderPipeline> weak = weak_from_this();
    workQueue_->post([weak, body = std::move(body)] {
        if (auto self = weak.lock()) body(*self);
    });
}

void SenderPipeline::postWorkAfter(std::uint64_t delayNs,
                                   std::function<void(SenderPipeline&)> body) {
    std::weak_ptr<SenderPipeline> weak = weak_from_this();
    workQueue_->postAfter(delayNs, [weak, body = std::move(body)] {
        if (auto self = weak.lock()) body(*self);
    });
}

bool SenderPipeline::isPaused() const {
    return pausedFlag_.get() || heldFlag_.get() || retiredFlag_.get();
}
void SenderPipeline::pause() {
    pausedFlag_.set(true);
}
void SenderPipeline::resume() {
    pausedFlag_.set(false);
}
void SenderPipeline::setHeld(bool held) {
    heldFlag_.set(held);
}
void SenderPipeline::retire() {
    retiredFlag_.set(true);
}
void SenderPipeline::requestKeyframe() {
    forceKeyframe_.set(true);
}

void SenderPipeline::requestEncoderRebuild(bool resend) {
    rebuildRequests_.withLock([](EncoderRebuildRequests& r) { r.requested += 1; });
    if (resend) resendLastFrame(150);
}

std::shared_ptr<VideoEncoder> SenderPipeline::currentEncoder() const {
    return slot_.read([](const EncoderSlot& s) { return s.encoder; });
}

std::int64_t SenderPipeline::generation() const {
    return slot_.read([](const EncoderSlot& s) { return s.generation; });
}

double SenderPipeline::networkScale() const {
    return networkScale_.get();
}

bool SenderPipeline::resizeKeepsFailing() const {
    return resizeFailures_.get() > 2;
}

void SenderPipeline::setOnEncoderSwapped(OnEncoderSwapped callback) {
    onEncoderSwapped_.set(std::move(callback));
}

std::int64_t SenderPipeline::scaledBitRate(std::int64_t base, std::int64_t width,
                                           std::int64_t height) {
    const double area = static_cast<double>(width * height) / 3'208'272.0;
    return static_cast<std::int64_t>(static_cast<double>(base) *
                                     std::min(std::max(area, 1.0), 2.0));
}

std::int64_t SenderPipeline::primaryRate(const VideoEncoder& encoder) const {
    return static_cast<std::int64_t>(static_cast<double>(encoder.config().averageBitRate) *
                                     networkScale_.get());
}

bool SenderPipeline::isRebuildStatus(std::int32_t status) {
    return status == -12903 || status == -12912;
}

void SenderPipeline::setNetworkScale(double factor) {
    const double s = std::min(std::max(factor, 0.05), 1.0);
    const double old = networkScale_.exchange(s);
    if (old == s) return;
    auto weights = sentByStream_.get();
    postWork([weights](SenderPipeline& self) {
        std::lock_guard lock(self.encodeLock_);
        self.applyRates(weights, 0.0);
    });
}

// ---- Intake and submission ----

void SenderPipeline::intake(platform::PixelBufferRef pixelBuffer, platform::MediaTime pts,
                            std::optional<std::uint64_t> captureNs, std::uint64_t callbackNs) {
    window_.withLock([](SenderSecond& w) { w.captured += 1; });
    lastCapture_.set(LastCapture{pixelBuffer, HostClock::nowNs()});
    if (isPaused()) {
        window_.withLock([](SenderSecond& w) { w.paused += 1; });
        return;
    }
    if (!server_->hasReceiver()) {
        window_.withLock([](SenderSecond& w) { w.noReceiver += 1; });
        return;
    }
    {
        std::lock_guard lock(encodeLock_);
        submit(pixelBuffer, pts, captureNs.value_or(0), callbackNs, false);
    }
    retiredEncoders_->flush();
}

std::size_t SenderPipeline::pickEncoder(const std::vector<Candidate>& c, std::int64_t maxInFlight) {
    if (c.empty()) return 0;
    if (c[0].inFlight < maxInFlight && !c[0].erroring) return 0;
    std::optional<std::size_t> best;
    auto load = [&](std::size_t i) { return c[i].inFlight + (c[i].erroring ? 1 : 0); };
    for (std::size_t i = 0; i < c.size(); ++i) {
        if (c[i].inFlight >= maxInFlight) continue;
        if (!best || load(i) < load(*best) ||
            (load(i) == load(*best) && !c[i].erroring && c[*best].erroring)) {
            best = i;
        }
    }
    if (best) return *best;
    if (c.size() == 1) return 0;
    std::size_t least = 0;
    for (std::size_t i = 1; i < c.size(); ++i)
        if (c[i].inFlight < c[least].inFlight) least = i;
    return least;
}

bool SenderPipeline::submit(const platform::PixelBufferRef& pb, platform::MediaTime pts,
                            std::uint64_t captureNs, std::uint64_t callbackNs, bool forceKeyFrame) {
    const std::int64_t w = pb->width();
    const std::int64_t h = pb->height();
    rebuildPrimaryIfNeeded(w, h);
    const auto primary = currentEncoder();
    if (primary->config().width != w || primary->config().height != h) return false;
    maintainExtras(w, h);

    struct Entry {
        std::shared_ptr<VideoEncoder> encoder;
        std::int64_t stream;
    };
    std::vector<Entry> entries{{primary, 0}};
    for (auto& e : extras_.get()) entries.push_back({e.encoder, e.stream});
    std::vector<Candidate> candidates;
    for (const auto& e : entries) {
        candidates.push_back({static_cast<std::int64_t>(e.encoder->pendingCount()),
                              e.encoder->consecutiveErrors() > 0});
    }
    std::size_t position = pickEncoder(candidates, maxInFlight_);
    if (position >= entries.size()) position = 0;
    const Entry& chosen = entries[position];

    if (candidates[position].inFlight >= maxInFlight_) {
        const bool replacement = waiting_.withLock([&](std::optional<Waiting>& waiting) {
            if (waiting && compareTimes(waiting->pts, pts) > 0) return false;
            const bool had = waiting.has_value();
            waiting = Waiting{pb, pts, captureNs, callbackNs};
            return had;
        });
        window_.withLock([&](SenderSecond& s) {
            s.skippedBacklog += 1;
            if (replacement) s.backlogReplaced += 1;
        });
        if (forceKeyFrame) forceKeyframe_.set(true);
        return false;
    }

    waiting_.set(std::nullopt);
    const bool forced = forceKeyframe_.exchange(false);
    const bool pendingKey = keyPending_.withLock([&](std::set<std::int64_t>& pending) {
        if (forced) {
            pending.clear();
            for (const auto& e : entries) pending.insert(e.stream);
        }
        return pending.erase(chosen.stream) > 0;
    });
    submitted_.withLock([](std::uint64_t& n) { n += 1; });

    const std::int64_t streak = primaryStreak_.withLock([&](std::int64_t& s) {
        s = chosen.stream != 0 ? 0 : s + 1;
        return s;
    });
    if (chosen.stream == 0 && streak == 30 && entries.size() > 1) {
        const std::int64_t rate = primaryRate(*primary);
        const bool apply = appliedRates_.withLock([&](auto& applied) {
            auto it = applied.find(0);
            if (it != applied.end() && it->second > 0 &&
                std::abs(static_cast<double>(rate - it->second)) / static_cast<double>(it->second) <
                    0.1) {
                return false;
            }
            applied[0] = rate;
            return true;
        });
        if (apply) primary->setBitRate(rate);
    }

    const platform::MediaTime usePts =
        lastPts_.withLock([&](std::optional<platform::MediaTime>& last) {
            platform::MediaTime use = pts;
            if (last && compareTimes(pts, *last) < 1) use = plusOneMillisecond(*last);
            last = use;
            return use;
        });
    std::uint64_t useCapture = captureNs;
    if (captureNs != 0) {
        useCapture = lastCaptureNs_.withLock([&](std::uint64_t& last) {
            last = last < captureNs ? captureNs : last + 1;
            return last;
        });
    }
    chosen.encoder->encode(pb, usePts, pendingKey || forceKeyFrame, useCapture, callbackNs);
    return true;
}

void SenderPipeline::attach(const std::shared_ptr<VideoEncoder>& encoder, std::int64_t generation) {
    std::weak_ptr<SenderPipeline> weak = weak_from_this();
    encoder->setOnEncoded([weak, generation](EncodedFrame frame) {
        auto self = weak.lock();
        if (self && self->generation() == generation) self->handleEncoded(std::move(frame), 0);
    });
    encoder->setOnDropped([weak, generation](const VideoEncoder::DroppedFrame& frame) {
        auto self = weak.lock();
        if (self && self->generation() == generation) self->handleDropped(frame, 0);
    });
}

void SenderPipeline::handleDropped(const VideoEncoder::DroppedFrame& frame, std::int64_t stream) {
    window_.withLock([&](SenderSecond& s) { s.droppedByStream[stream] += 1; });
    if (frame.forcedKeyFrame) keyPending_.withLock([&](auto& p) { p.insert(stream); });
    if (waiting_.read([](const auto& w) { return w.has_value(); })) {
        postWork([](SenderPipeline& self) { self.submitWaiting(); });
        return;
    }
    const std::uint64_t reading = submitted_.get();
    const bool allowed = dropResends_.withLock([](std::int64_t& n) {
        if (n < 1) return false;
        n -= 1;
        return true;
    });
    if (!allowed) return;
    postWorkAfter(50 * msNs, [reading](SenderPipeline& self) { self.resubmitAfterDrop(reading); });
}

void SenderPipeline::submitWaiting() {
    if (isPaused() || !server_->hasReceiver()) return;
    bool sent = false;
    {
        std::lock_guard lock(encodeLock_);
        auto waiting = waiting_.exchange(std::nullopt);
        if (waiting)
            sent =
                submit(waiting->pb, waiting->pts, waiting->captureNs, waiting->callbackNs, false);
    }
    retiredEncoders_->flush();
    if (sent) window_.withLock([](SenderSecond& s) { s.backlogSentLater += 1; });
}

void SenderPipeline::resubmitAfterDrop(std::uint64_t reading) {
    if (submitted_.get() != reading) return;
    if (isPaused() || !server_->hasReceiver()) return;
    auto last = lastCapture_.get();
    if (!last) return;
    bool sent = false;
    {
        std::lock_guard lock(encodeLock_);
        const std::uint64_t now = HostClock::nowNs();
        sent = submit(last->pb, hostTime(now), now, now, false);
    }
    retiredEncoders_->flush();
    if (sent) window_.withLock([](SenderSecond& s) { s.droppedResends += 1; });
}

bool SenderPipeline::shouldRebuildForErrors(std::int64_t errors,
                                            std::optional<std::int32_t> lastError,
                                            std::optional<std::uint64_t> lastErrorRebuildNs,
                                            std::uint64_t nowNs) {
    if (errors <= 0) return false;
    if (errors >= 30) return true;
    if (!lastError) return false;
    if (lastErrorRebuildNs && elapsedNs(nowNs, *lastErrorRebuildNs) < 1'500'000'000) return false;
    return isRebuildStatus(*lastError);
}

bool SenderPipeline::rebuildPrimaryIfNeeded(std::int64_t width, std::int64_t height) {
    if (!makeEncoder_) return false;
    const EncoderSlot slot = slot_.get();
    const auto& old = slot.encoder;
    const std::uint64_t now = HostClock::nowNs();

    const std::int64_t errors = old->consecutiveErrors();
    const std::optional<std::int32_t> lastError = old->lastError();
    if (shouldRebuildForErrors(errors, lastError, lastErrorRebuildNs_.get(), now) &&
        !rebuildRequests_.get().outstanding()) {
        lastErrorRebuildNs_.set(now);
        log("encoder_rebuild_after_errors",
            {{"errors", errors}, {"status", lastError ? JSONValue(*lastError) : JSONValue()}});
        rebuildRequests_.withLock([](EncoderRebuildRequests& r) { r.requested += 1; });
    }

    const EncoderRebuildRequests requests = rebuildRequests_.get();
    const bool resize = old->config().width != width || old->config().height != height;
    if (!resize) {
        resizeFailures_.set(0);
        if (!requests.outstanding()) return false;
    }
    if (auto failed = lastSwapFailureNs_.get(); failed && elapsedNs(now, *failed) <= 1'999'999'999)
        return false;

    const std::uint64_t t0 = HostClock::nowNs();
    auto made = makeEncoder_(width, height);
    const double createMs = ms(elapsedNs(HostClock::nowNs(), t0));
    if (!made) {
        lastSwapFailureNs_.set(now);
        std::int64_t failures = 0;
        if (resize) failures = resizeFailures_.withLock([](std::int64_t& n) { return ++n; });
        log("encoder_swap_failed", {{"w", width},
                                    {"h", height},
                                    {"error", made.error().description()},
                                    {"resize_failures", failures}});
        return false;
    }
    std::shared_ptr<VideoEncoder> fresh = *made;
    lastSwapFailureNs_.set(std::nullopt);
    resizeFailures_.set(0);
    const std::int64_t generation = slot.generation + 1;
    attach(fresh, generation);
    slot_.set(EncoderSlot{fresh, generation});
    appliedRates_.set({});

    const double s = networkScale_.get();
    const std::int64_t oldRate = old->config().averageBitRate;
    const std::int64_t newRate = fresh->config().averageBitRate;
    if (s < 0.999999 && oldRate >= 1 && oldRate < newRate) {
        const double n = static_cast<double>(newRate);
        const double floor = std::min(std::max(5'000'000.0 / n, 0.05), 0.25);
        const double candidate = std::max(floor, static_cast<double>(oldRate) * s / n);
        const double scaled = std::min(s, candidate);
        networkScale_.set(scaled);
        if (scaled != s)
            log("network_rate_rescaled", {{"scale", scaled}, {"why", "encoder_swapped"}});
    }
    if (networkScale_.get() < 1.0) {
        const std::int64_t rate = primaryRate(*fresh);
        appliedRates_.withLock([&](auto& applied) { applied[0] = rate; });
        fresh->setBitRate(rate);
    }
    replaceExtras({});
    rebuildRequests_.withLock([&](EncoderRebuildRequests& r) {
        r.completed = std::max(r.completed, requests.requested);
    });
    forceKeyframe_.set(true);
    window_.withLock([](SenderSecond& w) { w.encoderSwaps += 1; });
    log("encoder_swapped",
        {{"from", JSONValue(sizeFields(old->config().width, old->config().height))},
         {"to", JSONValue(sizeFields(width, height))},
         {"create_ms", createMs},
         {"generation", generation}});
    if (auto callback = onEncoderSwapped_.get()) callback(fresh, createMs);
    retiredEncoders_->add({old});
    return true;
}

// ---- Extra encoders and rates ----

void SenderPipeline::setDesiredStreams(std::int64_t count) {
    desiredStreams_.set(count < 2 ? 1 : std::min(count, maxStreams));
}

void SenderPipeline::dropExtras() {
    desiredStreams_.set(1);
    {
        std::lock_guard lock(encodeLock_);
        replaceExtras({});
    }
    retiredEncoders_->flush();
}

void SenderPipeline::maintainExtras(std::int64_t w, std::int64_t h) {
    if (!makeEncoder_) return;
    const std::int64_t wanted = desiredStreams_.get() - 1;
    const std::vector<ExtraEncoder> current = extras_.get();
    std::vector<ExtraEncoder> usable;
    const bool sameSize = std::all_of(current.begin(), current.end(), [&](const ExtraEncoder& e) {
        return e.encoder->config().width == w && e.encoder->config().height == h;
    });
    if (sameSize) usable = current;

    const std::uint64_t now = HostClock::nowNs();
    const auto lastRebuild = lastExtraErrorRebuildNs_.get();
    const bool statusRuleOpen = !lastRebuild || elapsedNs(now, *lastRebuild) >= 1'500'000'000;
    std::vector<ExtraEncoder> broken;
    for (const auto& e : usable) {
        const std::int64_t errors = e.encoder->consecutiveErrors();
        const auto status = e.encoder->lastError();
        if (errors >= 30 || (errors >= 1 && status && isRebuildStatus(*status) && statusRuleOpen)) {
            broken.push_back(e);
        }
    }
    if (!broken.empty()) {
        lastExtraErrorRebuildNs_.set(now);
        JSONValue::Array streams, errors;
        for (const auto& e : broken) {
            streams.emplace_back(e.stream);
            errors.emplace_back(e.encoder->consecutiveErrors());
        }
        log("encoder_extra_rebuild_after_errors",
            {{"streams", std::move(streams)}, {"errors", std::move(errors)}});
        window_.withLock(
            [&](SenderSecond& s) { s.extraRebuilds += static_cast<std::int64_t>(broken.size()); });
        std::erase_if(usable, [&](const ExtraEncoder& e) {
            return std::any_of(broken.begin(), broken.end(),
                               [&](const ExtraEncoder& b) { return b.id == e.id; });
        });
    }

    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(wanted, 0));
    if (usable.size() > keep) usable.resize(keep);
    if (usable.size() != current.size())
        installExtras(usable, static_cast<std::int64_t>(current.size()) + 1, w, h, std::nullopt);

    if (static_cast<std::int64_t>(usable.size()) >= wanted) return;
    if (auto failedAt = lastExtraFailureNs_.get()) {
        const std::int64_t failures = extraFailures_.get();
        const std::uint64_t backoff =
            2'000'000'000ULL << std::min<std::int64_t>(std::max<std::int64_t>(failures - 1, 0), 5);
        if (elapsedNs(now, *failedAt) < backoff) return;
    }
    if (extrasBuilding_.exchange(true)) return;
    const std::int64_t missing = wanted - static_cast<std::int64_t>(usable.size());
    std::weak_ptr<SenderPipeline> weak = weak_from_this();
    extrasQueue_->post([weak, missing, w, h] {
        if (auto self = weak.lock()) self->buildExtras(missing, w, h);
    });
}

void SenderPipeline::buildExtras(std::int64_t count, std::int64_t w, std::int64_t h) {
    if (!makeEncoder_) {
        extrasBuilding_.set(false);
        return;
    }
    const std::uint64_t t0 = HostClock::nowNs();
    std::vector<std::shared_ptr<VideoEncoder>> built;
    std::optional<EncoderError> failure;
    for (std::int64_t i = 0; i < count; ++i) {
        auto made = makeEncoder_(w, h);
        if (!made) {
            failure = made.error();
            break;
        }
        built.push_back(*made);
    }
    if (failure) {
        lastExtraFailureNs_.set(HostClock::nowNs());
        const std::int64_t failures = extraFailures_.withLock([](std::int64_t& n) { return ++n; });
        log("encoder_extra_failed",
            {{"w", w}, {"h", h}, {"failures", failures}, {"error", failure->description()}});
    } else if (!built.empty()) {
        extraFailures_.set(0);
    }
    const double createMs = ms(elapsedNs(HostClock::nowNs(), t0));
    {
        std::lock_guard lock(encodeLock_);
        adoptBuiltExtras(w, h, std::move(built), createMs);
    }
    retiredEncoders_->flush();
}

void SenderPipeline::adoptBuiltExtras(std::int64_t w, std::int64_t h,
                                      std::vector<std::shared_ptr<VideoEncoder>> built,
                                      double createMs) {
    const auto primary = currentEncoder();
    const std::vector<ExtraEncoder> current = extras_.get();
    const std::int64_t desired = desiredStreams_.get();
    auto fits = [&](const VideoEncoder& e) {
        return e.config().width == w && e.config().height == h;
    };
    const bool sizesMatch =
        fits(*primary) && std::all_of(current.begin(), current.end(),
                                      [&](const ExtraEncoder& e) { return fits(*e.encoder); });
    if (sizesMatch) {
        const auto room = static_cast<std::size_t>(
            std::max<std::int64_t>(desired - static_cast<std::int64_t>(current.size()) - 1, 0));
        const std::size_t adopt = std::min(built.size(), room);
        if (adopt > 0) {
            std::vector<ExtraEncoder> list = current;
            for (std::size_t i = 0; i < adopt; ++i) {
                const std::int64_t id = nextExtraID_.withLock([](std::int64_t& n) { return ++n; });
                std::int64_t stream = static_cast<std::int64_t>(list.size()) + 1;
                for (std::int64_t candidate = 1; candidate <= 3; ++candidate) {
                    if (std::none_of(list.begin(), list.end(), [&](const ExtraEncoder& e) {
                            return e.stream == candidate;
                        })) {
                        stream = candidate;
                        break;
                    }
                }
                attachExtra(built[i], stream, id);
                list.push_back(ExtraEncoder{built[i], stream, id});
                keyPending_.withLock([&](auto& p) { p.insert(stream); });
            }
            installExtras(std::move(list), static_cast<std::int64_t>(current.size()) + 1, w, h,
                          createMs);
        }
    }
    extrasBuilding_.set(false);
}

void SenderPipeline::attachExtra(const std::shared_ptr<VideoEncoder>& encoder, std::int64_t stream,
                                 std::int64_t id) {
    std::weak_ptr<SenderPipeline> weak = weak_from_this();
    auto present = [](SenderPipeline& self, std::int64_t id) {
        return self.extras_.read([&](const std::vector<ExtraEncoder>& list) {
            return std::any_of(list.begin(), list.end(),
                               [&](const ExtraEncoder& e) { return e.id == id; });
        });
    };
    encoder->setOnEncoded([weak, stream, id, present](EncodedFrame frame) {
        auto self = weak.lock();
        if (self && present(*self, id)) self->handleEncoded(std::move(frame), stream);
    });
    encoder->setOnDropped([weak, stream, id, present](const VideoEncoder::DroppedFrame& frame) {
        auto self = weak.lock();
        if (self && present(*self, id)) self->handleDropped(frame, stream);
    });
}

void SenderPipeline::installExtras(std::vector<ExtraEncoder> list, std::int64_t previousStreams,
                                   std::int64_t w, std::int64_t h, std::optional<double> createMs) {
    const auto n = static_cast<std::int64_t>(list.size());
    replaceExtras(list);
    const auto primary = currentEncoder();
    const std::int64_t rate = primaryRate(*primary);
    const std::int64_t extraRate = rate / (2 * (n + 1));
    const std::int32_t status = primary->setBitRate(rate);
    std::map<std::int64_t, std::int64_t> applied{{0, rate}};
    for (const auto& e : list) {
        e.encoder->setBitRate(extraRate);
        applied[e.stream] = extraRate;
    }
    appliedRates_.set(std::move(applied));
    log("encoder_streams", {{"from", previousStreams},
                            {"to", n + 1},
                            {"w", w},
                            {"h", h},
                            {"bitrate_primary", rate},
                            {"bitrate_extra", extraRate},
                            {"set_status", status},
                            {"create_ms", createMs ? JSONValue(*createMs) : JSONValue()}});
}

void SenderPipeline::replaceExtras(std::vector<ExtraEncoder> list) {
    std::vector<ExtraEncoder> old = extras_.exchange(list);
    std::vector<std::shared_ptr<VideoEncoder>> leaving;
    for (auto& e : old) {
        const bool stays = std::any_of(list.begin(), list.end(), [&](const ExtraEncoder& n) {
            return n.encoder == e.encoder;
        });
        if (!stays) leaving.push_back(std::move(e.encoder));
    }
    if (!leaving.empty()) retiredEncoders_->add(std::move(leaving));
}

std::map<std::int64_t, std::int64_t> SenderPipeline::splitRates(
    std::int64_t total, const std::vector<std::int64_t>& streams,
    const std::map<std::int64_t, std::int64_t>& weights) {
    std::map<std::int64_t, std::int64_t> rates;
    if (streams.empty()) return rates;
    const auto n = static_cast<std::int64_t>(streams.size());
    const std::int64_t floor = total / (2 * std::max<std::int64_t>(n, 1));
    std::int64_t sum = 0;
    for (auto s : streams) {
        auto it = weights.find(s);
        if (it != weights.end()) sum += it->second;
    }
    for (auto s : streams) {
        double share = 0;
        if (sum > 0) {
            auto it = weights.find(s);
            share = it == weights.end()
                        ? 0.0
                        : static_cast<double>(it->second) / static_cast<double>(sum);
        } else {
            share = s == streams.front() ? 1.0 : 0.0;
        }
        rates[s] = std::max(static_cast<std::int64_t>(share * static_cast<double>(total)), floor);
    }
    return rates;
}

// `tolerance` 0 sets every rate that differs; 0.1 leaves rates within 10 % of the stored one.
void SenderPipeline::applyRates(const std::map<std::int64_t, std::int64_t>& weights,
                                double tolerance) {
    const std::vector<ExtraEncoder> list = extras_.get();
    const auto primary = currentEncoder();
    const std::int64_t total = primaryRate(*primary);
    std::vector<std::int64_t> streams{0};
    for (const auto& e : list) streams.push_back(e.stream);
    const auto split = splitRates(total, streams, weights);
    const std::int64_t fallback = total / (2 * (static_cast<std::int64_t>(list.size()) + 1));

    auto apply = [&](VideoEncoder& encoder, std::int64_t stream, std::int64_t rate) {
        const bool change = appliedRates_.withLock([&](auto& applied) {
            auto it = applied.find(stream);
            if (it != applied.end() && it->second > 0) {
                const double stored = static_cast<double>(it->second);
                if (tolerance <= 0
                        ? it->second == rate
                        : std::abs(static_cast<double>(rate) - stored) / stored < tolerance) {
                    return false;
                }
            }
            applied[stream] = rate;
            return true;
        });
        if (change) encoder.setBitRate(rate);
    };
    auto rateOf = [&](std::int64_t stream, std::int64_t otherwise) {
        auto it = split.find(stream);
        return it == split.end() ? otherwise : it->second;
    };
    apply(*primary, 0, rateOf(0, total));
    for (const auto& e : list) apply(*e.encoder, e.stream, rateOf(e.stream, fallback));
}

// ---- Sending ----

void SenderPipeline::handleEncoded(EncodedFrame frame, std::int64_t stream) {
    send(std::move(frame), stream);
    if (waiting_.read([](const auto& w) { return w.has_value(); }))
        postWork([](SenderPipeline& self) { self.submitWaiting(); });
}

void SenderPipeline::send(EncodedFrame frame, std::int64_t stream) {
    if (retiredFlag_.get()) return;
    PacketFlags flags;
    if (frame.codec == VideoCodec::hevc) flags.insert(PacketFlags::hevc);
    if (stream != 0) flags = flags.withStreamIndex(static_cast<int>(stream));
    if (frame.keyframe) flags.insert(PacketFlags::keyframe);
    if (frame.droppable) flags.insert(PacketFlags::droppable);
    const bool withSets = frame.keyframe && frame.parameterSets.has_value();
    if (withSets) flags.insert(PacketFlags::parameterSets);
    // Without parameter sets the payload is the coded frame itself: no copy is made of it.
    Bytes payloadWithSets;
    std::span<const std::uint8_t> payload = frame.data;
    if (withSets) {
        auto encoded = FramePayload::encode(frame.parameterSets, frame.data);
        // Parameter sets past 16-bit sizes: no encoder makes them, and the phone could not read
        // them.
        if (!encoded) return;
        payloadWithSets = std::move(*encoded);
        payload = payloadWithSets;
    }

    std::size_t count = 0;
    std::int64_t bytes = 0;
    const bool sent = seq_.withLock([&](std::uint32_t& seq) {
        const std::uint32_t sequence = seq;
        seq = sequence + 1;
        Fragmenter::FrameInfo info;
        info.sessionID = sessionIDProvider_();
        info.frameSeq = sequence;
        info.flags = flags;
        info.captureNs = frame.captureNs;
        info.encodedNs = frame.encodedNs;
        info.callbackNs = frame.callbackNs;
        auto datagrams =
            Fragmenter::fragments(payload, static_cast<std::size_t>(datagramSize_), info);
        if (!datagrams) return false;
        for (const auto& d : *datagrams) bytes += static_cast<std::int64_t>(d.size());
        count = datagrams->size();
        auto kept = std::make_shared<const std::vector<Bytes>>(std::move(*datagrams));
        history_.withLock([&](History& h) {
            h.frames[sequence] = kept;
            h.order.push_back(sequence);
            if (static_cast<std::int64_t>(h.order.size()) > historyLimit) {
                h.frames.erase(h.order.front());
                h.order.pop_front();
            }
        });
        server_->sendDatagrams(*kept, frame.keyframe, frame.keyframe);
        lastSent_.set(LastSent{sequence, HostClock::nowNs()});
        return true;
    });
    if (!sent) return;
    sentByStream_.withLock([&](auto& m) { m[stream] += 1; });
    dropResends_.set(2);
    scheduleTailResend(0);
    window_.withLock([&](SenderSecond& s) {
        s.sentByStream[stream] += 1;
        s.encoded += 1;
        s.sentFrames += 1;
        s.sentBytes += bytes;
        s.sentDatagrams += static_cast<std::int64_t>(count);
        if (frame.keyframe) s.keyframes += 1;
        if (frame.droppable) s.droppableFrames += 1;
    });
}

std::vector<std::size_t> SenderPipeline::tailIndices(std::int64_t count, int attempt) {
    std::vector<std::size_t> indices;
    if (count <= 0) return indices;
    const auto n = static_cast<std::size_t>(count);
    if (n <= 16) {
        indices.resize(n);
        std::iota(indices.begin(), indices.end(), std::size_t{0});
    } else if (attempt <= 0) {
        indices = {0, n - 1};
    } else {
        indices = {1, n - 2};
    }
    return indices;
}

void SenderPipeline::scheduleTailResend(int attempt) {
    if (attempt > 1 || attempt < 0) return;
    const std::uint64_t delay = tailDelaysNs[attempt];
    std::weak_ptr<SenderPipeline> weak = weak_from_this();
    // One timer for the pipeline: arming it again replaces the deadline and the handler.
    tailTimer_.withLock([&](TailTimer& t) {
        t.timer.cancel();
        const std::uint64_t generation = ++t.generation;
        t.timer = workQueue_->postAfter(delay, [weak, attempt, generation] {
            auto self = weak.lock();
            if (!self) return;
            const bool current = self->tailTimer_.read(
                [&](const TailTimer& timer) { return timer.generation == generation; });
            if (current) self->tailResend(attempt);
        });
    });
}

void SenderPipeline::tailResend(int attempt) {
    const auto last = lastSent_.get();
    if (!last) return;
    if (!server_->hasReceiver() || isPaused()) return;
    if (attempt <= 0 && elapsedNs(HostClock::nowNs(), last->atNs) + 20 * msNs < 150 * msNs) return;
    std::vector<Bytes> datagrams = history_.withLock([&](History& h) {
        std::vector<Bytes> picked;
        auto it = h.frames.find(last->seq);
        if (it == h.frames.end()) return picked;
        const auto& all = *it->second;
        for (auto i : tailIndices(static_cast<std::int64_t>(all.size()), attempt))
            picked.push_back(all[i]);
        return picked;
    });
    if (datagrams.empty()) return;
    server_->sendDatagrams(std::move(datagrams), false, false);
    window_.withLock([](SenderSecond& s) { s.tailResends += 1; });
    scheduleTailResend(attempt + 1);
}

// ---- Repairs, resends and statistics ----

void SenderPipeline::handleNack(std::uint32_t frameSeq, std::vector<std::uint16_t> missing,
                                std::uint16_t attempt) {
    const std::uint64_t now = HostClock::nowNs();
    const bool repeat = lastRetransmit_.withLock([&](auto& records) {
        auto it = records.find(frameSeq);
        if (it != records.end() && elapsedNs(now, it->second.atNs) < 10 * msNs &&
            it->second.missing == missing && (attempt == 0 || it->second.attempt == attempt)) {
            return true;
        }
        records[frameSeq] = RetransmitRecord{now, attempt, missing};
        if (records.size() > 240) {
            std::erase_if(records, [&](const auto& entry) {
                return elapsedNs(now, entry.second.atNs) > 999'999'999;
            });
        }
        return false;
    });
    if (repeat) {
        window_.withLock([](SenderSecond& s) { s.nackDeduped += 1; });
        return;
    }
    std::optional<std::vector<Bytes>> datagrams =
        history_.withLock([&](History& h) -> std::optional<std::vector<Bytes>> {
            auto it = h.frames.find(frameSeq);
            if (it == h.frames.end()) return std::nullopt;
            const auto& all = *it->second;
            if (missing.empty()) return all;
            std::vector<Bytes> picked;
            for (auto index : missing)
                if (index < all.size()) picked.push_back(all[index]);
            return picked;
        });
    window_.withLock([&](SenderSecond& s) {
        s.nacks += 1;
        if (datagrams) {
            s.retransmittedDatagrams += static_cast<std::int64_t>(datagrams->size());
        } else {
            s.nackTooOld += 1;
        }
    });
    if (datagrams && !datagrams->empty()) {
        const bool paced = datagrams->size() > 16;
        server_->sendDatagrams(std::move(*datagrams), paced, false);
    }
}

void SenderPipeline::resendLastFrame(double limitMs) {
    postWork([limitMs](SenderPipeline& self) { self.idleResend(limitMs); });
}

void SenderPipeline::idleResend(double limitMs) {
    if (!server_->hasReceiver() || isPaused()) return;
    const auto last = lastCapture_.get();
    if (!last) return;
    const double idleMs = ms(elapsedNs(HostClock::nowNs(), last->atNs));
    if (limitMs <= idleMs) {
        const std::int64_t w = last->pb->width();
        const std::int64_t h = last->pb->height();
        const std::uint64_t t0 = HostClock::nowNs();
        bool sent = false;
        {
            std::lock_guard lock(encodeLock_);
            sent = submit(last->pb, hostTime(t0), t0, t0, true);
        }
        retiredEncoders_->flush();
        log("resend_last_frame", {{"w", w},
                                  {"h", h},
                                  {"idle_ms", ms(elapsedNs(t0, last->atNs))},
                                  {"sent", sent},
                                  {"took_ms", std::round(ms(elapsedNs(HostClock::nowNs(), t0)))}});
        return;
    }
    if (resendRecheck_.exchange(true)) return;
    const double delayMs = limitMs - idleMs + 5;
    postWorkAfter(static_cast<std::uint64_t>(delayMs * 1'000'000.0),
                  [limitMs](SenderPipeline& self) {
                      self.resendRecheck_.set(false);
                      const bool needed =
                          self.forceKeyframe_.get() ||
                          self.keyPending_.read([](const auto& p) { return p.contains(0); }) ||
                          self.rebuildRequests_.get().outstanding();
                      if (needed) self.idleResend(limitMs);
                  });
}

void SenderPipeline::resendAfterModeSwitch(double limitMs) {
    const std::uint64_t switchNs = HostClock::nowNs();
    postWork(
        [switchNs, limitMs](SenderPipeline& self) { self.modeSwitchCheck(switchNs, limitMs); });
}

void SenderPipeline::modeSwitchCheck(std::uint64_t switchNs, double limitMs) {
    if (!server_->hasReceiver() || isPaused()) return;
    const bool keyNeeded =
        forceKeyframe_.get() || keyPending_.read([](const auto& p) { return p.contains(0); });
    const auto last = lastCapture_.get();
    const auto primary = currentEncoder();
    if (!last || !keyNeeded) return;
    const bool newModeWaiting =
        last->atNs < switchNs && (last->pb->width() != primary->config().width ||
                                  last->pb->height() != primary->config().height);
    if (newModeWaiting || ms(elapsedNs(HostClock::nowNs(), switchNs)) >= limitMs) {
        idleResend(0);
        return;
    }
    postWorkAfter(50 * msNs, [switchNs, limitMs](SenderPipeline& self) {
        self.modeSwitchCheck(switchNs, limitMs);
    });
}

SenderSecond SenderPipeline::takeSecond() {
    auto weights = sentByStream_.exchange({});
    postWork([weights](SenderPipeline& self) {
        std::lock_guard lock(self.encodeLock_);
        self.applyRates(weights, 0.1);
    });
    std::vector<double> extraMs;
    SenderSecond::StreamLatencies byStream;
    SenderSecond::StreamCounts errors;
    const auto list = extras_.get();
    for (const auto& e : list) {
        EncodeWindow w = e.encoder->takeWindow();
        extraMs.insert(extraMs.end(), w.latenciesMs.begin(), w.latenciesMs.end());
        if (!w.latenciesMs.empty()) {
            auto& slot = byStream[e.stream];
            slot.insert(slot.end(), w.latenciesMs.begin(), w.latenciesMs.end());
        }
        if (w.errors > 0) errors[e.stream] = w.errors;
    }
    SenderSecond second = window_.exchange(SenderSecond{});
    second.streams = static_cast<std::int64_t>(list.size()) + 1;
    second.extraEncodeMs = std::move(extraMs);
    second.extraEncodeMsByStream = std::move(byStream);
    second.streamErrors = std::move(errors);
    return second;
}

}  // namespace duvela
