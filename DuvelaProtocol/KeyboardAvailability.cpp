/*
 * Turns the session's state into the one reason the user is told when several apply: a missing
 * stream hides a pause, and a pause hides the Mac's settings.
 */
#include "DuvelaProtocol/KeyboardAvailability.h"

namespace duvela::KeyboardAvailability {

std::optional<Blocker> blocker(std::optional<PointerInputState> pointerInput,
                               std::optional<bool> keyboardInput, bool pausedOnMac,
                               bool pausedOnPhone, bool streaming) {
    if (!streaming) return Blocker::notStreaming;
    if (pausedOnPhone) return Blocker::pausedOnPhone;
    if (pausedOnMac) return Blocker::pausedOnMac;
    // An empty optional equals no value, so an unknown setting blocks nothing.
    if (pointerInput == PointerInputState::off) return Blocker::macOff;
    if (pointerInput == PointerInputState::needsPermission) return Blocker::needsPermission;
    if (keyboardInput == false) return Blocker::macOff;
    return std::nullopt;
}

}  // namespace duvela::KeyboardAvailability
