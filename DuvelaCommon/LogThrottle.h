// Rate limit for noisy log events: at most `burst` lines per window, the suppressed occurrences
// reported by the next written line's "count". A value owned by one component and mutated only
// under that component's lock or queue; it has no timer and no lock of its own.
#pragma once

#include <cstdint>
#include <optional>

namespace duvela {

struct LogThrottle {
    std::uint64_t intervalNs = 0;
    std::int64_t burst = 1;
    std::uint64_t windowStart = 0;  // 0: no window yet
    std::int64_t written = 0;
    std::int64_t pending = 0;

    // The interval must be finite and shorter than 2^64 ns; a negative one counts as 0.
    LogThrottle(double intervalSeconds, std::int64_t burst);

    // The "count" to log with this occurrence, or nothing when the line is to be suppressed.
    std::optional<std::int64_t> allow(std::uint64_t nowNs);
};

}  // namespace duvela
