// The timing of the RandR modes this backend creates, for the virtual displays and for the main
// display of the embedded server alike. Pure function over the Xrandr record.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cmath>

namespace duvela::platform {

// A mode of `width` x `height` at `refresh` Hz (60 when not positive). The name is left to the
// caller, whose string must outlive the record.
inline XRRModeInfo blankedModeInfo(unsigned width, unsigned height, double refresh) {
    XRRModeInfo info{};
    info.width = width;
    info.height = height;
    // Minimal blanking: enough for the server's timing checks, with a dot clock that makes the
    // mode report the requested rate.
    info.hSyncStart = info.width + 48;
    info.hSyncEnd = info.width + 80;
    info.hTotal = info.width + 160;
    info.vSyncStart = info.height + 3;
    info.vSyncEnd = info.height + 8;
    info.vTotal = info.height + 30;
    const double rate = refresh > 0 ? refresh : 60.0;
    info.dotClock = static_cast<unsigned long>(
        std::llround(static_cast<double>(info.hTotal) * info.vTotal * rate));
    return info;
}

}  // namespace duvela::platform
