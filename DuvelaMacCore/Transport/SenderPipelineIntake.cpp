// SenderPipeline: intake of captured frames, the choice of encoder, submission with the one
// waiting frame, and dropped frames and their resubmission.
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
    // C++ division truncates towards zero, so a quotient with a remainder and operands of opposite
    // sign is lowered by one: -1 / 1000 gives 0 and becomes -1. With a positive divisor the
    // remainder is then never negative, which compareTimes relies on.
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Returns -1, 0 or 1. A time is valid when bit 0 of its flags is set and its timescale is
// positive; an invalid time sorts before a valid one, and two invalid ones are equal.
int compareTimes(const platform::MediaTime& a, const platform::MediaTime& b) {
    const bool va = (a.flags & 1) && a.timescale > 0;
    const bool vb = (b.flags & 1) && b.timescale > 0;
    if (!va || !vb) return va == vb ? 0 : (va ? 1 : -1);
    // Whole seconds are compared first so that the cross products stay below the product of the
    // two timescales and cannot overflow. For 3/2 against 1500/1000 both quotients are 1, the
    // remainders 1 and 500, and the products 1000 and 1000: equal.
    const long long qa = floorDiv(a.value, a.timescale);
    const long long qb = floorDiv(b.value, b.timescale);
    if (qa != qb) return qa < qb ? -1 : 1;
    const long long ra = a.value - qa * a.timescale;  // 0 <= ra < timescale
    const long long rb = b.value - qb * b.timescale;
    const long long left = ra * b.timescale;
    const long long right = rb * a.timescale;
    return left < right ? -1 : (left > right ? 1 : 0);
}

// Moves to a timescale that both the old one and 1000 divide, so the step is exact: 10/600 becomes
// 50/3000, plus 3, giving 53/3000. An invalid time comes back unchanged.
platform::MediaTime plusOneMillisecond(platform::MediaTime t) {
    if (!(t.flags & 1) || t.timescale <= 0) return t;
    const long long scale = std::lcm(static_cast<long long>(t.timescale), 1000LL);
    t.value = t.value * (scale / t.timescale) + scale / 1000;
    t.timescale = static_cast<int>(scale);
    return t;
}

}  // namespace

// ---- Intake and submission ----

void SenderPipeline::intake(platform::PixelBufferRef pixelBuffer, platform::MediaTime pts,
                            std::optional<std::uint64_t> captureNs, std::uint64_t callbackNs) {
    // Counted before the checks below, so captured includes the frames also counted as paused or
    // noReceiver.
    window_.withLock([](SenderSecond& w) { w.captured += 1; });
    // Stored even when the frame goes no further: idleResend and resubmitAfterDrop encode from
    // this copy once sending is possible again.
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
        // submit expects this lock to be held; it also covers intakeTimes_, which submit changes
        // without a lock of its own.
        auto held = encoders_.lock();
        submit(pixelBuffer, pts, captureNs.value_or(0), callbackNs, false);
    }
    // Comes after the block so that the lock is already released; submitWaiting, resubmitAfterDrop
    // and idleResend keep the same order.
    encoders_.flushRetired();
}

// Index 0 wins whenever it has room and no errors, even if another is emptier. Otherwise the
// lowest load among those with room wins, an error counting as one more frame. With a limit of 2
// and {2, fine}, {0, erroring}, {1, fine}, the last two tie at load 1 and the error-free index 2
// is picked.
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
    // With no room anywhere the least loaded index is still returned, the first one on a tie.
    // submit recognises this by the in-flight count and parks the frame.
    if (best) return *best;
    if (c.size() == 1) return 0;
    std::size_t least = 0;
    for (std::size_t i = 1; i < c.size(); ++i)
        if (c[i].inFlight < c[least].inFlight) least = i;
    return least;
}

