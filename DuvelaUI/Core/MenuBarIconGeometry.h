// The drawing of the tray icon as a list of steps, worked out from the state alone: the level
// (0 idle, 1 accepting or paused, 2 sending) and whether something asks for attention. The icon
// is 22 × 16 logical pixels with its origin at the bottom-left corner, y growing upwards; the
// painter flips it. All steps draw in black, with the alpha each step carries.
#pragma once

#include <vector>

#include "DuvelaBase/Geometry.h"

namespace duvela {

struct MenuBarIconStep {
    enum class Kind {
        strokeRoundedRect,
        fillRoundedRect,
        clearOval,  // punches a hole into what was drawn before
        fillOval,
    };
    Kind kind;
    PointRect rect;
    double radius = 0;
    double lineWidth = 0;
    double alpha = 1;
    friend bool operator==(const MenuBarIconStep&, const MenuBarIconStep&) = default;
};

struct MenuBarIconGeometry {
    static constexpr double width = 22;
    static constexpr double height = 16;
    static std::vector<MenuBarIconStep> steps(int level, bool attention);
};

}  // namespace duvela
