#include "DuvelaMacCore/Engine/PlacementRules.h"

#include <vector>

namespace duvela::PlacementRules {

namespace {

RectValue rect(const CGRectLike& r) {
    return {r.x, r.y, r.w, r.h};
}

}  // namespace

std::optional<MacSide> macSide(const CGRectLike& display, std::span<const CGRectLike> others,
                               const CGRectLike& main) {
    std::vector<RectValue> rects;
    rects.reserve(others.size());
    for (const auto& r : others) rects.push_back(rect(r));
    return macSideResolve(rects, rect(display), rect(main));
}

Placed afterPlacement(std::int32_t status, bool retried) {
    if (status == 0) return {false, false};
    if (!retried) return {true, true};
    return {false, true};
}

LogFields screenInfoFields(const std::string& name, bool separateSpaces, const CGRectLike& frame,
                           const CGRectLike& visibleFrame) {
    return {
        {"name", name},
        {"separate_spaces", separateSpaces},
        {"w", frame.w},
        {"h", frame.h},
        {"top_inset", (frame.y + frame.h) - (visibleFrame.y + visibleFrame.h)},
        {"bottom_inset", visibleFrame.y - frame.y},
        {"left_inset", visibleFrame.x - frame.x},
        {"right_inset", (frame.x + frame.w) - (visibleFrame.x + visibleFrame.w)},
    };
}

}  // namespace duvela::PlacementRules
