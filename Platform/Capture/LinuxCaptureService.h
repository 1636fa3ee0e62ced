#pragma once
// The X11 capture backend. The shareable content is the display layer's map of the server's
// displays (LinuxX11DisplayMap: each display's id, root-window pixels and pixels per point); a
// stream grabs its display's rectangle of the root window through MIT-SHM on the capturer's queue.
// An event thread per stream listens to XDamage (subtracting the damage after every notification,
// or later drawing would go unreported) and paces grabs at the configured minimum frame interval: a
// tick that follows damage grabs a "complete" frame, a tick without damage reports "idle". Frames
// never come faster than the display refreshes (its mode's rate, followed when it changes), as a
// screen shows nothing new in between: content drawn faster is shown at the display's rate.
// When the configuration shows the cursor, the event thread also follows the pointer
// (LinuxPointerTracker) and each complete frame has the cursor image drawn at the pointer's place;
// a pointer that moved or changed its image makes the tick's frame a complete one even without
// damage.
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
    // Told once, from a stream's event thread, when the pointer cannot be drawn (the server gives
    // no cursor image); the frames go on without it.
    std::function<void(const CaptureServiceError&)> onPointerUnavailable;
};

std::expected<std::shared_ptr<CaptureService>, CaptureServiceError> makeLinuxCaptureService(
    LinuxCaptureOptions options = {});

}  // namespace duvela::platform
