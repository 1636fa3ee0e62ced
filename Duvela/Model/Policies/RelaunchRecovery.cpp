/*
 * Gate::begin stores whether phones were being accepted and Gate::end passes that value to
 * afterFailure, so the two bracket one stop; the other functions keep no state and answer from
 * their arguments alone.
 */
#include "Duvela/Model/Policies/RelaunchRecovery.h"

namespace duvela::RelaunchRecovery {

AfterFailure afterFailure(bool acceptingBefore, bool hasScreenCapture) {
    if (hasScreenCapture) return {acceptingBefore, false};
    return {false, true};
}

bool Gate::begin(bool accepting) {
    if (shuttingDown) return false;
    shuttingDown = true;
    acceptingBefore = accepting;
    return true;
}

AfterFailure Gate::end(bool hasScreenCapture) {
    // Copied out first because the reset below sets acceptingBefore back to false.
    const bool before = acceptingBefore;
    *this = Gate{};
    return afterFailure(before, hasScreenCapture);
}

// A missing marker, one later than now and one exactly 180 s old are all not recent; 179 s still
// is.
bool isRecent(std::optional<Date> marker, Date now) {
    // Compared without taking the age, which overflows for a marker far from now.
    return marker && *marker <= now && *marker > now - markerWindow;
}

bool unlessRecent(bool flag, std::optional<Date> marker, Date now) {
    return flag && !isRecent(marker, now);
}

QuitDecision quitDecision(bool demo, bool shuttingDown, bool terminating, bool removing,
                          bool removalQuitAllowed) {
    if (demo) return QuitDecision::now;
    // Tested before the shutdown flags, so a removal cancels the quit even while terminating.
    if (removing && !removalQuitAllowed) return QuitDecision::cancel;
    if (shuttingDown || terminating) return QuitDecision::now;
    return QuitDecision::cleanup;
}

QuitDecision quitDecisionFrom(bool refuse, bool needsCleanup) {
    if (refuse) return QuitDecision::cancel;
    return needsCleanup ? QuitDecision::cleanup : QuitDecision::now;
}

}  // namespace duvela::RelaunchRecovery
