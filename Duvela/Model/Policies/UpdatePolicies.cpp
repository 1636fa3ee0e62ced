/*
 * Stateless yes-or-no rules: each answer rests only on the flags and phase passed in, so a caller
 * asks again when those change. A postponed install has three separate checks, differing in
 * whether the phase and a shutdown hold it back.
 */
#include "Duvela/Model/Policies/UpdatePolicies.h"

namespace duvela {

bool ScheduledUpdatePolicy::showsScheduledUpdate(bool critical, bool inImmediateFocus) {
    return critical || inImmediateFocus;
}

// A critical update stays pending even when handlesShowing is true; any other is kept only when it
// is false.
bool ScheduledUpdatePolicy::keepsPending(bool handlesShowing, bool critical) {
    return critical || !handlesShowing;
}

bool UpdateRelaunchPolicy::wouldInterrupt(PhaseKind phase) {
    return phase == PhaseKind::preparing || phase == PhaseKind::streaming ||
           phase == PhaseKind::lingering;
}

bool UpdateRelaunchPolicy::shouldPostpone(bool wouldInterrupt, bool critical) {
    return wouldInterrupt && !critical;
}

bool UpdateRelaunchPolicy::shouldInstallPostponed(bool hasPostponed, PhaseKind phase,
                                                  bool shuttingDown, bool removing,
                                                  bool engineNotAccepting) {
    // The phase test is a list of allowed phases, not the negation of wouldInterrupt, so a phase
    // named in neither still holds the install back.
    return hasPostponed && !shuttingDown && !removing && !engineNotAccepting &&
           (phase == PhaseKind::failed || phase == PhaseKind::listening);
}

bool UpdateRelaunchPolicy::mayInstallPostponedNow(bool hasPostponed, bool shuttingDown,
                                                  bool removing) {
    return hasPostponed && !shuttingDown && !removing;
}

bool UpdateRelaunchPolicy::installsPostponedOnQuit(bool hasPostponed, bool removing, bool demo) {
    // Shutting down is no bar here, unlike in the two checks above.
    return hasPostponed && !removing && !demo;
}

bool WelcomeFinishPolicy::startsAccepting(bool finishedWithPermissionBefore, bool hasScreenCapture,
                                          bool accepting) {
    return !finishedWithPermissionBefore && hasScreenCapture && !accepting;
}

bool LoginItemPolicy::allowsChange(bool enable, bool runningFromMisplacedCopy) {
    return !(enable && runningFromMisplacedCopy);
}

}  // namespace duvela
