// The datagrams of the last frames sent, kept for repairs: the answers to the phone's NACKs (with
// repeats dropped) and the tail of the last frame, resent when nothing newer follows it. Owned by
// the sender pipeline; callable from any thread. One lock guards everything here.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "DuvelaMacCore/Transport/FrameSink.h"
#include "Platform/Runtime/Queue.h"

namespace duvela {

class RepairHistory {
  public:
    static constexpr std::int64_t limit = 120;  // frames kept

    struct NackAnswer {
        enum class Kind { repeat, tooOld, answered };
        Kind kind = Kind::tooOld;
        SharedDatagrams datagrams;  // answered: the requested ones (all of them for no list)
    };

    RepairHistory() = default;
    ~RepairHistory();
    RepairHistory(const RepairHistory&) = delete;
    RepairHistory& operator=(const RepairHistory&) = delete;

    // Keeps a frame just handed over; it is the last frame sent from now on.
    void keep(std::uint32_t seq, SharedDatagrams datagrams, std::uint64_t nowNs);
    // A NACK asking again for the same fragments within 10 ms is a repeat.
    NackAnswer answer(std::uint32_t seq, const std::vector<std::uint16_t>& missing,
                      std::uint16_t attempt, std::uint64_t nowNs);

    // The fragments of a tail resend: every one of a short frame, else the two outermost
    // (attempt 0) or the two next to them.
    static std::vector<std::size_t> tailIndices(std::int64_t count, int attempt);
    // The last frame's tail for `attempt`; none when there is no last frame or, on attempt 0,
    // when the frame is younger than 130 ms.
    SharedDatagrams tail(int attempt, std::uint64_t nowNs) const;
    // One timer. Arming it replaces the deadline and the handler, except that a first-attempt
    // wait already armed stays as it is: frames arriving every few milliseconds would otherwise
    // cancel and re-arm it for each one. It then fires early, and its handler waits out the rest
    // (`tailWaitNs`). `fire` gets the arming's number, which `claimTail` tells current or not
    // when the handler runs.
    void armTail(platform::Queue& queue, int attempt, std::uint64_t delayNs,
                 std::function<void(std::uint64_t arming)> fire);
    // True once for the current arming; the timer counts as unarmed from then on.
    bool claimTail(std::uint64_t arming);
    // The last frame has reached the sink: its tail waits are counted from now.
    void noteHandedOver(std::uint64_t nowNs);
    // How long until the last frame was handed over `delayNs` ago; 0 when it was, or when there
    // is none.
    std::uint64_t tailWaitNs(std::uint64_t nowNs, std::uint64_t delayNs) const;

  private:
    struct RetransmitRecord {
        std::uint64_t atNs = 0;
        std::uint16_t attempt = 0;
        std::vector<std::uint16_t> missing;
    };
    struct LastSent {
        std::uint32_t seq = 0;
        std::uint64_t atNs = 0;
    };

    mutable std::mutex mutex_;
    std::unordered_map<std::uint32_t, SharedDatagrams> frames_;
    std::deque<std::uint32_t> order_;  // oldest first
    std::optional<LastSent> lastSent_;
    std::unordered_map<std::uint32_t, RetransmitRecord> answered_;
    platform::Timer tailTimer_;
    std::uint64_t tailArming_ = 0;
    bool tailWaiting_ = false;  // a first-attempt wait is armed
    std::optional<std::uint64_t> handedOverNs_;
};

}  // namespace duvela
