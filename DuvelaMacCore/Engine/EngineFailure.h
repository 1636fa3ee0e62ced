// The mapping from the errors of a chain build to the failure the engine publishes in its failed
// phase, so that every step that fails reports the same kind for the same error.
#pragma once

#include "DuvelaMacCore/Capture/CaptureError.h"
#include "DuvelaMacCore/Display/VirtualDisplayConfig.h"
#include "DuvelaMacCore/Engine/EngineError.h"
#include "DuvelaMacCore/Values/EngineFailureValue.h"

namespace duvela {

// Whether a failed build may be retried at 60 Hz: the display could not be made at the rate.
bool isDisplayModeError(const EngineError& error);
bool isDisplayModeError(const VirtualDisplayError& error);

}  // namespace duvela
