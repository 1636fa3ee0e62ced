#include "DuvelaCommon/LogThrottle.h"

namespace duvela {

LogThrottle::LogThrottle(double intervalSeconds, std::int64_t burst)
    : intervalNs(static_cast<std::uint64_t>((intervalSeconds < 0 ? 0.0 : intervalSeconds) * 1e9)),
      burst(burst < 2 ? 1 : burst) {}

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
