// Where each display lies in global points and in root pixels, so that input given in points
// lands on the right root pixel and the pointer read in root pixels reads back in points. The
// display layer's owner keeps it current (after every arrangement or mode change); the first
// display is the main one. A plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/Input/InputService.h"

namespace duvela::platform {

struct InputLayout {
    struct Display {
        DisplayID id = 0;
        PointRect points;
        PixelRect pixels;
        std::optional<DisplaySize> modePixelSize;
        bool operator==(const Display&) const = default;
    };

    std::vector<Display> displays;

    // The display that holds the point (in points), or none.
    const Display* displayAt(DisplayPoint point) const;
    const Display* display(DisplayID id) const;
    // Root pixel of a point; a point on no display maps through the main display's scale.
    std::optional<std::pair<std::int64_t, std::int64_t>> toPixels(DisplayPoint point) const;
    // Point of a root pixel; likewise.
    std::optional<DisplayPoint> toPoints(std::int64_t x, std::int64_t y) const;

    bool operator==(const InputLayout&) const = default;
};

}  // namespace duvela::platform
