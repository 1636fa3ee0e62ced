/*
 * Three deadlines in nanoseconds, for the next frame, the next idle report and the next retry,
 * decide both whether to send now and how long to sleep. delivered() moves the first two and
 * clears the third, which deferred() sets.
 */
#include "Platform/Capture/CaptureTicks.h"

#include <algorithm>
#include <cmath>

namespace duvela::platform {

std::uint64_t CaptureTicks::spacingNs(const Pace& pace) {
    const double hz =
        std::isfinite(pace.refreshHz) && pace.refreshHz > 0 ? pace.refreshHz : defaultRefreshHz;
    // 60 Hz gives 16'666'667 ns; a minimum interval of 10 ms leaves that standing, one of 100 ms
    // replaces it.
    const auto refresh = static_cast<std::uint64_t>(std::llround(1e9 / hz));
    return std::max(pace.minimumIntervalNs, refresh);
}

bool CaptureTicks::due(std::uint64_t now, const Pace& pace, bool damaged) const {
    if (now < retryAt_) return false;
    if (pace.minimumIntervalNs > 0) return now >= nextFrame_;
    return (damaged && now >= nextFrame_) || now >= nextIdle_;
}

void CaptureTicks::delivered(std::uint64_t now, const Pace& pace) {
    // With a step of 100 and nextFrame_ at 1000, a frame at 1030 sets 1100, but one at 1100 sets
    // 1200.
    const std::uint64_t step = spacingNs(pace);
    // On the grid while the thread keeps up; a thread that fell a whole step behind starts anew.
    nextFrame_ = now >= nextFrame_ && now - nextFrame_ < step ? nextFrame_ + step : now + step;
    nextIdle_ = now + idleReportNs;
    retryAt_ = 0;
}

void CaptureTicks::deferred(std::uint64_t now) {
    retryAt_ = now + retryNs;
}

std::uint64_t CaptureTicks::wakeAt(const Pace& pace, bool damaged) const {
    std::uint64_t at = 0;
    if (pace.minimumIntervalNs > 0)
        at = nextFrame_;
    else
        at = damaged ? std::min(nextFrame_, nextIdle_) : nextIdle_;
    return std::max(at, retryAt_);
}

}  // namespace duvela::platform
