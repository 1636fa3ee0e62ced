/*
 * Tests the geometry shared between the displays: on which side one rectangle lies of another, how
 * a fold divides the screen, and how sizes are turned into pixels. It also covers the cleaning of
 * geometry messages and the search for a text size with the same mode. The functions are fed
 * literal rectangles of x, y, width and height, with y growing downwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "DuvelaProtocol/DisplayGeometryMessage.h"
#include "DuvelaProtocol/FoldLayout.h"
#include "DuvelaProtocol/MacSide.h"
#include "DuvelaProtocol/SessionSettingsMessage.h"

namespace duvela {
namespace {

TEST(MacSide, BetweenTestsXBeforeY) {
    // The answer is the side of the first rectangle on which the second lies. Touching edges
    // count, as x 100 does here. The next rectangle is both left and below, and left wins because
    // x is tested first.
    EXPECT_EQ(macSideBetween({0, 0, 100, 100}, {100, 0, 50, 50}), MacSide::right);
    EXPECT_EQ(macSideBetween({0, 0, 100, 100}, {-50, 200, 50, 50}), MacSide::left);
    EXPECT_EQ(macSideBetween({0, 0, 100, 100}, {10, 100, 50, 50}), MacSide::below);
    EXPECT_EQ(macSideBetween({0, 0, 100, 100}, {10, -50, 50, 50}), MacSide::above);
    EXPECT_EQ(macSideBetween({0, 0, 100, 100}, {50, 50, 100, 100}), std::nullopt);
}

TEST(MacSide, AdjacentPrefersTheLongestSharedEdge) {
    const RectValue r{0, 0, 1000, 1000};
    const RectValue nearRight{1000.5, 200, 800, 300};  // 0.5 pt away, overlaps 300 vertically
    // Touches r in a single point, so the shared edge has length 0 and there is no match.
    const RectValue cornerOnly{1000, 1000, 500, 500};
    const RectValue longBelow{0, 1000, 900, 500};
    const RectValue equalLeft{-300, 0, 300, 300};
    const RectValue equalAbove{0, -300, 300, 300};

    EXPECT_EQ(macSideAdjacent(std::vector{nearRight}, r), (MacSideMatch{MacSide::right, 0}));
    EXPECT_EQ(macSideAdjacent(std::vector{cornerOnly}, r), MacSideMatch{});
    // The edge below is shared over 900 points and the right one over 300, so the second entry
    // wins and its index 1 is returned.
    EXPECT_EQ(macSideAdjacent(std::vector{nearRight, longBelow}, r),
              (MacSideMatch{MacSide::below, 1}));
    // Both share 300 points; the entry at index 0 is expected.
    EXPECT_EQ(macSideAdjacent(std::vector{equalAbove, equalLeft}, r),
              (MacSideMatch{MacSide::above, 0}));
    // With no neighbours the position of the last rectangle decides; an adjacent neighbour, as in
    // the next check, overrides it.
    EXPECT_EQ(macSideResolve({}, r, {2000, 0, 10, 10}), MacSide::right);
    EXPECT_EQ(macSideResolve(std::vector{equalLeft}, r, {2000, 0, 10, 10}), MacSide::left);
}

TEST(FoldLayout, SplitsAtTheFirstFoldThatMeetsTheBounds) {
    const RectValue bounds{0, 0, 1000, 2000};
    auto split = [&](RectValue division, bool rtl = false,
                     FoldPosture posture = FoldPosture::partiallyOpen) {
        return FoldLayout::split(posture, std::vector{division}, rtl, true, bounds);
    };
    using S = FoldLayout::Split;
    // The fold covers y 990 to 1010 and belongs to neither part, so 990 points remain on each
    // side.
    EXPECT_EQ(split({0, 990, 1000, 20}),
              (S{{0, 0, 1000, 990}, RectValue{0, 1010, 1000, 990}, FoldLayoutKind::top}));
    EXPECT_EQ(split({0, 600, 1000, 20}).kind, FoldLayoutKind::top);  // 30 % still counts
    // 300 of 2000 points is 15 %, too little for a part of its own, so the bounds stay whole.
    EXPECT_EQ(split({0, 300, 1000, 20}), (S{bounds, std::nullopt, FoldLayoutKind::full}));
    EXPECT_EQ(split({490, 0, 20, 2000}),
              (S{{0, 0, 490, 2000}, RectValue{510, 0, 490, 2000}, FoldLayoutKind::leading}));
    // Read from right to left, the leading part is the right one, starting at 490 + 20 = 510; the
    // kind stays the same.
    EXPECT_EQ(split({490, 0, 20, 2000}, true),
              (S{{510, 0, 490, 2000}, RectValue{0, 0, 490, 2000}, FoldLayoutKind::leading}));
    for (auto posture : {FoldPosture::fullyOpen, FoldPosture::closed})
        EXPECT_EQ(split({0, 990, 1000, 20}, false, posture).kind, FoldLayoutKind::full);
    EXPECT_EQ(FoldLayout::split(FoldPosture::partiallyOpen, {}, false, true, bounds).kind,
              FoldLayoutKind::full);
    // The fourth argument alone turns splitting off, although this fold and posture split above.
    EXPECT_EQ(FoldLayout::split(FoldPosture::partiallyOpen,
                                std::vector<RectValue>{{0, 990, 1000, 20}}, false, false, bounds),
              (S{bounds, std::nullopt, FoldLayoutKind::full}));
    // A division outside the bounds is passed over for the next one.
    EXPECT_EQ(FoldLayout::split(FoldPosture::partiallyOpen,
                                std::vector<RectValue>{{0, 3000, 1000, 20}, {0, 990, 1000, 20}},
                                false, true, bounds)
                  .video,
              (RectValue{0, 0, 1000, 990}));
}

TEST(FoldLayout, PixelSizeRoundsHalfAwayAndRefusesWhatDoesNotFit) {
    // 100.25 × 2 is 200.5 and must give 201; rounding to even would give 200.
    EXPECT_EQ(FoldLayout::pixelSize({0, 0, 100.25, 50.5}, 2.0), (FoldLayout::PixelSize{201, 101}));
    // The product of 1e300 and 1e10 exceeds a double and becomes infinite, so no size is returned.
    EXPECT_EQ(FoldLayout::pixelSize({0, 0, 1e300, 1}, 1e10), std::nullopt);
    EXPECT_EQ(FoldLayout::pixelSize({0, 0, 1, 1}, std::nan("")), std::nullopt);
    // The overlap runs from 100 to 150 both ways and is moved to the origin of the second
    // rectangle. The last two arguments are the least width and height: 50 passes 10 but not the
    // 60 below.
    EXPECT_EQ(FoldLayout::localRect({50, 50, 100, 100}, {100, 100, 500, 500}, 10, 10),
              (RectValue{0, 0, 50, 50}));
    EXPECT_EQ(FoldLayout::localRect({50, 50, 100, 100}, {100, 100, 500, 500}, 60, 10),
              std::nullopt);
    EXPECT_EQ(FoldLayout::localRect({0, 0, 10, 10}, {100, 100, 500, 500}, 0, 0), std::nullopt);
}

TEST(DisplayGeometryMessage, SanitizedDropsWhatIsNotFinite) {
    DisplayGeometryMessage g;
    g.scale = std::nan("");
    g.hingeAngleDeg = std::numeric_limits<double>::infinity();
    g.divisions = std::vector<RectValue>{{0, 0, std::numeric_limits<double>::infinity(), 1}};
    const auto clean = g.sanitized();
    EXPECT_EQ(clean.scale, 1.0);
    EXPECT_FALSE(clean.hingeAngleDeg);
    // A list that loses its last entry becomes absent, not empty.
    EXPECT_FALSE(clean.divisions);
    // sanitized() returned a copy, so g still holds the infinite entry; now just that one is
    // dropped.
    g.divisions->push_back({1, 2, 3, 4});
    EXPECT_EQ(g.sanitized().divisions, std::vector<RectValue>({{1, 2, 3, 4}}));
}

TEST(SessionSettingsMessage, SameModeTextSizePrefersStandard) {
    SessionSettingsMessage s;
    // Each call replaces the whole map, so no mode is left over from the call before.
    auto withModes = [&](std::map<std::string, std::string> modes) {
        s.textSizeModes = std::move(modes);
        return s;
    };
    using T = TextSizePreference;
    EXPECT_EQ(withModes({{"large", "1x1"}, {"standard", "1x1"}, {"spacious", "2x2"}})
                  .sameModeTextSize(T::large),
              T::standard);
    EXPECT_EQ(withModes({{"large", "1x1"}, {"spacious", "1x1"}}).sameModeTextSize(T::large),
              T::spacious);
    EXPECT_EQ(withModes({{"native", "1x1"}, {"spacious", "1x1"}}).sameModeTextSize(T::native),
              T::spacious);
    // A size without a mode of its own has nothing to be compared with.
    EXPECT_EQ(withModes({{"large", "1x1"}}).sameModeTextSize(T::native), std::nullopt);
    EXPECT_EQ(SessionSettingsMessage{}.sameModeTextSize(T::large), std::nullopt);
}

}  // namespace
}  // namespace duvela
