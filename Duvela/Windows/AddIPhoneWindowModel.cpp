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

std::optional<ScreenPoint> placeBesideAnchor(double width, double height,
                                             std::optional<ScreenRect> anchor,
                                             std::optional<ScreenRect> visible) {
    if (!anchor || !visible) return std::nullopt;
    // Tops level, but the bottom never below the visible area; when the window is taller than
    // that area its bottom wins, as the title bar can still be reached by moving the window.
    const double top = std::min(std::max(visible->y, anchor->y), visible->bottom() - height);
    double x = anchor->x - anchorGap - width;
    if (x < visible->x) {
        x = anchor->right() + anchorGap;
        if (x + width > visible->right()) return std::nullopt;
    }
    return ScreenPoint{x, top};
}

}  // namespace duvela::windows
