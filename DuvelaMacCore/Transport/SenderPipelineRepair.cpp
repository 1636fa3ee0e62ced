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

}  // namespace duvela
