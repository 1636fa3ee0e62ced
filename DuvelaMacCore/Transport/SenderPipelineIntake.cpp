// SenderPipeline: intake of captured frames, the choice of encoder, submission with the one
// waiting frame, dropped frames and their resubmission, and the rebuild of the primary encoder.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "DuvelaBase/ElapsedTime.h"
#include "DuvelaCommon/HostClock.h"
#include "DuvelaMacCore/Transport/SenderPipeline.h"
#include "DuvelaMacCore/Transport/SenderPipelineTimes.h"

namespace duvela {

using namespace SenderPipelineTimes;

namespace {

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

LogFields sizeFields(std::int64_t w, std::int64_t h) {
    return {{"w", w}, {"h", h}};
}

}  // namespace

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

}  // namespace duvela
