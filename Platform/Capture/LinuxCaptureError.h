// What can go wrong in the X11 capture backend. The capture service reports it as its error value
// (domain "duvela.capture.x11"); the numbers are the codes that the run log records.
#pragma once

#include <string_view>

#include "Platform/Capture/CaptureService.h"

namespace duvela::platform {

enum class LinuxCaptureError : long long {
    unreachable = 1,          // no X server answers
    missingExtension = 2,     // XDamage or MIT-SHM is not there
    noGrabConnection = 3,     // a grab without its connection
    connectionLost = 4,       // the server went away
    areaGone = 5,             // the rectangle is no longer on the screen
    noSharedMemory = 6,       // no segment could be made
    sharedMemoryRefused = 7,  // the server would not attach it
    alreadyStarted = 8,
    badConfiguration = 9,
    cannotListDisplays = 10,
    noRandR = 11,
};

// `detail` names the extension (missingExtension) or the X error code (areaGone).
CaptureServiceError captureServiceError(LinuxCaptureError error, std::string_view detail = {});

}  // namespace duvela::platform
