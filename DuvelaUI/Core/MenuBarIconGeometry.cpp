/*
 * Lists the tray icon's steps in painting order: level 0 fades the shapes, level 2 fills the
 * right-hand one, and attention adds a badge.
 */
#include "DuvelaUI/Core/MenuBarIconGeometry.h"

namespace duvela {

std::vector<MenuBarIconStep> MenuBarIconGeometry::steps(int level, bool attention) {
    using Kind = MenuBarIconStep::Kind;
    const double alpha = level == 0 ? 0.45 : 1.0;
    std::vector<MenuBarIconStep> result = {
        {Kind::strokeRoundedRect, {1.5, 3.5, 13, 9.5}, 2, 1.4, alpha},
        {Kind::fillRoundedRect, {0.5, 1.0, 15, 1.4}, 0.7, 0, alpha},
        {level == 2 ? Kind::fillRoundedRect : Kind::strokeRoundedRect,
         {16.5, 1.5, 5, 11.5},
         1.6,
         level == 2 ? 0 : 1.4,
         alpha},
    };
    if (attention) {
        // The hole must precede the dot; both centre on (19.5, 13), leaving a clear ring 1.4 wide.
        result.push_back({Kind::clearOval, {15.8, 9.3, 7.4, 7.4}, 0, 0, 1});
        // The badge is opaque even on the faded idle icon.
        result.push_back({Kind::fillOval, {17.2, 10.7, 4.6, 4.6}, 0, 0, 1});
    }
    return result;
}

}  // namespace duvela
