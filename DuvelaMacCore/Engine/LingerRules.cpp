/*
 * Decides by ordered checks, where the first match wins, what to do with the chain on a leave and
 * with the countdown on a pause change.
 */
#include "DuvelaMacCore/Engine/LingerRules.h"

#include <algorithm>
#include <cmath>

namespace duvela::LingerRules {

double validSeconds(double seconds) {
    // Clamping would let NaN through, and infinity would become 24 h instead of the default.
    // Finite values are clamped: -5 gives 0 and 100000 gives 86400.
    if (!std::isfinite(seconds)) return defaultSeconds;
    return std::clamp(seconds, 0.0, longestSeconds);
}

bool endedByUser(std::string_view closeReason) {
    return closeReason == "user_disconnect" || closeReason == "receiver_user";
}

LeaveAction afterLeave(std::string_view closeReason, bool hasChain, bool preparing,
                       bool phaseFailed) {
    if (endedByUser(closeReason)) return LeaveAction::tearDownNow;
    if (hasChain) return LeaveAction::linger;
    if (preparing) return LeaveAction::awaitBuild;
    return phaseFailed ? LeaveAction::keepFailure : LeaveAction::listen;
}

HoldChange holdChange(bool lingering, bool receiverPresent, bool hasChain,
                      const PauseReasons::Set& reasons, bool countdownRunning) {
    if (!lingering || receiverPresent || !hasChain) return HoldChange::none;
    // Acts only when the countdown disagrees with the hold, so a second sleep reason changes
    // nothing.
    const bool held = PauseReasons::holdsLinger(reasons);
    if (held && countdownRunning) return HoldChange::holdCountdown;
    if (!held && !countdownRunning) return HoldChange::restartCountdown;
    return HoldChange::none;
}

}  // namespace duvela::LingerRules
