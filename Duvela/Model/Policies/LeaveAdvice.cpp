/*
 * Picks the advice from the phone's route first; the computer's own addresses decide only when the
 * route is unknown or is neither hotspot nor direct.
 */
#include "Duvela/Model/Policies/LeaveAdvice.h"

namespace duvela::LeaveAdviceRule {

LeaveAdvice choose(std::optional<ConnectionRoute> route, bool wiredOnly) {
    if (route && *route == ConnectionRoute::tethering) return LeaveAdvice::hotspot;
    if (route && *route == ConnectionRoute::direct) return LeaveAdvice::wifiOn;
    return wiredOnly ? LeaveAdvice::sameNetwork : LeaveAdvice::sameWiFi;
}

}  // namespace duvela::LeaveAdviceRule
