/*
 * Keeps the newest samples up to the window size and converts a time by the offset of whichever of
 * them had the shortest round trip, so both conversions return nothing until a sample is kept.
 */
#include "DuvelaProtocol/ClockSync.h"

namespace duvela {

void ClockSync::add(const ClockSample& sample) {
    samples_.push_back(sample);
    while (samples_.size() > window_) samples_.pop_front();
}

std::optional<ClockSample> ClockSync::best() const {
    const ClockSample* found = nullptr;
    for (const auto& s : samples_)
        if (found == nullptr || s.rttNs < found->rttNs) found = &s;
    if (found == nullptr) return std::nullopt;
    return *found;
}

std::optional<std::uint64_t> ClockSync::senderTime(std::uint64_t receiverNs) const {
    const auto b = best();
    if (!b) return std::nullopt;
    // A negative offset becomes a large unsigned value and the wrapping sum still comes out right:
    // 1000 with offset -200 gives 800.
    return receiverNs + static_cast<std::uint64_t>(b->offsetNs);
}

std::optional<std::uint64_t> ClockSync::receiverTime(std::uint64_t senderNs) const {
    const auto b = best();
    if (!b) return std::nullopt;
    return senderNs - static_cast<std::uint64_t>(b->offsetNs);
}

}  // namespace duvela
