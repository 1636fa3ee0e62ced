/*
 * Turns display bounds, a placement status and screen frames into plain answers, with the caller
 * keeping the retry flag between calls.
 */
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
    // A first refusal gives {true, true} and a second {false, true}, which ends the retries;
    // success clears the flag, so a later refusal gets a retry again.
    if (status == 0) return {false, false};
    if (!retried) return {true, true};
    return {false, true};
}

// As y grows upwards, the top inset compares the maxY values: frame 0 to 900 with visible 50 to
// 875 gives top 25, bottom 50.
LogFields screenInfoFields(const std::string& name, bool separateSpaces, const PointRect& frame,
                           const PointRect& visibleFrame) {
    return {
        {"name", name},
        {"separate_spaces", separateSpaces},
        {"w", frame.width},
        {"h", frame.height},
        {"top_inset", frame.maxY() - visibleFrame.maxY()},
        {"bottom_inset", visibleFrame.minY() - frame.minY()},
        {"left_inset", visibleFrame.minX() - frame.minX()},
        {"right_inset", frame.maxX() - visibleFrame.maxX()},
    };
}

}  // namespace duvela::PlacementRules
