/*
 * Turns clock samples into a Mac-time stamp with an error bound, then judges input by that stamp.
 * The bound made by `stamp` comes back to `isStale` as extra allowance on the base limit, with
 * `ageMs` doing the subtraction. Whenever the clock estimate is doubtful no stamp is made, and
 * unstamped input counts as fresh.
 */
#include "DuvelaProtocol/InputFreshness.h"

#include <algorithm>
#include <cmath>

#include "DuvelaProtocol/ProtocolFeature.h"

namespace duvela::InputFreshness {

std::optional<InputStamp> stamp(const std::optional<std::vector<std::string>>& macFeatures,
                                const ClockSync& clock, std::uint64_t phoneNowNs) {
    if (!ProtocolFeature::listed(macFeatures, ProtocolFeature::inputFreshness)) return std::nullopt;
    const auto best = clock.best();
    if (!best) return std::nullopt;
    const double half = static_cast<double>(best->rttNs) * 0.5 / 1'000'000.0;
    if (!std::isfinite(half) || half > maxClockErrorMs) return std::nullopt;

    // A newest sample that disagrees with the best one means the clocks moved apart since.
    const ClockSample& newest = clock.samples().back();
    // Converted to double before subtracting, so the difference cannot overflow an integer.
    const double driftMs =
        std::fabs(static_cast<double>(newest.offsetNs) - static_cast<double>(best->offsetNs)) /
        1'000'000.0;
    // Round trips of 10 ms and 30 ms tolerate a drift of 20 + 20 = 40 ms.
    const double toleranceMs =
        (static_cast<double>(best->rttNs) + static_cast<double>(newest.rttNs)) * 0.5 / 1'000'000.0 +
        offsetSlackMs;
    if (driftMs > toleranceMs) return std::nullopt;

    const auto macNs = clock.senderTime(phoneNowNs);
    if (!macNs) return std::nullopt;
    return InputStamp{
        .sentAtMacMs = std::round(static_cast<double>(*macNs) / 100'000.0) / 10.0,
        // Tenths straight from the integer: half * 10 would carry the rounding error of half
        // (0.3 ms becomes 3.0000000000000004 tenths and rounds up to 0.4).
        .clockErrorMs = std::ceil(static_cast<double>(best->rttNs) / 200'000.0) / 10.0,
    };
}

// Negative when the stamp lies ahead of the Mac's clock; `isStale` then reports fresh.
std::optional<double> ageMs(std::optional<double> sentAtMacMs, std::uint64_t macNowNs) {
    if (!sentAtMacMs || !std::isfinite(*sentAtMacMs)) return std::nullopt;
    return static_cast<double>(macNowNs) / 1'000'000.0 - *sentAtMacMs;
}

bool isStale(std::optional<double> sentAtMacMs, std::optional<double> clockErrorMs,
             std::uint64_t macNowNs) {
    const auto age = ageMs(sentAtMacMs, macNowNs);
    if (!age) return false;
    // A missing, non-finite or non-positive error leaves 1000 ms; a claimed 400 ms counts as 250,
    // so the limit never exceeds 1250 ms.
    double limit = baseMs;
    if (clockErrorMs && std::isfinite(*clockErrorMs) && *clockErrorMs > 0)
        limit = baseMs + std::min(*clockErrorMs, maxClockErrorMs);
    return *age > limit;
}

}  // namespace duvela::InputFreshness
