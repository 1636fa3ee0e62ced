// The phone's bookkeeping of control echoes: which sequence numbers it sent in its statistics and
// when, so that it can tell whether the control channel still answers. Sequence numbers wrap at
// 2^32 and are compared as serial numbers (signed 32-bit difference), so an acknowledgement just
// after the wrap still clears the entries sent just before it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace duvela {

class ControlEchoWatch {
  public:
    static constexpr std::uint64_t overdueNs = 3'000'000'000;
    static constexpr std::size_t maxPending = 16;

    struct Pending {
        std::uint32_t seq = 0;
        std::uint64_t sentNs = 0;
        bool operator==(const Pending&) const = default;
    };

    std::uint32_t nextSeq() const { return nextSeq_; }
    const std::vector<Pending>& pending() const { return pending_; }

    // Keeps at most the 16 oldest entries: a record beyond them is dropped, numbering still moves.
    void record(std::uint32_t seq, std::uint64_t sentNs);
    // Removes every entry at or before `seq` in serial-number order.
    void acknowledge(std::uint32_t seq);
    bool isOverdue(std::uint64_t nowNs) const;
    std::optional<double> oldestAgeMs(std::uint64_t nowNs) const;
    void reset();

  private:
    std::uint32_t nextSeq_ = 1;
    std::vector<Pending> pending_;
};

}  // namespace duvela
