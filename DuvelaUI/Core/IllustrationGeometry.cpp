/*
 * Works out the rectangles and radii of the drawn pieces from their widths, then sets Mac, seam
 * and phone side by side. Lengths are mostly shares of the width, with pixel floors for thin
 * insets. The row builders use only the outer sizes of the single pieces, so the inner rectangles
 * still need the placed item's origin added.
 */
#include "DuvelaUI/Core/IllustrationGeometry.h"

#include <algorithm>

namespace duvela {

MiniDesktopGeometry MiniDesktopGeometry::of(double width, double height) {
    return {{0.12 * width, 0.2 * height, 0.6 * width, 0.5 * height}, std::max(0.03 * width, 2.0)};
}

// For w = 200 the base is 228 wide, the screen is {14, 0, 200, 128}, the inset 6, the display {20,
// 6, 188, 116} and the whole picture 228 × 137.
MacIllustrationGeometry MacIllustrationGeometry::of(double w) {
    MacIllustrationGeometry g;
    const double baseWidth = 1.14 * w;
    const double screenHeight = 0.64 * w;
    g.width = baseWidth;
    g.height = screenHeight + 9;
    // The stack centres the screen over the wider base.
    g.screen = {(baseWidth - w) / 2, 0, w, screenHeight};
    g.bezelTopRadius = 0.05 * w;
    const double inset = std::max(0.03 * w, 4.0);
    g.display = {g.screen.x + inset, inset, w - 2 * inset, screenHeight - 2 * inset};
    g.displayRadius = 0.02 * w;
    g.base = {0, screenHeight, baseWidth, 9};
    g.baseBottomRadius = 0.06 * w;
    return g;
}

PhoneIllustrationGeometry PhoneIllustrationGeometry::of(double w) {
    PhoneIllustrationGeometry g;
    g.width = w;
    g.height = 2.06 * w;
    g.bodyRadius = 0.2 * w;
    g.screenInset = std::max(0.05 * w, 3.0);
    g.screen = {g.screenInset, g.screenInset, w - 2 * g.screenInset, g.height - 2 * g.screenInset};
    // Taking the inset off the body's radius keeps the two corners concentric, so the rim is
    // equally thick round the bend: 20 - 5 = 15 at w = 100.
    g.screenRadius = g.bodyRadius - g.screenInset;
    return g;
}

namespace {

// Items of a row aligned at their bottom edges, left to right with a fixed gap.
PairRowGeometry bottomAlignedRow(double gap, PointRect first, PointRect second, PointRect third,
                                 double secondBottomInset) {
    PairRowGeometry row;
    row.height = std::max({first.height, second.height + secondBottomInset, third.height});
    double x = 0;
    // Each call moves `x` on, so the calls below must run from left to right.
    auto place = [&](PointRect item, double bottomInset) {
        PointRect placed{x, row.height - bottomInset - item.height, item.width, item.height};
        x += item.width + gap;
        return placed;
    };
    row.mac = place(first, 0);
    row.seam = place(second, secondBottomInset);
    row.phone = place(third, 0);
    // The last item added a gap too, which comes off here.
    row.width = x - gap;
    return row;
}

}  // namespace

PairRowGeometry PairRowGeometry::illustration(double macWidth, double phoneWidth) {
    const auto mac = MacIllustrationGeometry::of(macWidth);
    const auto phone = PhoneIllustrationGeometry::of(phoneWidth);
    return bottomAlignedRow(14, {0, 0, mac.width, mac.height}, {0, 0, 2, 2.06 * phoneWidth - 16},
                            {0, 0, phone.width, phone.height}, 8);
}

PairRowGeometry PairRowGeometry::hero(double macWidth, double phoneWidth, bool phoneOnLeft) {
    const auto mac = MacIllustrationGeometry::of(macWidth);
    const auto phone = PhoneIllustrationGeometry::of(phoneWidth);
    const PointRect macSize{0, 0, mac.width, mac.height};
    const PointRect phoneSize{0, 0, phone.width, phone.height};
    const PointRect seam{0, 0, 2, heroSeamHeight(phoneWidth)};
    if (!phoneOnLeft) return bottomAlignedRow(12, macSize, seam, phoneSize, 6);
    PairRowGeometry row = bottomAlignedRow(12, phoneSize, seam, macSize, 6);
    // The row fills its fields by position, so the phone's rectangle landed in `mac`; the swap
    // matches names and pieces again.
    std::swap(row.mac, row.phone);
    return row;
}

}  // namespace duvela
