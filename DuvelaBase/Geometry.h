// The one vocabulary of geometry below every module: a rectangle in points, a rectangle of pixels
// and a size in pixels. Points are the unit of the display service's global space (the main
// display's top left corner at the origin, y growing downwards) and of window bounds; pixels are
// those of the X root window, of a capture source and of a captured frame. The protocol's
// `RectValue` stays the wire form and `CGRectLike` the form a rectangle takes in the run log.
#pragma once

#include <cstdint>
#include <string>

namespace duvela {

struct PointRect {
    double x = 0, y = 0, width = 0, height = 0;

    double minX() const { return x; }
    double maxX() const { return x + width; }
    double minY() const { return y; }
    double maxY() const { return y + height; }
    double midY() const { return y + height / 2; }
    bool operator==(const PointRect&) const = default;
};

struct PixelRect {
    std::int64_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PixelRect&) const = default;
};

struct PixelSize {
    std::int64_t width = 0, height = 0;
    // "WxHpx", for messages.
    std::string description() const {
        return std::to_string(width) + "x" + std::to_string(height) + "px";
    }
    bool operator==(const PixelSize&) const = default;
};

}  // namespace duvela
