// Small decisions around software updates, the end of the welcome window and the login item:
// whether a scheduled update is shown by the updater or kept for the panel, whether an install
// that relaunches would cut off a phone, when a postponed install may run, whether closing the
// welcome starts accepting, and whether the login item may be switched.
#pragma once

#include "DuvelaMacCore/Engine/EnginePhase.h"

namespace duvela {

namespace ScheduledUpdatePolicy {
bool showsScheduledUpdate(bool critical, bool inImmediateFocus);
bool keepsPending(bool handlesShowing, bool critical);
}  // namespace ScheduledUpdatePolicy

namespace UpdateRelaunchPolicy {
// A phone uses, or is about to use, the display.
bool wouldInterrupt(PhaseKind phase);
bool shouldPostpone(bool wouldInterrupt, bool critical);
// Asked after every phase change. `engineNotAccepting`: an engine is still held on its way down.
bool shouldInstallPostponed(bool hasPostponed, PhaseKind phase, bool shuttingDown, bool removing,
                            bool engineNotAccepting);
// Asked when the user installs from the panel: the phase does not matter.
bool mayInstallPostponedNow(bool hasPostponed, bool shuttingDown, bool removing);
// Asked as the application quits: the install goes in without a relaunch.
bool installsPostponedOnQuit(bool hasPostponed, bool removing, bool demo);
}  // namespace UpdateRelaunchPolicy

namespace WelcomeFinishPolicy {
bool startsAccepting(bool finishedWithPermissionBefore, bool hasScreenCapture, bool accepting);
}  // namespace WelcomeFinishPolicy

namespace LoginItemPolicy {
// Turning the login item on is refused for a misplaced copy; turning it off always works.
bool allowsChange(bool enable, bool runningFromMisplacedCopy);
}  // namespace LoginItemPolicy

}  // namespace duvela
