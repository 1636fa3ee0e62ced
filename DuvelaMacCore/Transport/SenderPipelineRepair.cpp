// SenderPipeline: repairs and resends. NACKs answered from the history with repeats dropped, the
// last capture re-encoded as a key frame on an idle screen, and the key frame after a mode switch.
#include <cmath>
#include <utility>

#include "DuvelaBase/ElapsedTime.h"
#include "DuvelaCommon/HostClock.h"
#include "DuvelaMacCore/Transport/SenderPipeline.h"
#include "DuvelaMacCore/Transport/SenderPipelineTimes.h"

namespace duvela {

using namespace SenderPipelineTimes;

// ---- Repairs and resends ----

void SenderPipeline::handleNack(std::uint32_t frameSeq, std::vector<std::uint16_t> missing,
                                std::uint16_t attempt) {
    using Kind = RepairHistory::NackAnswer::Kind;
    // The history decides between a repeat, an answer with datagrams, and a frame it can no longer
    // serve; the current time is part of that decision.
    auto answer = repairs_.answer(frameSeq, missing, attempt, HostClock::nowNs());
    window_.withLock([&](SenderSecond& s) {
        // Repeats count only as nackDeduped, so nacks holds the requests that were really looked
        // up.
        if (answer.kind == Kind::repeat) {
            s.nackDeduped += 1;
            return;
        }
        s.nacks += 1;
        if (answer.kind == Kind::answered) {
            s.retransmittedDatagrams += static_cast<std::int64_t>(answer.datagrams->size());
        } else {
            s.nackTooOld += 1;
        }
    });
    if (answer.kind != Kind::answered || answer.datagrams->empty()) return;
    // Read before the datagrams are moved away below. 16 datagrams go out unpaced, 17 are paced.
    const bool paced = answer.datagrams->size() > 16;
    server_->sendDatagrams({std::move(answer.datagrams), paced, false, /*repair=*/true});
}

void SenderPipeline::resendLastFrame(double limitMs) {
    postWork([limitMs](SenderPipeline& self) { self.idleResend(limitMs); });
}

// Sends the last capture as a key frame once it is at least limitMs old; before that it arms one
// later check instead.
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
            auto held = encoders_.lock();
            // If the encoders are full, submit parks the picture and records the key-frame demand,
            // so sent is false without the demand being lost. lastCapture_ is untouched, so idle
            // time still runs from the real capture.
            sent = submit(last->pb, hostTime(t0), t0, t0, true);
        }
        encoders_.flushRetired();
        log("resend_last_frame", {{"w", w},
                                  {"h", h},
                                  {"idle_ms", ms(elapsedNs(t0, last->atNs))},
                                  {"sent", sent},
                                  {"took_ms", std::round(ms(elapsedNs(HostClock::nowNs(), t0)))}});
        return;
    }
    // exchange returns the old value: while one recheck is pending, further calls arm no second
    // timer.
    if (resubmits_.withLock([](Resubmits& r) { return std::exchange(r.resendRecheck, true); }))
        return;
    // The extra 5 ms make the timer fire past the limit. With a limit of 200 and 150 ms idle it
    // waits 55 ms.
    const double delayMs = limitMs - idleMs + 5;
    postWorkAfter(
        static_cast<std::uint64_t>(delayMs * 1'000'000.0), [limitMs](SenderPipeline& self) {
            // Cleared before idleResend runs, which may need to arm the timer again if a new
            // capture has restarted the idle time.
            self.resubmits_.withLock([](Resubmits& r) { r.resendRecheck = false; });
            const bool needed = self.keyFrameOwed() || self.encoders_.rebuildOutstanding();
            if (needed) self.idleResend(limitMs);
        });
}

void SenderPipeline::resendAfterModeSwitch(double limitMs) {
    // Taken here and not in the posted work, so time spent in the queue counts towards the limit.
    const std::uint64_t switchNs = HostClock::nowNs();
    postWork(
        [switchNs, limitMs](SenderPipeline& self) { self.modeSwitchCheck(switchNs, limitMs); });
}

// Repeats every 50 ms until no key frame is owed, the limit has passed, or the new mode's picture
// is already there. It also ends when the receiver leaves or sending is paused.
void SenderPipeline::modeSwitchCheck(std::uint64_t switchNs, double limitMs) {
    if (!server_->hasReceiver() || isPaused()) return;
    const bool keyNeeded = keyFrameOwed();
    const auto last = lastCapture_.get();
    const auto primary = currentEncoder();
    if (!last || !keyNeeded) return;
    // The last capture predates the switch call yet has a size the primary is not built for. It
    // already shows the new mode, and an idle screen may bring no other, so waiting is pointless.
    const bool newModeWaiting =
        last->atNs < switchNs && (last->pb->width() != primary->config().width ||
                                  last->pb->height() != primary->config().height);
    if (newModeWaiting || ms(elapsedNs(HostClock::nowNs(), switchNs)) >= limitMs) {
        // A limit of 0 is met by any idle time, so this takes the immediate branch.
        idleResend(0);
        return;
    }
    postWorkAfter(50 * msNs, [switchNs, limitMs](SenderPipeline& self) {
        self.modeSwitchCheck(switchNs, limitMs);
    });
}

}  // namespace duvela
