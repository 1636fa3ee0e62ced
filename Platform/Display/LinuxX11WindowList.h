// The on-screen windows as the display service lists them: the window manager's stacking list
// (or, without one, the root's children), front to back, viewable and not desktop elements, with
// their frames in points relative to the main display. Internal to the display layer.
#pragma once

#include <vector>

#include "Platform/Display/LinuxX11State.h"

namespace duvela::platform::x11 {

std::vector<WindowFacts> listWindows(Server& server, const State& st);

}  // namespace duvela::platform::x11
