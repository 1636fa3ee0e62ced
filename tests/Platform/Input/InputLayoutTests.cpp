#include "Platform/Input/InputLayout.h"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace duvela::platform {
namespace {

// The main display at scale 1, a HiDPI display (2 pixels per point) to its right.
const InputLayout kLayout{{
    {1, {0, 0, 1440, 900}, {0, 0, 1440, 900}, DisplaySize{1440, 900}},
    {7, {1440, 0, 960, 540}, {1440, 0, 1920, 1080}, DisplaySize{1920, 1080}},
}};

TEST(InputLayoutTest, PointsAndRootPixelsCorrespondDisplayByDisplay) {
    using Pixel = std::pair<std::int64_t, std::int64_t>;
    struct Case {
        DisplayPoint point;
        std::optional<Pixel> pixel;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {{10.5, 20.9}, Pixel{10, 20}},
        {{1440, 0}, Pixel{1440, 0}},
        {{1440.25, 10.5}, Pixel{1440, 21}},
        {{2399.9, 539.9}, Pixel{3359, 1079}},  // never past the display's last pixel
        {{-30, 10}, Pixel{-30, 10}},           // on no display: the main display's scale
        {{nan, 10}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(kLayout.toPixels(c.point), c.pixel) << c.point.x;

    EXPECT_EQ(kLayout.toPoints(1500, 100), (DisplayPoint{1470, 50}));
    EXPECT_EQ(kLayout.toPoints(300, 200), (DisplayPoint{300, 200}));
    EXPECT_EQ(kLayout.displayAt({2000, 100})->id, 7u);
    EXPECT_EQ(kLayout.displayAt({2000, 600}), nullptr);
    EXPECT_FALSE(InputLayout{}.toPixels({1, 1}));
}

}  // namespace
}  // namespace duvela::platform
