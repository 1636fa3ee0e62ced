// What the Add-iPhone window shows and where it opens. The window decides its state area in its
// own order: a phone being followed comes before the address check (the pane checks the address
// first), so a registration in progress stays visible when the network drops for a moment.
// Placement works in screen coordinates with y growing downwards.
#pragma once

#include <optional>
#include <string>

#include "Duvela/Model/MacAppModel.h"
#include "Duvela/Panes/Core/PairingPaneModel.h"

namespace duvela::windows {

enum class AddIPhoneState {
    acceptingOff,
    progress,
    noAddress,
    expired,
    qrShown,
    qrHidden,
    unavailable,
    preparing,
};

AddIPhoneState addIPhoneState(const MacAppModel& model, const panes::PairingFacts& facts);

struct ScreenRect {
    double x = 0, y = 0, width = 0, height = 0;
    double right() const { return x + width; }
    double bottom() const { return y + height; }
    friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

struct ScreenPoint {
    double x = 0, y = 0;
    friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

// The window's top-left corner beside `anchor`: to its left 12 apart with the tops level, else to
// its right, never above or below the visible area `visible` of the anchor's screen (a window
// taller than that area keeps its title bar in it). None: centre the window (no visible anchor,
// no screen, or no room on either side).
std::optional<ScreenPoint> placePairingWindow(double width, double height,
                                              std::optional<ScreenRect> anchor,
                                              std::optional<ScreenRect> visible);

inline constexpr double anchorGap = 12;

}  // namespace duvela::windows
