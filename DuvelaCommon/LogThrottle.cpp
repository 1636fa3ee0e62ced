#include "DuvelaCommon/LogThrottle.h"

#include <limits>

namespace duvela {

namespace {

std::uint64_t nanoseconds(double seconds) {
    const double ns = seconds * 1e9;
    if (!(ns > 0)) return 0;  // negative, zero or NaN
    // An interval past the range would be undefined to convert; it means "one window forever".
    if (ns >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ns);
}

}  // namespace

LogThrottle::LogThrottle(double intervalSeconds, std::int64_t burst)
    : intervalNs(nanoseconds(intervalSeconds)), burst(burst < 2 ? 1 : burst) {}

std::optional<std::int64_t> LogThrottle::allow(std::uint64_t nowNs) {
    ++pending;
    if (windowStart == 0 || nowNs - windowStart >= intervalNs) {
        windowStart = nowNs == 0 ? 1 : nowNs;
        written = 0;
    }
    if (written >= burst) return std::nullopt;
    ++written;
    const std::int64_t count = pending;
    pending = 0;
    return count;
}

}  // namespace duvela
