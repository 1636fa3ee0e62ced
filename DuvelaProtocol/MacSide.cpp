/*
 * Compares rectangle edges to tell where one display lies relative to another. `macSideResolve`
 * asks `macSideAdjacent` for a touching rectangle first and uses the plain comparison with the
 * reference only when there is none, so a touching neighbour outweighs the reference.
 */
#include "DuvelaProtocol/MacSide.h"

#include <algorithm>
#include <cmath>

namespace duvela {

std::optional<MacSide> macSideBetween(const RectValue& a, const RectValue& b) {
    // The horizontal axis is tested first, so a diagonal position counts as right or left: if `a`
    // spans 0 to 100 on both axes and `b` starts at 120 on both, the answer is right. Shared edges
    // count as separate.
    if (a.maxX() <= b.minX()) return MacSide::right;
    if (a.minX() >= b.maxX()) return MacSide::left;
    if (a.maxY() <= b.minY()) return MacSide::below;
    if (a.minY() >= b.maxY()) return MacSide::above;
    return std::nullopt;
}

MacSideMatch macSideAdjacent(std::span<const RectValue> others, const RectValue& r) {
    auto overlap = [](double lo1, double hi1, double lo2, double hi2) {
        return std::max(0.0, std::min(hi1, hi2) - std::max(lo1, lo2));
    };
    MacSideMatch best;
    double bestScore = 0;
    for (std::size_t i = 0; i < others.size(); ++i) {
        const RectValue& m = others[i];
        const double vertical = overlap(r.minY(), r.maxY(), m.minY(), m.maxY());
        const double horizontal = overlap(r.minX(), r.maxX(), m.minX(), m.maxX());
        const std::pair<bool, MacSide> candidates[] = {
            {std::fabs(r.maxX() - m.minX()) < 1.0, MacSide::right},
            {std::fabs(r.minX() - m.maxX()) < 1.0, MacSide::left},
            {std::fabs(r.maxY() - m.minY()) < 1.0, MacSide::below},
            {std::fabs(r.minY() - m.maxY()) < 1.0, MacSide::above},
        };
        for (const auto& [touches, side] : candidates) {
            if (!touches) continue;
            // Contact on the left or right is scored by the shared height, contact above or below
            // by the shared width. Rectangles that meet only at a corner point score 0, which
            // cannot beat the initial 0, so they give no side.
            const bool sideways = side == MacSide::right || side == MacSide::left;
            const double score = sideways ? vertical : horizontal;
            // Strictly greater: an equal score found later never replaces the earlier one.
            if (score > bestScore) {
                bestScore = score;
                best = {side, i};
            }
        }
    }
    return best;
}

std::optional<MacSide> macSideResolve(std::span<const RectValue> others, const RectValue& r,
                                      const RectValue& reference) {
    if (auto match = macSideAdjacent(others, r); match.side) return match.side;
    return macSideBetween(r, reference);
}

}  // namespace duvela
