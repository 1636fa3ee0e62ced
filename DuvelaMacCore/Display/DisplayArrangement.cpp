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

std::vector<CGRectLike> DisplayArrangement::otherDisplayBounds(platform::DisplaySystem& system,
                                                               std::uint32_t virtualDisplay) {
    std::vector<CGRectLike> result;
    auto ids = system.onlineDisplays();
    if (!ids) return result;
    for (auto id : *ids) {
        if (id == virtualDisplay) continue;
        auto facts = system.facts(id);
        if (!facts || facts->mirrorOf != 0) continue;
        result.push_back(
            {facts->bounds.x, facts->bounds.y, facts->bounds.width, facts->bounds.height});
    }
    return result;
}

std::pair<double, double> DisplayArrangement::origin(PhonePlacement side,
                                                     std::span<const CGRectLike> others,
                                                     double width, double height,
                                                     const CGRectLike& main) {
    const double mainMinX = main.x, mainMaxX = main.x + main.w;
    const CGRectLike* reference = nullptr;
    for (const auto& r : others) {
        if (side == PhonePlacement::right) {
            if (r.x < mainMaxX - 1) continue;
            if (!reference || r.x + r.w > reference->x + reference->w) reference = &r;
        } else {
            if (r.x + r.w > mainMinX + 1) continue;
            if (!reference || r.x < reference->x) reference = &r;
        }
    }
    const CGRectLike& r = reference ? *reference : main;
    const double x = side == PhonePlacement::right ? r.x + r.w : r.x - width;
    const double y = r.y + r.h / 2 - height * 0.5;
    return {std::round(x), std::round(y)};
}

std::int32_t DisplayArrangement::apply(platform::DisplaySystem& system, std::uint32_t display,
                                       PhonePlacement side) {
    const auto mainID = system.mainDisplay();
    if (display == mainID) return platform::DisplayResult::illegalArgument;
    auto others = otherDisplayBounds(system, display);
    auto facts = system.facts(display);
    auto mainFacts = system.facts(mainID);
    const double w = facts ? facts->bounds.width : 0, h = facts ? facts->bounds.height : 0;
    CGRectLike main{};
    if (mainFacts)
        main = {mainFacts->bounds.x, mainFacts->bounds.y, mainFacts->bounds.width,
                mainFacts->bounds.height};
    auto [x, y] = origin(side, others, w, h, main);
    auto [code, transaction] = system.beginConfiguration();
    if (code != platform::DisplayResult::success) return code;
    // Nothing was arranged, so success would be a lie.
    if (!transaction) return platform::DisplayResult::failure;
    code =
        transaction->setOrigin(display, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y));
    if (code != platform::DisplayResult::success) {
        transaction->cancel();
        return code;
    }
    return transaction->complete(platform::ConfigureScope::forSession);
}

std::optional<MacSide> DisplayArrangement::macSide(std::span<const CGRectLike> rects,
                                                   const CGRectLike& virtualBounds) {
    std::vector<RectValue> others;
    for (const auto& r : rects) others.push_back({r.x, r.y, r.w, r.h});
    return macSideAdjacent(others,
                           {virtualBounds.x, virtualBounds.y, virtualBounds.w, virtualBounds.h})
        .side;
}

}  // namespace duvela
