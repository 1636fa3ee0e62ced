// The colour the desktop's system tray asks its icons to be drawn in: the freedesktop system tray
// protocol lets the tray's owner window carry _NET_SYSTEM_TRAY_COLORS (normal, error, warning and
// success colours, 16 bits a component), so that an icon stays readable on a dark panel and on a
// light one. Read once, on the caller's thread, with a connection of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace duvela::platform {

struct TrayInk {
    std::uint8_t red = 0, green = 0, blue = 0;
    friend bool operator==(const TrayInk&, const TrayInk&) = default;
};

// The tray's normal foreground colour on the first screen of `displayName` ($DISPLAY when empty);
// none without a tray, or a tray that names no colours.
std::optional<TrayInk> trayForegroundColour(const std::string& displayName);

}  // namespace duvela::platform
