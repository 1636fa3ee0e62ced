// The countdown under a revealed pairing code: seconds left, shown in steps of 5, and whether to
// offer one more minute. Instants are nanoseconds of the monotonic clock.
#pragma once

#include <cstdint>
#include <optional>

namespace duvela::QRRevealCountdown {

inline constexpr std::int64_t step = 5;
inline constexpr double extendThreshold = 15.0;

// Seconds from now to hideAt; 0 once it has passed.
std::optional<double> remaining(std::optional<std::uint64_t> hideAtNs, std::uint64_t nowNs);
// 60, 55, ..., 10, 5 while anything remains; 0 once nothing does.
std::int64_t displaySeconds(double remaining);
bool offersExtension(double remaining);

}  // namespace duvela::QRRevealCountdown
