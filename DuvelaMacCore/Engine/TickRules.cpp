/*
 * Stateless decisions for the one-second tick: each takes the remembered value as an argument and
 * returns what to keep, so the caller must store it for the next second.
 */
#include "DuvelaMacCore/Engine/TickRules.h"

#include <cmath>

namespace duvela::TickRules {

std::optional<bool> encoderAvailabilityChange(std::int64_t resizeFailures, bool wasUnavailable) {
    const bool unavailable = resizeFailures >= unavailableAfterFailures;
    if (unavailable == wasUnavailable) return std::nullopt;
    return unavailable;
}

bool needsKeepalive(std::int64_t callbacks, bool userPaused, std::int64_t resizeFailures) {
    return callbacks == 0 || userPaused || resizeFailures >= unavailableAfterFailures;
}

BlankStep blankCapture(std::int64_t complete, std::int64_t blankish, bool reconfiguring,
                       std::int64_t blankSeconds, bool captureBlankPresent) {
    if (complete > 0) return {0, false, captureBlankPresent};
    if (blankish > 0 && !reconfiguring) {
        const std::int64_t seconds = blankSeconds + 1;
        // Starting from 0, the first blank second gives 1 and no pause, the second gives 2 and
        // asks for it. Further blank seconds ask again.
        return {seconds, seconds >= 2, false};
    }
    return {reconfiguring ? blankSeconds : 0, false, false};
}

RefreshCheck refreshCheck(double measuredHz, double requestedHz,
                          std::optional<double> lastMismatch) {
    if (std::abs(measuredHz - requestedHz) < 0.5) return {std::nullopt, false};
    // With 60 requested, 50 is logged once and then stays silent; 59.94 clears it.
    if (lastMismatch && *lastMismatch == measuredHz) return {lastMismatch, false};
    return {measuredHz, true};
}

}  // namespace duvela::TickRules
