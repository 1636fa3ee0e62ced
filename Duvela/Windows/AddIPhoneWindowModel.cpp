#include "Duvela/Windows/AddIPhoneWindowModel.h"

#include <algorithm>

namespace duvela::windows {

AddIPhoneState addIPhoneState(const MacAppModel& model, const panes::PairingFacts& facts) {
    const auto& state = model.state();
    if (!state.accepting && !state.acceptStartPending) return AddIPhoneState::acceptingOff;
    if (state.pairingWatch) return AddIPhoneState::progress;
    if (state.addresses.empty() && !model.isDemo()) return AddIPhoneState::noAddress;
    if (state.pairingScreens.expired) return AddIPhoneState::expired;
    if (facts.qrShown && facts.hasImage) return AddIPhoneState::qrShown;
    if (facts.hasURL) return AddIPhoneState::qrHidden;
    if (state.pairingUnavailable) return AddIPhoneState::unavailable;
    return AddIPhoneState::preparing;
}

std::optional<ScreenPoint> placePairingWindow(double width, double height,
                                              std::optional<ScreenRect> anchor,
                                              std::optional<ScreenRect> visible) {
    if (!anchor || !visible) return std::nullopt;
    // Tops level, but the bottom never below the visible area; a window taller than that area
    // keeps its top in it: a title bar above the screen cannot be reached to move the window.
    const double top = std::max(visible->y, std::min(anchor->y, visible->bottom() - height));
    double x = anchor->x - anchorGap - width;
    if (x < visible->x) {
        x = anchor->right() + anchorGap;
        if (x + width > visible->right()) return std::nullopt;
    }
    return ScreenPoint{x, top};
}

}  // namespace duvela::windows
