#pragma once
// The X11 capture backend. The shareable content is the server's list of RandR monitors; a stream
// grabs its monitor's rectangle of the root window through MIT-SHM on the capturer's queue. An
// event thread per stream listens to XDamage (subtracting the damage after every notification, or
// later drawing would go unreported) and paces grabs at the configured minimum frame interval: a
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
    // Gives a monitor's display id and its pixels per point; default: the monitor's name atom
    // and 1.
    struct Monitor {
        std::string name;
        unsigned long nameAtom = 0;
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        bool primary = false;
    };
    struct Identity {
        std::uint32_t displayID = 0;
        double scale = 1;
    };
    std::function<std::optional<Identity>(const Monitor&)> identify;
};

std::expected<std::shared_ptr<CaptureService>, CaptureServiceError> makeLinuxCaptureService(
    LinuxCaptureOptions options = {});

}  // namespace duvela::platform
