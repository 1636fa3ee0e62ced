/*
 * Answers which screen something belongs to: by display ID, by a window's frame, or by position
 * next to the phone's display. Every lookup asks the directory afresh and returns a copy, or
 * nothing when no screen fits. The notice's choice builds on the others, falling back step by
 * step.
 */
#include "Duvela/Windows/ScreenDirectory.h"

#include <algorithm>
#include <cmath>

#include "DuvelaProtocol/MacSide.h"

namespace duvela::windows {

namespace {

double overlapArea(const RectValue& a, const RectValue& b) {
    const double w = std::min(a.maxX(), b.maxX()) - std::max(a.minX(), b.minX());
    const double h = std::min(a.maxY(), b.maxY()) - std::max(a.minY(), b.minY());
    // Both must be positive: for rectangles apart on both axes, -10 times -20 would pass for an
    // area of 200.
    return w > 0 && h > 0 ? w * h : 0;
}

double centreDistance(const RectValue& a, const RectValue& b) {
    const double dx = (a.minX() + a.maxX()) / 2 - (b.minX() + b.maxX()) / 2;
    const double dy = (a.minY() + a.maxY()) / 2 - (b.minY() + b.maxY()) / 2;
    return std::hypot(dx, dy);
}

}  // namespace

std::optional<ScreenInfo> screenForDisplayID(const ScreenDirectory& directory,
                                             std::uint32_t displayID) {
    for (auto& screen : directory.screens())
        if (screen.displayID == displayID) return screen;
    return std::nullopt;
}

std::optional<ScreenInfo> screenOfFrame(const ScreenDirectory& directory, const RectValue& frame) {
    // Kept in a local because the best match points into it.
    const auto screens = directory.screens();
    const ScreenInfo* best = nullptr;
    double bestArea = 0;
    for (const auto& screen : screens) {
        const double area = overlapArea(screen.bounds, frame);
        // Strictly greater, so a tie keeps the earlier screen and mere touching doesn't count. A
        // 100 by 100 frame split 30 to 70 scores 3000 against 7000 and goes to the second.
        if (area > bestArea) {
            best = &screen;
            bestArea = area;
        }
    }
    // A frame off every screen goes to the one whose centre is nearest.
    if (!best)
        for (const auto& screen : screens)
            if (!best || centreDistance(screen.bounds, frame) < centreDistance(best->bounds, frame))
                best = &screen;
    if (!best) return std::nullopt;
    return *best;
}

std::optional<ScreenInfo> neighbourScreen(const ScreenDirectory& directory,
                                          std::uint32_t virtualDisplayID) {
    const auto phone = screenForDisplayID(directory, virtualDisplayID);
    if (!phone) return std::nullopt;
    std::vector<ScreenInfo> others;
    std::vector<RectValue> bounds;
    for (auto& screen : directory.screens()) {
        if (!screen.displayID || screen.displayID == virtualDisplayID) continue;
        // The two lists grow together, so the index matched in one is valid in the other. The
        // bounds are read before the screen is moved from.
        bounds.push_back(screen.bounds);
        others.push_back(std::move(screen));
    }
    const auto match = macSideAdjacent(bounds, phone->bounds);
    if (!match.side) return std::nullopt;
    return others[match.index];
}

std::optional<ScreenInfo> noticeScreen(const ScreenDirectory& directory,
                                       std::optional<std::uint32_t> virtualDisplayID) {
    // Tries the phone's neighbour, then the main screen, then the first listed. A main ID that
    // matches no listed screen also falls through.
    if (virtualDisplayID)
        if (auto beside = neighbourScreen(directory, *virtualDisplayID)) return beside;
    if (const auto main = directory.mainDisplayID())
        if (auto screen = screenForDisplayID(directory, *main)) return screen;
    auto screens = directory.screens();
    if (screens.empty()) return std::nullopt;
    return screens.front();
}

}  // namespace duvela::windows
