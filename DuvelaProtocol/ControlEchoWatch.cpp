/*
 * Keeps sent numbers in recording order until an acknowledgement covers them, so the front entry's
 * age decides whether an answer is overdue.
 */
#include "DuvelaProtocol/ControlEchoWatch.h"

#include <algorithm>

namespace duvela {

void ControlEchoWatch::record(std::uint32_t seq, std::uint64_t sentNs) {
    nextSeq_ = seq + 1;
    // Numbering skips 0 at the wrap: 4294967295 is followed by 1.
    if (nextSeq_ == 0) nextSeq_ = 1;
    if (pending_.size() < maxPending) pending_.push_back({seq, sentNs});
}

void ControlEchoWatch::acknowledge(std::uint32_t seq) {
    // For `seq` 2, a pending 4294967295 differs by -3 and goes; a pending 3 differs by 1 and
    // stays.
    std::erase_if(pending_,
                  [seq](const Pending& p) { return static_cast<std::int32_t>(p.seq - seq) <= 0; });
}

bool ControlEchoWatch::isOverdue(std::uint64_t nowNs) const {
    if (pending_.empty()) return false;
    const std::uint64_t sent = pending_.front().sentNs;
    return nowNs >= sent && nowNs - sent > overdueNs;
}

std::optional<double> ControlEchoWatch::oldestAgeMs(std::uint64_t nowNs) const {
    if (pending_.empty() || nowNs < pending_.front().sentNs) return std::nullopt;
    return static_cast<double>(nowNs - pending_.front().sentNs) / 1'000'000.0;
}

void ControlEchoWatch::reset() {
    nextSeq_ = 1;
    pending_.clear();
}

}  // namespace duvela
