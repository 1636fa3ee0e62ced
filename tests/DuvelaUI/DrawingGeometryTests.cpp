/*
 * Checks the numbers behind the drawings without painting anything: each geometry call takes a few
 * sizes or states and returns plain rectangles, radii or drawing steps. The expected values fix
 * the proportions, the lower limits that take over at small sizes, and the way single pieces are
 * lined up in a row. Row tests build on the piece tests, so a changed proportion in a piece shows
 * up in both. The icon test also fixes the order of its steps, which decides what ends up visible.
 */
#include <gtest/gtest.h>

#include "DuvelaUI/Core/IllustrationGeometry.h"
#include "DuvelaUI/Core/MenuBarIconGeometry.h"

namespace duvela {
namespace {

// Compares each side within 1e-9, since scaled values such as 1.14 * 200 needn't be exact in
// floating point.
void expectRect(const PointRect& actual, const PointRect& expected) {
    EXPECT_NEAR(actual.x, expected.x, 1e-9);
    EXPECT_NEAR(actual.y, expected.y, 1e-9);
    EXPECT_NEAR(actual.width, expected.width, 1e-9);
    EXPECT_NEAR(actual.height, expected.height, 1e-9);
}

// At 200 the inset is 6, or 3 percent. At 100 that would give 3, but the minimum of 4 applies,
// while the bezel radius still halves from 10 to 5.
TEST(IllustrationGeometry, MacScalesFromItsWidthWithMinimumInset) {
    const auto w200 = MacIllustrationGeometry::of(200);
    expectRect(w200.screen, {14, 0, 200, 128});
    EXPECT_DOUBLE_EQ(w200.bezelTopRadius, 10);
    expectRect(w200.display, {20, 6, 188, 116});
    EXPECT_DOUBLE_EQ(w200.displayRadius, 4);
    expectRect(w200.base, {0, 128, 228, 9});
    EXPECT_DOUBLE_EQ(w200.baseBottomRadius, 12);
    EXPECT_NEAR(w200.width, 228, 1e-9);
    EXPECT_DOUBLE_EQ(w200.height, 137);
    const auto w100 = MacIllustrationGeometry::of(100);
    EXPECT_DOUBLE_EQ(w100.display.y, 4);
    EXPECT_DOUBLE_EQ(w100.bezelTopRadius, 5);
}

// Height is 2.06 times the width and the inset 5 percent, but at least 3: width 40 would give 2.
// The screen radius is the body radius less the inset, 8 - 3 = 5.
TEST(IllustrationGeometry, PhoneScalesFromItsWidthWithMinimumInset) {
    const auto w64 = PhoneIllustrationGeometry::of(64);
    EXPECT_DOUBLE_EQ(w64.height, 131.84);
    EXPECT_DOUBLE_EQ(w64.bodyRadius, 12.8);
    EXPECT_DOUBLE_EQ(w64.screenInset, 3.2);
    EXPECT_NEAR(w64.screenRadius, 9.6, 1e-12);
    const auto w40 = PhoneIllustrationGeometry::of(40);
    EXPECT_DOUBLE_EQ(w40.screenInset, 3);
    EXPECT_DOUBLE_EQ(w40.bodyRadius, 8);
    EXPECT_DOUBLE_EQ(w40.screenRadius, 5);
    expectRect(w40.screen, {3, 3, 34, 76.4});
}

TEST(IllustrationGeometry, MiniDesktopWindow) {
    const auto big = MiniDesktopGeometry::of(100, 60);
    EXPECT_EQ(big.window, (PointRect{12, 12, 60, 30}));
    EXPECT_DOUBLE_EQ(big.windowRadius, 3);
    EXPECT_DOUBLE_EQ(MiniDesktopGeometry::of(40, 30).windowRadius, 2);
}

TEST(IllustrationGeometry, RowsAlignAtTheBottomWithTheSeamRaised) {
    const auto pair = PairRowGeometry::illustration(200, 64);
    // The seam is 16 shorter than the phone, 131.84 - 16, and ends 8 above the common bottom edge.
    EXPECT_NEAR(pair.seam.height, 115.84, 1e-9);
    EXPECT_NEAR(pair.height, 137, 1e-9);  // the Mac is the taller item
    EXPECT_NEAR(pair.seam.y + pair.seam.height, pair.height - 8, 1e-9);
    EXPECT_DOUBLE_EQ(pair.mac.y + pair.mac.height, pair.height);
    EXPECT_DOUBLE_EQ(pair.phone.y + pair.phone.height, pair.height);
    EXPECT_NEAR(pair.seam.x, 228 + 14, 1e-9);
    EXPECT_NEAR(pair.phone.x, 228 + 14 + 2 + 14, 1e-9);
    EXPECT_NEAR(pair.width, 228 + 14 + 2 + 14 + 64, 1e-9);

    // The hero seam is 12 shorter than its phone: 44 * 2.06 - 12 = 78.64.
    EXPECT_NEAR(PairRowGeometry::heroSeamHeight(44), 78.64, 1e-9);
    EXPECT_NEAR(PairRowGeometry::heroSeamHeight(18), 25.08, 1e-9);
    const auto hero = PairRowGeometry::hero(150, 44, false);
    EXPECT_NEAR(hero.seam.y + hero.seam.height, hero.height - 6, 1e-9);
    EXPECT_NEAR(hero.seam.x, 171 + 12, 1e-9);
    const auto mirrored = PairRowGeometry::hero(150, 44, true);
    EXPECT_NEAR(mirrored.phone.x, 0, 1e-9);
    EXPECT_NEAR(mirrored.seam.x, 44 + 12, 1e-9);
    EXPECT_NEAR(mirrored.mac.x, 44 + 12 + 2 + 12, 1e-9);
    EXPECT_NEAR(mirrored.width, hero.width, 1e-9);
}

TEST(IllustrationGeometry, Wordmark) {
    const auto mark = WordmarkGeometry::of(22);
    EXPECT_DOUBLE_EQ(mark.barHeight, 24.2);
    EXPECT_DOUBLE_EQ(mark.tracking, -0.88);
}

TEST(MenuBarIconGeometry, StepsFollowLevelAndAttention) {
    using K = MenuBarIconStep::Kind;
    const auto idle = MenuBarIconGeometry::steps(0, false);
    ASSERT_EQ(idle.size(), 3u);
    for (const auto& step : idle) EXPECT_DOUBLE_EQ(step.alpha, 0.45);
    EXPECT_EQ(idle[0], (MenuBarIconStep{K::strokeRoundedRect, {1.5, 3.5, 13, 9.5}, 2, 1.4, 0.45}));
    EXPECT_EQ(idle[1], (MenuBarIconStep{K::fillRoundedRect, {0.5, 1.0, 15, 1.4}, 0.7, 0, 0.45}));
    EXPECT_EQ(idle[2].kind, K::strokeRoundedRect);
    EXPECT_EQ(MenuBarIconGeometry::steps(1, false)[2].kind, K::strokeRoundedRect);
    EXPECT_DOUBLE_EQ(MenuBarIconGeometry::steps(1, false)[2].alpha, 1);
    EXPECT_EQ(MenuBarIconGeometry::steps(2, false)[2].kind, K::fillRoundedRect);

    // Attention adds two steps after the usual three. Both ovals are centred on (19.5, 13): the
    // first clears a hole 7.4 wide, the second puts a 4.6 dot in it. Swapped, the hole would erase
    // the dot.
    const auto badge = MenuBarIconGeometry::steps(0, true);
    ASSERT_EQ(badge.size(), 5u);
    EXPECT_EQ(badge[3], (MenuBarIconStep{K::clearOval, {15.8, 9.3, 7.4, 7.4}, 0, 0, 1}));
    EXPECT_EQ(badge[4], (MenuBarIconStep{K::fillOval, {17.2, 10.7, 4.6, 4.6}, 0, 0, 1}));
}

}  // namespace
}  // namespace duvela
