/*
 * Derives the keyboard's answer from the pointer's, so a condition that blocks the pointer blocks
 * both; a failed capture counts only with a chain.
 */
#include "DuvelaMacCore/Engine/InputTargets.h"

namespace duvela {

InputTargets InputTargets::compute(const Facts& f) {
    InputTargets t;
    t.pointerEnabled = f.acceptPointerInput && !f.pointerPausedForSession && f.receiverPresent &&
                       !f.paused && !(f.hasChain && f.captureFailed) && !f.viewOnly;
    if (f.hasChain) t.displayID = f.chainDisplayID.value_or(0);
    t.keyboardEnabled = t.pointerEnabled && f.acceptKeyboardInput;
    return t;
}

}  // namespace duvela
