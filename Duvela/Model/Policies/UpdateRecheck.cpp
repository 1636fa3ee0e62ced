/*
 * A failure noted during a cycle becomes at most one pending re-check in finishCycle, which settle
 * then releases or drops.
 */
#include "Duvela/Model/Policies/UpdateRecheck.h"

namespace duvela {

bool UpdateRecheck::finishCycle(int checkKind, double nowS) {
    return finishCycle(checkKind == 0 || checkKind == 1, nowS);
}

bool UpdateRecheck::finishCycle(bool eligible, double nowS) {
    const bool failed = failedInCycle;
    failedInCycle = false;
    if (!failed) {
        // Only a cycle without failure allows another retry, so two failed cycles in a row give
        // one re-check.
        retried = false;
        return false;
    }
    if (!eligible || retried) return false;
    retried = true;
    pendingSinceS = nowS;
    return true;
}

bool UpdateRecheck::settle(bool canCheck, bool inProgress, double nowS) {
    if (!pendingSinceS) return false;
    const double age = nowS - *pendingSinceS;
    const bool within = age <= windowS;
    // Blocked at 60 s it keeps waiting; at 61 s it is cleared and false is returned.
    if (within && (!canCheck || inProgress)) return false;
    pendingSinceS.reset();
    return within;
}

}  // namespace duvela
