// A window of clock samples whose lowest-round-trip sample converts times between the sender's
// and the receiver's monotonic clocks. A plain value owned by the side that measures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "DuvelaProtocol/ClockSample.h"

namespace duvela {

class ClockSync {
  public:
    // A window of 0 keeps no sample.
    explicit ClockSync(std::size_t window) : window_(window) {}

    void add(const ClockSample& sample);
    void reset() { samples_.clear(); }

    // The sample with the smallest round trip; of equal ones the oldest.
    std::optional<ClockSample> best() const;
    std::optional<std::uint64_t> senderTime(std::uint64_t receiverNs) const;
    std::optional<std::uint64_t> receiverTime(std::uint64_t senderNs) const;

    const std::deque<ClockSample>& samples() const { return samples_; }
    std::size_t window() const { return window_; }

  private:
    std::deque<ClockSample> samples_;  // oldest first
    std::size_t window_;
};

}  // namespace duvela
