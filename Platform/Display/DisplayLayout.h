// How a display's rectangle in points (main display at the origin) and its rectangle in root
// pixels (X roots start at 0) correspond. Displays of scale 1 are a plain shift by the main
// display's pixel origin. A display of another scale keeps its facing edge: one right of (or
// below) the main display starts where its points say; one left of (or above) it ends where its
// points say, so a HiDPI display placed left of the main one touches it in both spaces.
#pragma once

#include <cstdint>
#include <utility>

#include "Platform/Display/DisplaySystem.h"

namespace duvela::platform::DisplayLayout {

PointRect pointsFromPixels(const PixelRect& pixels, std::int64_t pointsWidth,
                           std::int64_t pointsHeight, const PixelRect& mainPixels);

// The pixel origin of a display of the given sizes whose points origin is (x, y).
std::pair<std::int64_t, std::int64_t> pixelOriginFromPoints(
    std::int64_t x, std::int64_t y, std::int64_t pointsWidth, std::int64_t pointsHeight,
    std::int64_t pixelWidth, std::int64_t pixelHeight, const PixelRect& mainPixels);

}  // namespace duvela::platform::DisplayLayout
