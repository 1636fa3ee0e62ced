#pragma once
// The X11 capture backend. The shareable content is the display layer's map of the server's
// displays (LinuxX11DisplayMap: each display's id, root-window pixels and pixels per point); a
// stream grabs its display's rectangle of the root window through MIT-SHM on the capturer's queue.
// An event thread per stream listens to XDamage (subtracting the damage after every notification,
// or later drawing would go unreported) and paces grabs at the configured minimum frame interval: a
// tick that follows damage grabs a "complete" frame, a tick without damage reports "idle".
// The grab connection speaks XCB so that an X error (a monitor that has just gone) comes back as a
// value and ends the stream with an error instead of reaching Xlib's process-wide error handler.

#include "Platform/Capture/CaptureService.h"

#include <functional>
#include <memory>
#include <string>

namespace duvela::platform {

struct LinuxCaptureOptions {
    // X display name; empty: $DISPLAY.
    std::string displayName;
    // Monotonic clock ticks for display times; default CLOCK_MONOTONIC nanoseconds.
    std::function<std::uint64_t()> ticks;
};

std::expected<std::shared_ptr<CaptureService>, CaptureServiceError> makeLinuxCaptureService(
    LinuxCaptureOptions options = {});

}  // namespace duvela::platform
