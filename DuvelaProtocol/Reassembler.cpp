/*
 * Collects video fragments into frames and hands these out in serial order, with events for the
 * frames skipped. An accepted fragment goes into `partials_`; a full frame moves to `completed_`
 * and waits there until `drain` reaches it through `nextSeq_`. Alongside, `pending_` holds the
 * notice time and NACK count of frames still awaited, which `canGiveUp` and `nackRequests` read.
 * Deadlines are tested only inside calls, so `poll` must be called with the current time while no
 * fragments come in.
 */
#include "DuvelaProtocol/Reassembler.h"

#include <algorithm>
#include <limits>

namespace duvela {

namespace {

// Frame numbers wrap: one frame is after another when their difference, read as a signed 32-bit
// number, is positive.
std::int32_t serialDiff(std::uint32_t a, std::uint32_t b) {
    // The unsigned subtraction wraps first: frame 2 against 4294967295 gives 3, so 2 counts as
    // newer.
    return static_cast<std::int32_t>(a - b);
}

// A clock reading earlier than the mark counts as no time passed rather than as a huge span.
std::uint64_t elapsed(std::uint64_t nowNs, std::uint64_t sinceNs) {
    return nowNs >= sinceNs ? nowNs - sinceNs : 0;
}

}  // namespace

Reassembler::Reassembler() : Reassembler(Config{}) {}

Reassembler::Reassembler(Config config) : config_(config) {}

std::vector<Reassembler::Event> Reassembler::insert(const PacketHeader& header,
                                                    std::span<const std::uint8_t> payload,
                                                    std::uint64_t nowNs) {
    std::vector<Event> events;
    insertInto(events, header, payload, nowNs);
    return events;
}

std::vector<Reassembler::Event> Reassembler::poll(std::uint64_t nowNs) {
    std::vector<Event> events;
    drain(events, nowNs);
    return events;
}

void Reassembler::insertInto(std::vector<Event>& events, const PacketHeader& h,
                             std::span<const std::uint8_t> payload, std::uint64_t nowNs) {
    if (h.type != PacketType::videoFragment || h.fragCount == 0 || h.fragIndex >= h.fragCount)
        return;
    const std::uint32_t s = h.frameSeq;

    if (!nextSeq_) {
        nextSeq_ = s;
    } else if (serialDiff(s, *nextSeq_) < 0) {
        ++stale_;
        // Fragments far behind that keep coming mean the sender restarted its numbering.
        if (*nextSeq_ - s > static_cast<std::uint32_t>(farStaleDistance)) {
            // Exactly 120 behind is not far yet: with 500 expected, 380 is merely late while 379
            // starts this timer. A fragment at or ahead of `nextSeq_` clears it, so the far ones
            // must go on for 500 ms with nothing current in between.
            if (!farStaleSinceNs_) {
                farStaleSinceNs_ = nowNs;
            } else if (elapsed(nowNs, *farStaleSinceNs_) >= farStaleResyncNs) {
                // Saved first because `resync` overwrites `nextSeq_`.
                const std::uint32_t from = *nextSeq_;
                resync(s);
                events.push_back(Resynced{from, s});
                insertInto(events, h, payload, nowNs);  // now at `nextSeq`: not stale again
                return;
            }
        }
        drain(events, nowNs);
        return;
    }
    farStaleSinceNs_.reset();

    // The frame is whole but waits behind an older one; without this check a repeated fragment
    // would open a new partial for it.
    if (completed_.contains(s)) {
        ++duplicates_;
        drain(events, nowNs);
        return;
    }

    Partial* partial = nullptr;
    if (auto it = partials_.find(s); it != partials_.end()) {
        // A fragment that disagrees with the frame's first one cannot belong to it.
        if (it->second.count != h.fragCount || it->second.frameBytes != h.frameBytes) {
            ++rejected_;
            drain(events, nowNs);
            return;
        }
        partial = &it->second;
    } else {
        // Two fragments can announce at most 131,070 bytes. Testing this before the entry is made
        // means a refused frame leaves no partial and notes no arrival.
        constexpr std::uint64_t maxFragmentBytes = std::numeric_limits<std::uint16_t>::max();
        if (h.frameBytes > std::uint64_t{h.fragCount} * maxFragmentBytes ||
            payload.size() > h.frameBytes) {
            ++rejected_;
            drain(events, nowNs);
            return;
        }
        partial = &partials_[s];
        // Whichever fragment arrives first supplies these values, whatever its index; later ones
        // are compared only by count and frame size.
        partial->flags = h.flags;
        partial->captureNs = h.timeA;
        partial->encodedNs = h.timeB;
        partial->callbackNs = h.timeC;
        partial->frameBytes = h.frameBytes;
        partial->count = h.fragCount;
        partial->firstNs = nowNs;
        partial->lastNs = nowNs;
    }

    // With 1000 the highest frame noted, 1120 is noted at once, while 1121 must first pass the
    // doubt check below.
    const std::int32_t lead = serialDiff(s, highest_.value_or(*nextSeq_));
    if (lead <= trustedLead) noteArrival(s, nowNs);

    // Returning here also keeps a repeat of the same fragment from vouching for a frame far ahead.
    if (partial->fragments.contains(h.fragIndex)) {
        ++duplicates_;
        drain(events, nowNs);
        return;
    }
    // The frame's fragments hold at most the bytes it announced: whatever comes beyond is refused.
    if (partial->heldBytes + payload.size() > partial->frameBytes) {
        ++rejected_;
        drain(events, nowNs);
        return;
    }
    partial->fragments.emplace(h.fragIndex, Bytes(payload.begin(), payload.end()));
    partial->heldBytes += payload.size();
    // Refused and repeated fragments do not get this far, so they cannot prolong the arriving wait
    // or put off a NACK.
    partial->lastNs = nowNs;
    // Indexes are below `count` and repeats are gone, so equal sizes mean that no fragment is
    // missing. A frame of one fragment is complete at once and skips the doubt below.
    const bool complete = partial->fragments.size() == partial->count;

    if (lead > trustedLead) {
        // A single fragment far ahead may be garbage or a stray: it is held, bounded, but does
        // not move the window until a second fragment vouches for it.
        if (partial->fragments.size() < 2 && !complete) {
            if (std::find(untrusted_.begin(), untrusted_.end(), s) == untrusted_.end())
                untrusted_.push_back(s);
            // The oldest doubted frame goes, together with its fragment. The current one was added
            // at the back, so it is not the one dropped.
            while (untrusted_.size() > maxUntrusted) {
                partials_.erase(untrusted_.front());
                untrusted_.pop_front();
            }
            drain(events, nowNs);
            return;
        }
        std::erase(untrusted_, s);
        noteArrival(s, nowNs);
    }

    if (complete) {
        // Moved out before the erase, which destroys the entry `partial` points to.
        Partial done = std::move(*partial);
        partials_.erase(s);
        if (done.heldBytes != done.frameBytes) {
            // All fragments came but hold fewer bytes than announced. Only the partial is gone; a
            // pending entry stays, so the frame can still be asked for whole or given up.
            ++rejected_;
            drain(events, nowNs);
            return;
        }
        AssembledFrame frame{
            .frameSeq = s,
            .flags = done.flags,
            .captureNs = done.captureNs,
            .encodedNs = done.encodedNs,
            .callbackNs = done.callbackNs,
            .payload = {},
            .firstFragmentNs = done.firstNs,
            .lastFragmentNs = nowNs,
        };
        frame.payload.reserve(done.frameBytes);
        // The map has no order, so counting up through the indexes is what joins the payload
        // correctly.
        for (std::uint32_t i = 0; i < done.count; ++i) {
            const Bytes& bytes = done.fragments.at(static_cast<std::uint16_t>(i));
            frame.payload.insert(frame.payload.end(), bytes.begin(), bytes.end());
        }
        completed_.emplace(s, std::move(frame));
        if (auto p = pending_.find(s); p != pending_.end()) {
            if (p->second.nacks >= 1) ++completedAfterNack_;
            pending_.erase(p);
        }
    }
    drain(events, nowNs);
}

// Makes each awaited frame up to `s` pending, within the window, and raises `highest_`. Frames
// skipped over get the same notice time as `s`, so their deadlines start when the gap shows.
void Reassembler::noteArrival(std::uint32_t s, std::uint64_t nowNs) {
    std::uint32_t next = *nextSeq_;
    if (serialDiff(s, next) > static_cast<std::int32_t>(noteWindow)) {
        // With 100 next and 5000 arriving, the window moves to 904 and frames 100 to 903 are lost,
        // even those complete but not yet handed out. The range is kept for `drain` to report.
        const std::uint32_t newNext = s - noteWindow;
        dropBefore(newNext);
        const std::uint32_t first = pendingJumpLost_ ? pendingJumpLost_->first : next;
        pendingJumpLost_ = std::pair{first, newNext - 1};
        nextSeq_ = newNext;
        next = newNext;
    }
    if (serialDiff(s, next) >= 0) {
        const std::uint32_t last = next + std::min<std::uint32_t>(s - next, noteWindow - 1);
        // Frames up to `notedThrough_` are pending or complete already; while one frame stays
        // incomplete, every later arrival would otherwise walk the whole span again.
        if (notedThrough_ && serialDiff(*notedThrough_, next) < 0) notedThrough_.reset();
        // With 10 next and nothing noted, the arrival of 12 makes 10, 11 and 12 pending; a later
        // 13 adds only itself.
        for (std::uint32_t f = notedThrough_ ? *notedThrough_ + 1 : next; serialDiff(last, f) >= 0;
             ++f)
            if (!completed_.contains(f) && !pending_.contains(f))
                pending_.emplace(f, Pending{nowNs, std::nullopt, 0});
        if (!notedThrough_ || serialDiff(last, *notedThrough_) > 0) notedThrough_ = last;
    }
    if (!highest_ || serialDiff(s, *highest_) > 0) highest_ = s;
}

void Reassembler::dropBefore(std::uint32_t seq) {
    auto before = [seq](const auto& entry) { return serialDiff(entry.first, seq) < 0; };
    std::erase_if(partials_, before);
    std::erase_if(completed_, before);
    std::erase_if(pending_, before);
    std::erase_if(untrusted_, [seq](std::uint32_t f) { return serialDiff(f, seq) < 0; });
}

// A frame that is not pending is never given up, which also stops the loop in `drain` at complete
// frames and at frames not yet noted.
bool Reassembler::canGiveUp(std::uint32_t g, std::uint64_t nowNs) const {
    const auto pending = pending_.find(g);
    if (pending == pending_.end()) return false;
    const auto found = partials_.find(g);
    const Partial* partial = found == partials_.end() ? nullptr : &found->second;

    // Only a received fragment tells that a frame is a key frame, so one missing entirely gets the
    // ordinary deadline.
    const std::uint64_t deadline = partial != nullptr &&
                                           partial->flags.contains(PacketFlags::keyframe) &&
                                           config_.keyframeLossDeadlineNs != 0
                                       ? config_.keyframeLossDeadlineNs
                                       : config_.lossDeadlineNs;
    const std::uint64_t age = elapsed(nowNs, pending->second.noticedNs);
    // With a 50 ms deadline, a frame noticed 100 ms ago whose last fragment came 20 ms ago is
    // kept; at 250 ms by default, or after 50 ms of silence, that grace ends.
    if (age < deadline) return false;
    // A frame whose fragments are still trickling in gets the longer arriving wait.
    if (deadline != 0 && deadline < config_.maxArrivingWaitNs && partial != nullptr &&
        age < config_.maxArrivingWaitNs && elapsed(nowNs, partial->lastNs) < deadline)
        return false;
    const bool newerSeen = highest_ && serialDiff(*highest_, g) > 0;
    if (newerSeen) return true;
    if (partial == nullptr) return false;
    if (config_.lossDeadlineNs != 0) return true;
    // No newer frame gives it up and no NACK completes it: it is held only for a while.
    return config_.newestFrameWaitNs != 0 && age >= config_.newestFrameWaitNs;
}

void Reassembler::drain(std::vector<Event>& events, std::uint64_t nowNs) {
    // These frames lie before `nextSeq_`, so their loss has to be reported ahead of anything
    // handed out below.
    if (pendingJumpLost_) {
        events.push_back(Lost{pendingJumpLost_->first, pendingJumpLost_->second, {}});
        pendingJumpLost_.reset();
    }
    if (!nextSeq_) return;
    for (;;) {
        const std::uint32_t f = *nextSeq_;
        if (auto c = completed_.find(f); c != completed_.end()) {
            events.push_back(FrameReady{std::move(c->second)});
            completed_.erase(c);
            nextSeq_ = f + 1;
            continue;
        }
        std::vector<std::uint32_t> droppable;
        std::optional<std::uint32_t> lastGivenUp;
        bool resume = false;
        // Neighbouring frames given up are merged into one event. With 5 and 6 overdue and 7
        // complete, the caller gets the loss of 5 to 6 and then frame 7.
        for (std::uint32_t g = f; canGiveUp(g, nowNs); ++g) {
            if (auto p = partials_.find(g); p != partials_.end()) {
                if (p->second.flags.contains(PacketFlags::droppable)) droppable.push_back(g);
                partials_.erase(p);
            }
            pending_.erase(g);
            nextSeq_ = g + 1;
            lastGivenUp = g;
            // Stops so that the outer loop can hand out the complete frame, after the loss that
            // precedes it.
            if (completed_.contains(g + 1)) {
                events.push_back(Lost{f, g, std::move(droppable)});
                resume = true;
                break;
            }
        }
        if (resume) continue;
        if (lastGivenUp) events.push_back(Lost{f, *lastGivenUp, std::move(droppable)});
        return;
    }
}

std::vector<Reassembler::NackRequest> Reassembler::nackRequests(std::uint64_t nowNs) {
    // The flag describes the latest planning only, and stays false when NACKs are off.
    burstLossNoticed_ = false;
    std::vector<NackRequest> requests;
    if (config_.lossDeadlineNs == 0 || !highest_) return requests;

    // With the default limit of 3, a fourth frame without any fragment holds back all whole-frame
    // requests; frames partly received are still asked for.
    std::size_t wholeMissing = 0;
    for (const auto& [f, p] : pending_)
        if (!partials_.contains(f) && !completed_.contains(f)) ++wholeMissing;
    // Many frames missing entirely is a burst loss: asking for them all would only add to it.
    const bool holdWhole = config_.maxWholeFrameNacks > 0 &&
                           wholeMissing > static_cast<std::size_t>(config_.maxWholeFrameNacks);
    if (holdWhole) burstLossNoticed_ = true;

    // Pending frames all lie at or after `nextSeq`, so their distance from it is serial order.
    const std::uint32_t base = nextSeq_.value_or(*highest_);
    // The oldest frames come first because they block the output and should get the limited share
    // of missing fragments.
    std::vector<std::uint32_t> order;
    order.reserve(pending_.size());
    for (const auto& [f, p] : pending_) order.push_back(f);
    std::sort(order.begin(), order.end(),
              [base](std::uint32_t a, std::uint32_t b) { return a - base < b - base; });

    std::size_t missingLeft = maxMissingPerPlanning;
    for (const std::uint32_t f : order) {
        if (completed_.contains(f)) continue;
        Pending& pending = pending_.at(f);
        const auto found = partials_.find(f);
        const Partial* partial = found == partials_.end() ? nullptr : &found->second;
        const bool newerSeen = serialDiff(*highest_, f) > 0;
        bool qualifies = false;
        int limit = config_.maxNacksPerFrame;
        if (partial != nullptr) {
            // The newest frame may simply still be arriving, so it must be silent for
            // `nackDelayNs` first; a newer frame ends that doubt at once.
            qualifies = newerSeen || elapsed(nowNs, partial->lastNs) >= config_.nackDelayNs;
            if (partial->flags.contains(PacketFlags::keyframe) && config_.maxNacksPerKeyframe >= 1)
                limit = config_.maxNacksPerKeyframe;
        } else {
            if (holdWhole) continue;
            qualifies = newerSeen;
        }
        if (!qualifies || pending.nacks >= limit) continue;
        if (pending.lastNackNs && elapsed(nowNs, *pending.lastNackNs) < config_.nackIntervalNs)
            continue;
        NackRequest request{f, {}, pending.nacks + 1};
        if (partial != nullptr) {
            // A frame may announce 65,535 fragments: the lowest missing ones are asked for now,
            // the rest at the next attempt, and frames past the planning's share at the next call.
            if (missingLeft == 0) continue;
            // At 2048 a request, four full requests use up the 8192 of one planning. A frame
            // skipped for lack of share keeps its attempt count and time. Since a partial lacks at
            // least one fragment and room is left, the list cannot be empty, which would ask for
            // the whole frame.
            const std::size_t room = std::min(maxMissingPerRequest, missingLeft);
            for (std::uint32_t i = 0; i < partial->count && request.missing.size() < room; ++i)
                if (!partial->fragments.contains(static_cast<std::uint16_t>(i)))
                    request.missing.push_back(static_cast<std::uint16_t>(i));
            missingLeft -= request.missing.size();
        }
        // The time spaces out attempts by `nackIntervalNs`, and the count ends them at the limit.
        pending.lastNackNs = nowNs;
        ++pending.nacks;
        requests.push_back(std::move(request));
    }
    return requests;
}

// Drops everything tied to the old numbering, including complete frames not yet handed out, with
// no loss event for them. An old `notedThrough_` could make `noteArrival` skip new frames. The
// configuration and the counters carry on.
void Reassembler::resync(std::uint32_t seq) {
    partials_.clear();
    completed_.clear();
    pending_.clear();
    untrusted_.clear();
    pendingJumpLost_.reset();
    highest_.reset();
    farStaleSinceNs_.reset();
    notedThrough_.reset();
    nextSeq_ = seq;
    ++resyncs_;
}

}  // namespace duvela