// Returns true only when an encoder received the frame. Call it with the encoders_ lock held.
bool SenderPipeline::submit(const platform::PixelBufferRef& pb, platform::MediaTime pts,
                            std::uint64_t captureNs, std::uint64_t callbackNs, bool forceKeyFrame) {
    const std::int64_t w = pb->width();
    const std::int64_t h = pb->height();
    encoders_.rebuildPrimaryIfNeeded(w, h);
    const auto primary = encoders_.primary();
    // The primary can still be ended or of another size after the rebuild request. The frame is
    // then given up without being parked.
    if (primary->ended() || primary->config().width != w || primary->config().height != h)
        return false;
    encoders_.maintainExtras(w, h);

    struct Entry {
        std::shared_ptr<VideoEncoder> encoder;
        std::int64_t stream;
    };
    // The primary goes in first as stream 0, so a position in candidates is the same position in
    // entries and pickEncoder's preference for index 0 means the primary.
    std::vector<Entry> entries{{primary, 0}};
    for (auto& e : encoders_.extras()) entries.push_back({e.encoder, e.stream});
    std::vector<Candidate> candidates;
    for (const auto& e : entries) {
        candidates.push_back({static_cast<std::int64_t>(e.encoder->pendingCount()),
                              e.encoder->consecutiveErrors() > 0});
    }
    std::size_t position = pickEncoder(candidates, maxInFlight_);
    if (position >= entries.size()) position = 0;
    const Entry& chosen = entries[position];

    // True only when every encoder is full, because pickEncoder returns one with room if there is
    // one.
    if (candidates[position].inFlight >= maxInFlight_) {
        const bool replacement = waiting_.withLock([&](std::optional<Waiting>& waiting) {
            // The single slot keeps the latest presentation time: an older arrival is discarded,
            // an equal one replaces what waits. Both cases count as skippedBacklog.
            if (waiting && compareTimes(waiting->pts, pts) > 0) return false;
            const bool had = waiting.has_value();
            waiting = Waiting{pb, pts, captureNs, callbackNs};
            return had;
        });
        window_.withLock([&](SenderSecond& s) {
            s.skippedBacklog += 1;
            if (replacement) s.backlogReplaced += 1;
        });
        // A parked frame carries no key-frame demand and submitWaiting passes false, so the demand
        // has to be recorded separately.
        if (forceKeyFrame) requestKeyframe();
        return false;
    }

    waiting_.set(std::nullopt);
    // A forced key frame is owed by each current stream and paid when that stream is next chosen.
    // With streams 0 and 3 and stream 0 chosen, pending goes from {0, 3} to {3} and this frame is
    // a key frame. Clearing first drops streams that no longer exist.
    const bool pendingKey = keyFrames_.withLock([&](KeyFrames& k) {
        if (std::exchange(k.forced, false)) {
            k.pending.clear();
            for (const auto& e : entries) k.pending.insert(e.stream);
        }
        return k.pending.erase(chosen.stream) > 0;
    });
    // handleDropped notes this count, and resubmitAfterDrop gives up if it has moved on.
    resubmits_.withLock([](Resubmits& r) { r.submitted += 1; });
    encoders_.primaryChosen(chosen.stream == 0, entries.size());

    // Keeps presentation times strictly increasing across all encoders. A resend is stamped with
    // host time, so a captured frame may follow with an earlier time; it then gets the last time
    // plus one millisecond.
    platform::MediaTime usePts = pts;
    if (intakeTimes_.lastPts && compareTimes(pts, *intakeTimes_.lastPts) < 1)
        usePts = plusOneMillisecond(*intakeTimes_.lastPts);
    intakeTimes_.lastPts = usePts;
    std::uint64_t useCapture = captureNs;
    // Zero stands for an unknown capture time and stays zero. Other values are made strictly
    // increasing: after 500, a capture time of 480 becomes 501.
    if (captureNs != 0) {
        std::uint64_t& last = intakeTimes_.lastCaptureNs;
        last = last < captureNs ? captureNs : last + 1;
        useCapture = last;
    }
    chosen.encoder->encode(pb, usePts, pendingKey || forceKeyFrame, useCapture, callbackNs);
    return true;
}

