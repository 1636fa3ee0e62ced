// Why the phone's keyboard cannot be used now (phone side), from the session settings and the
// phone's own state.
#pragma once

#include <optional>

#include "DuvelaProtocol/PointerInputState.h"

namespace duvela::KeyboardAvailability {

enum class Blocker { macOff, pausedOnMac, needsPermission, pausedOnPhone, notStreaming };

std::optional<Blocker> blocker(std::optional<PointerInputState> pointerInput,
                               std::optional<bool> keyboardInput, bool pausedOnMac,
                               bool pausedOnPhone, bool streaming);

}  // namespace duvela::KeyboardAvailability
