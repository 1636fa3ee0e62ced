/*
 * Turns a screen height into limits for the menu panel and the welcome window: fixed margins come
 * off first, then a minimum holds. frameHeight and scrolls compare the same two numbers, so given
 * the same limit, content is cut short exactly when it scrolls.
 */
#include "Duvela/Model/Policies/HeightPolicies.h"

#include <algorithm>

namespace duvela {

double MenuHeightPolicy::maxHeight(bool unbounded, std::optional<double> screenHeight) {
    if (unbounded) return unboundedHeight;
    if (!screenHeight) return noScreenHeight;
    // A not-a-number height falls to the minimum rather than through the comparison.
    const double room = *screenHeight - screenMargin;
    // A 900-point screen gives 860; a 420-point one gives 380, which is raised to 400.
    return room > minimumHeight ? room : minimumHeight;
}

std::optional<double> MenuHeightPolicy::frameHeight(double contentHeight, double maxHeight) {
    // Written as a negated test so that a not-a-number height also counts as unmeasured.
    if (!(contentHeight > 0)) return std::nullopt;
    return maxHeight < contentHeight ? maxHeight : contentHeight;
}

bool MenuHeightPolicy::scrolls(double contentHeight, double maxHeight) {
    return contentHeight > maxHeight;
}

double WelcomeHeightPolicy::height(bool unbounded, std::optional<double> screenHeight,
                                   double reserved) {
    if (unbounded) return MenuHeightPolicy::unboundedHeight;
    const double base =
        screenHeight ? *screenHeight - MenuHeightPolicy::screenMargin - topAllowance : noScreenBase;
    // A 900-point screen leaves 784, the same as noScreenBase; with 200 reserved the result is
    // 584.
    const double result = base - reserved;
    return result > minimumHeight ? result : minimumHeight;
}

bool WelcomeHeightPolicy::isRoomy(bool unbounded, std::optional<double> screenHeight) {
    return unbounded || !screenHeight || *screenHeight >= roomyScreenHeight;
}

}  // namespace duvela
