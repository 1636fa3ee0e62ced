#pragma once
// When a capture stream's event thread hands out its next frame. A frame never comes sooner than
// one refresh of the display after the one before it (a screen shows nothing new in between), nor
// sooner than the configured minimum frame interval. With an interval every tick yields a frame,
// complete after damage and idle without; without one, frames follow the damage and a still screen
// is reported idle once a second. Ticks keep to their grid, so that a thread woken a little late
// still makes the display's rate on average. A due frame that cannot go out (too many in flight)
// is tried again a millisecond later, not in a busy loop. Pure: the caller gives the time.

#include <cstdint>

namespace duvela::platform {

class CaptureTicks {
  public:
    // The refresh assumed for a display whose mode reports no rate.
    static constexpr double defaultRefreshHz = 60;
    static constexpr std::uint64_t idleReportNs = 1'000'000'000;
    static constexpr std::uint64_t retryNs = 1'000'000;

    struct Pace {
        std::uint64_t minimumIntervalNs = 0;  // 0: frames follow the damage
        double refreshHz = 0;                 // not positive: unknown
    };

    // Whether a frame is due at `now`: complete when `damaged`, else an idle report.
    bool due(std::uint64_t now, const Pace& pace, bool damaged) const;
    // A due frame went out at `now`.
    void delivered(std::uint64_t now, const Pace& pace);
    // A due frame could not go out at `now`.
    void deferred(std::uint64_t now);
    // When the thread should look again unless an event wakes it first.
    std::uint64_t wakeAt(const Pace& pace, bool damaged) const;

    static std::uint64_t spacingNs(const Pace& pace);

  private:
    std::uint64_t nextFrame_ = 0;
    std::uint64_t nextIdle_ = 0;
    std::uint64_t retryAt_ = 0;
};

}  // namespace duvela::platform
