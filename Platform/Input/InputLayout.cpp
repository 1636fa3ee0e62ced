/*
 * Converts between global points and root pixels using the displays' rectangles. Both directions
 * find the display holding the position, fall back to the first one, and scale the offset from
 * that display's origin. Displays with an empty rectangle are passed over, which keeps the
 * divisions valid.
 */
#include "Platform/Input/InputLayout.h"

#include <algorithm>
#include <cmath>

namespace duvela::platform {

namespace {

// Right and bottom edges are exclusive, so of two adjoining displays only one holds a point on the
// shared edge: with widths of 1920 from 0, x = 1920 belongs to the second.
bool containsPoint(const PointRect& r, DisplayPoint p) {
    return p.x >= r.minX() && p.x < r.maxX() && p.y >= r.minY() && p.y < r.maxY();
}

bool containsPixel(const PixelRect& r, std::int64_t x, std::int64_t y) {
    return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
}

bool usable(const InputLayout::Display& d) {
    return d.points.width > 0 && d.points.height > 0 && d.pixels.width > 0 && d.pixels.height > 0;
}

}  // namespace

const InputLayout::Display* InputLayout::displayAt(DisplayPoint point) const {
    for (const auto& d : displays)
        if (usable(d) && containsPoint(d.points, point)) return &d;
    return nullptr;
}

// Matches by id alone, so unlike displayAt it can return a display with empty rectangles.
const InputLayout::Display* InputLayout::display(DisplayID id) const {
    for (const auto& d : displays)
        if (d.id == id) return &d;
    return nullptr;
}

std::optional<std::pair<std::int64_t, std::int64_t>> InputLayout::toPixels(
    DisplayPoint point) const {
    // Converting NaN or infinity to an integer below would be undefined.
    if (!std::isfinite(point.x) || !std::isfinite(point.y)) return std::nullopt;
    const Display* d = displayAt(point);
    if (!d && !displays.empty() && usable(displays.front())) d = &displays.front();
    if (!d) return std::nullopt;
    const double sx = static_cast<double>(d->pixels.width) / d->points.width;
    const double sy = static_cast<double>(d->pixels.height) / d->points.height;
    // Floor, not truncation, keeps rounding in one direction at negative coordinates too: -0.5
    // becomes -1. With 2880 pixels over 1440 points, x = 100.3 becomes 200.
    auto px = static_cast<std::int64_t>(
        std::floor(static_cast<double>(d->pixels.x) + (point.x - d->points.x) * sx));
    auto py = static_cast<std::int64_t>(
        std::floor(static_cast<double>(d->pixels.y) + (point.y - d->points.y) * sy));
    if (containsPoint(d->points, point)) {
        // Rounding never leaves the display the point is on.
        px = std::clamp(px, d->pixels.x, d->pixels.x + d->pixels.width - 1);
        py = std::clamp(py, d->pixels.y, d->pixels.y + d->pixels.height - 1);
    }
    return std::pair(px, py);
}

std::optional<DisplayPoint> InputLayout::toPoints(std::int64_t x, std::int64_t y) const {
    const Display* d = nullptr;
    for (const auto& candidate : displays)
        if (usable(candidate) && containsPixel(candidate.pixels, x, y)) {
            d = &candidate;
            break;
        }
    if (!d && !displays.empty() && usable(displays.front())) d = &displays.front();
    if (!d) return std::nullopt;
    const double sx = d->points.width / static_cast<double>(d->pixels.width);
    const double sy = d->points.height / static_cast<double>(d->pixels.height);
    // Not rounded: the result is the point at the pixel's top left corner.
    return DisplayPoint{d->points.x + static_cast<double>(x - d->pixels.x) * sx,
                        d->points.y + static_cast<double>(y - d->pixels.y) * sy};
}

}  // namespace duvela::platform