// The weak pointer keeps the encoder's callbacks from holding the pipeline alive. The generation
// check ignores frames that a replaced primary still delivers.
void SenderPipeline::attach(const std::shared_ptr<VideoEncoder>& encoder, std::int64_t generation) {
    std::weak_ptr<SenderPipeline> weak = weak_from_this();
    encoder->setOnEncoded([weak, generation](EncodedFrame frame) {
        auto self = weak.lock();
        if (self && self->encoders_.generation() == generation)
            self->handleEncoded(std::move(frame), 0);
    });
    encoder->setOnDropped([weak, generation](const VideoEncoder::DroppedFrame& frame) {
        auto self = weak.lock();
        if (self && self->encoders_.generation() == generation) self->handleDropped(frame, 0);
    });
}

// Works like attach, but an extra is checked by its own id, so results arriving after its removal
// are ignored while other extras carry on.
void SenderPipeline::attachExtra(const std::shared_ptr<VideoEncoder>& encoder, std::int64_t stream,
                                 std::int64_t id) {
    std::weak_ptr<SenderPipeline> weak = weak_from_this();
    encoder->setOnEncoded([weak, stream, id](EncodedFrame frame) {
        auto self = weak.lock();
        if (self && self->encoders_.hasExtra(id)) self->handleEncoded(std::move(frame), stream);
    });
    encoder->setOnDropped([weak, stream, id](const VideoEncoder::DroppedFrame& frame) {
        auto self = weak.lock();
        if (self && self->encoders_.hasExtra(id)) self->handleDropped(frame, stream);
    });
}

void SenderPipeline::handleDropped(const VideoEncoder::DroppedFrame& frame, std::int64_t stream) {
    window_.withLock([&](SenderSecond& s) { s.droppedByStream[stream] += 1; });
    // The lost key frame is owed again by the same stream; submit pays it with that stream's next
    // frame.
    if (frame.forcedKeyFrame) keyFrames_.withLock([&](KeyFrames& k) { k.pending.insert(stream); });
    // A parked frame takes the place of the dropped one, so no resend is spent from the allowance.
    if (waiting_.read([](const auto& w) { return w.has_value(); })) {
        postWork([](SenderPipeline& self) { self.submitWaiting(); });
        return;
    }
    std::uint64_t reading = 0;
    // send sets the allowance back to 2 for each frame it gets out, so an encoder that keeps
    // dropping cannot cause endless resubmission.
    const bool allowed = resubmits_.withLock([&](Resubmits& r) {
        reading = r.submitted;
        if (r.dropResends < 1) return false;
        r.dropResends -= 1;
        return true;
    });
    if (!allowed) return;
    postWorkAfter(50 * msNs, [reading](SenderPipeline& self) { self.resubmitAfterDrop(reading); });
}

void SenderPipeline::submitWaiting() {
    if (isPaused() || !server_->hasReceiver()) return;
    bool sent = false;
    {
        auto held = encoders_.lock();
        // The slot is emptied before submit, which may park the same frame again if the encoders
        // are still full. When paused or without a receiver the slot is left as it is.
        auto waiting = waiting_.exchange(std::nullopt);
        if (waiting)
            sent =
                submit(waiting->pb, waiting->pts, waiting->captureNs, waiting->callbackNs, false);
    }
    encoders_.flushRetired();
    if (sent) window_.withLock([](SenderSecond& s) { s.backlogSentLater += 1; });
}

void SenderPipeline::resubmitAfterDrop(std::uint64_t reading) {
    // Any submission since the drop has already brought a picture to an encoder, so the old
    // capture is not needed.
    if (resubmits_.read([](const Resubmits& r) { return r.submitted; }) != reading) return;
    if (isPaused() || !server_->hasReceiver()) return;
    auto last = lastCapture_.get();
    if (!last) return;
    bool sent = false;
    {
        auto held = encoders_.lock();
        const std::uint64_t now = HostClock::nowNs();
        // Stamped with the current time, as the capture's original time would lie behind frames
        // already submitted.
        sent = submit(last->pb, hostTime(now), now, now, false);
    }
    encoders_.flushRetired();
    if (sent) window_.withLock([](SenderSecond& s) { s.droppedResends += 1; });
}

}  // namespace duvela
