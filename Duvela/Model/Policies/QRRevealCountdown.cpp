/*
 * Turns a hide instant into seconds left, then into the stepped number shown and the offer to
 * extend.
 */
#include "Duvela/Model/Policies/QRRevealCountdown.h"

#include <algorithm>
#include <cmath>

namespace duvela::QRRevealCountdown {

std::optional<double> remaining(std::optional<std::uint64_t> hideAtNs, std::uint64_t nowNs) {
    if (!hideAtNs) return std::nullopt;
    // Checked first because the unsigned subtraction below would wrap to a huge value.
    if (*hideAtNs <= nowNs) return 0.0;
    return static_cast<double>(*hideAtNs - nowNs) / 1e9;
}

std::int64_t displaySeconds(double remaining) {
    // The negated test also sends not-a-number to 0.
    if (!(remaining > 0)) return 0;
    // Past any real countdown: keep the arithmetic inside the integer's range.
    if (remaining > 1e12) remaining = 1e12;
    // Rounds up to whole steps: 12 s left is 2.4 steps, so 3, shown as 15.
    const auto steps = static_cast<std::int64_t>(std::ceil(remaining / static_cast<double>(step)));
    return std::max<std::int64_t>(step, step * steps);
}

bool offersExtension(double remaining) {
    return remaining <= extendThreshold;
}

}  // namespace duvela::QRRevealCountdown
