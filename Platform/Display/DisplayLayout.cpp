/*
 * Converts a display's position between the pixel layout and a layout in points whose origin is
 * the main display's corner. The axes are independent, and each falls into one of three cases:
 * past the main display's far edge, wholly before its near edge, or overlapping it. pixelStart
 * undoes pointsStart case by case.
 */
#include "Platform/Display/DisplayLayout.h"

namespace duvela::platform::DisplayLayout {
namespace {

// One axis: `start` and `length` in pixels, the main display's start and length in pixels.
double pointsStart(std::int64_t start, std::int64_t pixelLength, std::int64_t pointsLength,
                   std::int64_t mainStart, std::int64_t mainLength) {
    if (start >= mainStart + mainLength) return static_cast<double>(start - mainStart);
    // A display before the main one is placed by its far edge, or a gap or overlap would appear
    // once its length changes. With 3840 pixels at 0, 1920 points and the main display at 3840,
    // the result is 0 + 3840 - 3840 - 1920 = -1920, still touching.
    if (start + pixelLength <= mainStart)
        return static_cast<double>(start + pixelLength - mainStart - pointsLength);
    return static_cast<double>(start - mainStart);
}

std::int64_t pixelStart(std::int64_t start, std::int64_t pointsLength, std::int64_t pixelLength,
                        std::int64_t mainStart, std::int64_t mainLength) {
    // The main display has scale 1, so its length is the same in points and pixels.
    if (start >= mainLength) return mainStart + start;
    // The same display comes back as 3840 - 1920 + 1920 - 3840 = 0.
    if (start + pointsLength <= 0) return mainStart + start + pointsLength - pixelLength;
    return mainStart + start;
}

}  // namespace

PointRect pointsFromPixels(const PixelRect& pixels, std::int64_t pointsWidth,
                           std::int64_t pointsHeight, const PixelRect& mainPixels) {
    return PointRect{
        pointsStart(pixels.x, pixels.width, pointsWidth, mainPixels.x, mainPixels.width),
        pointsStart(pixels.y, pixels.height, pointsHeight, mainPixels.y, mainPixels.height),
        static_cast<double>(pointsWidth), static_cast<double>(pointsHeight)};
}

std::pair<std::int64_t, std::int64_t> pixelOriginFromPoints(
    std::int64_t x, std::int64_t y, std::int64_t pointsWidth, std::int64_t pointsHeight,
    std::int64_t pixelWidth, std::int64_t pixelHeight, const PixelRect& mainPixels) {
    return {pixelStart(x, pointsWidth, pixelWidth, mainPixels.x, mainPixels.width),
            pixelStart(y, pointsHeight, pixelHeight, mainPixels.y, mainPixels.height)};
}

}  // namespace duvela::platform::DisplayLayout
