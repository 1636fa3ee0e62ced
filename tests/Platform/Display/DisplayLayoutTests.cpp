/*
 * Checks the conversion of a display's place between points and pixels. Each table row gives a
 * point rectangle, its size in pixels and the main display's pixel rectangle; the test computes
 * the pixel origin, then feeds that computed origin back and expects the row's points again.
 */
#include <gtest/gtest.h>

#include "Platform/Display/DisplayLayout.h"

namespace duvela::platform {
namespace {

struct LayoutCase {
    const char* name;
    std::int64_t x, y;  // points
    std::int64_t w, h;  // points
    std::int64_t pw, ph;
    PixelRect main;
    std::pair<std::int64_t, std::int64_t> pixelOrigin;
};

class DisplayLayoutTable : public ::testing::TestWithParam<LayoutCase> {};

// Points to pixels and back give the same rectangle, and the facing edges touch in pixels too.
TEST_P(DisplayLayoutTable, MapsBothWays) {
    const auto& c = GetParam();
    auto origin = DisplayLayout::pixelOriginFromPoints(c.x, c.y, c.w, c.h, c.pw, c.ph, c.main);
    EXPECT_EQ(origin, c.pixelOrigin);
    auto back = DisplayLayout::pointsFromPixels({origin.first, origin.second, c.pw, c.ph}, c.w, c.h,
                                                c.main);
    EXPECT_EQ(back, (PointRect{static_cast<double>(c.x), static_cast<double>(c.y),
                               static_cast<double>(c.w), static_cast<double>(c.h)}));
}

const PixelRect kMainAtOrigin{0, 0, 1440, 900};
const PixelRect kMainShifted{2136, 0, 1440, 900};

// The edge that faces the main display is what has to line up. Left of it, the right edge in
// points is -1068 + 1068 = 0, so in pixels it lies at the main's x and the origin is 2136 - 2136 =
// 0. Above it the same holds for y: 1502 - 1502 = 0. The gap of 1500 - 1440 = 60 points stays 60
// pixels, although that display has two pixels to a point.
INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayLayoutTable,
    ::testing::Values(
        LayoutCase{"HiDPIRightOfMain", 1440, 75, 1068, 751, 2136, 1502, kMainAtOrigin, {1440, 75}},
        LayoutCase{
            "HiDPILeftOfMainTouchesIt", -1068, 75, 1068, 751, 2136, 1502, kMainShifted, {0, 75}},
        LayoutCase{"AboveTheMainKeepsTheBottomEdge",
                   0,
                   -751,
                   1068,
                   751,
                   2136,
                   1502,
                   PixelRect{0, 1502, 1440, 900},
                   {0, 0}},
        LayoutCase{"HostDisplayIsAPlainShift",
                   -1920,
                   -100,
                   1920,
                   1080,
                   1920,
                   1080,
                   kMainShifted,
                   {216, -100}},
        LayoutCase{
            "GapOnTheRightIsKeptInPoints", 1500, 0, 100, 100, 200, 200, kMainAtOrigin, {1500, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace duvela::platform
