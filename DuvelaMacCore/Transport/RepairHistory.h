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
    // One timer: arming it again replaces the deadline and the handler. `fire` gets the arming's
    // number, which `tailArmed` tells current or not when the handler runs.
    void armTail(platform::Queue& queue, std::uint64_t delayNs,
                 std::function<void(std::uint64_t arming)> fire);
    bool tailArmed(std::uint64_t arming) const;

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
};

}  // namespace duvela
