/*
 * Turns a left or right choice into an origin for one display and commits it as a single
 * configuration change. The bounds of the other displays and of the main one are read first, the
 * origin is computed from them without touching the system, and only then is a transaction opened,
 * so nothing is left open while facts are gathered. The reverse question, which side the Mac lies
 * on for given bounds, is handed on to macSideAdjacent.
 */
#include "DuvelaMacCore/Display/DisplayArrangement.h"

#include <cmath>

namespace duvela {

std::string_view rawValue(PhonePlacement placement) {
    return placement == PhonePlacement::left ? "left" : "right";
}

std::optional<PhonePlacement> phonePlacementFromRaw(std::string_view raw) {
    if (raw == "left") return PhonePlacement::left;
    if (raw == "right") return PhonePlacement::right;
    return std::nullopt;
}

std::vector<PointRect> DisplayArrangement::otherDisplayBounds(platform::DisplaySystem& system,
                                                              std::uint32_t virtualDisplay) {
    // A failed online list gives the same empty result as having no other display; origin then
    // falls back to the main display.
    std::vector<PointRect> result;
    auto ids = system.onlineDisplays();
    if (!ids) return result;
    for (auto id : *ids) {
        if (id == virtualDisplay) continue;
        auto facts = system.facts(id);
        // A display whose facts cannot be read is skipped, and so is a mirroring one, since only
        // displays with a place of their own may serve as the outer edge.
        if (!facts || facts->mirrorOf != 0) continue;
        result.push_back(
            {facts->bounds.x, facts->bounds.y, facts->bounds.width, facts->bounds.height});
    }
    return result;
}

// Finds the outermost display on the chosen side and puts the new one flush against its outer
// edge, centred on its height. With a main display 1440 wide at x 0 and another of 1920x1080 at
// (1440, 0), an 800 high display placed right gets x = 1440 + 1920 = 3360 and y = 540 - 400 = 140.
std::pair<double, double> DisplayArrangement::origin(PhonePlacement side,
                                                     std::span<const PointRect> others,
                                                     double width, double height,
                                                     const PointRect& main) {
    const double mainMinX = main.x, mainMaxX = main.x + main.width;
    const PointRect* reference = nullptr;
    for (const auto& r : others) {
        if (side == PhonePlacement::right) {
            // One point of slack lets a display that overlaps the main edge slightly still count:
            // with the edge at 1440, x 1439 is taken and 1438 is not. The test also drops the main
            // display itself from the candidates.
            if (r.x < mainMaxX - 1) continue;
            if (!reference || r.x + r.width > reference->x + reference->width) reference = &r;
        } else {
            if (r.x + r.width > mainMinX + 1) continue;
            if (!reference || r.x < reference->x) reference = &r;
        }
    }
    // With no display beyond the main one on that side, the main display is the neighbour.
    const PointRect& r = reference ? *reference : main;
    const double x = side == PhonePlacement::right ? r.x + r.width : r.x - width;
    const double y = r.y + r.height / 2 - height * 0.5;
    return {std::round(x), std::round(y)};
}

std::int32_t DisplayArrangement::apply(platform::DisplaySystem& system, std::uint32_t display,
                                       PhonePlacement side) {
    const auto mainID = system.mainDisplay();
    using platform::DisplayError;
    if (display == mainID) return static_cast<std::int32_t>(DisplayError::illegalArgument);
    auto others = otherDisplayBounds(system, display);
    auto facts = system.facts(display);
    auto mainFacts = system.facts(mainID);
    const double w = facts ? facts->bounds.width : 0, h = facts ? facts->bounds.height : 0;
    PointRect main{};
    if (mainFacts)
        main = {mainFacts->bounds.x, mainFacts->bounds.y, mainFacts->bounds.width,
                mainFacts->bounds.height};
    auto [x, y] = origin(side, others, w, h, main);
    auto transaction = system.beginConfiguration();
    if (!transaction) return static_cast<std::int32_t>(transaction.error());
    // Nothing was arranged, so success would be a lie.
    if (!*transaction) return static_cast<std::int32_t>(DisplayError::failure);
    auto placed =
        (*transaction)
            ->setOrigin(display, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y));
    // The transaction is abandoned rather than completed, and the cancel's own result is dropped
    // so that the caller gets the error of the placement.
    if (!placed) {
        (void)(*transaction)->cancel();
        return platform::statusCode(placed);
    }
    return platform::statusCode((*transaction)->complete(platform::ConfigureScope::forSession));
}

std::optional<MacSide> DisplayArrangement::macSide(std::span<const PointRect> rects,
                                                   const PointRect& virtualBounds) {
    std::vector<RectValue> others;
    for (const auto& r : rects) others.push_back({r.x, r.y, r.width, r.height});
    return macSideAdjacent(others, {virtualBounds.x, virtualBounds.y, virtualBounds.width,
                                    virtualBounds.height})
        .side;
}

}  // namespace duvela
