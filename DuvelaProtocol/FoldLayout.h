// How a fold-aware phone splits its screen into the area that shows the video and a free area,
// from its posture and fold divisions. Pure functions over rectangles.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "DuvelaBase/Geometry.h"
#include "DuvelaProtocol/DisplayGeometryMessage.h"
#include "DuvelaProtocol/RectValue.h"

namespace duvela::FoldLayout {

inline constexpr double minVideoFraction = 0.25;

struct Split {
    RectValue video;
    std::optional<RectValue> free;
    FoldLayoutKind kind = FoldLayoutKind::full;
    bool operator==(const Split&) const = default;
};

struct VideoArea {
    RectValue video;
    FoldLayoutKind kind = FoldLayoutKind::full;
    bool operator==(const VideoArea&) const = default;
};

VideoArea videoArea(std::optional<FoldPosture> posture, std::span<const RectValue> divisions,
                    bool rightToLeft, const RectValue& bounds);

Split split(std::optional<FoldPosture> posture, std::span<const RectValue> divisions,
            bool rightToLeft, bool enabled, const RectValue& bounds);

// The part of `rect` inside `bounds`, in coordinates whose origin is the bounds' origin; nothing
// when they do not meet or the part is narrower than `minWidth` or lower than `minHeight`.
std::optional<RectValue> localRect(const RectValue& rect, const RectValue& bounds, double minWidth,
                                   double minHeight);

using duvela::PixelSize;

// Width and height times the scale, rounded half away from zero; nothing when a product is not
// finite or does not fit in 64 bits (never a wrapped value).
std::optional<PixelSize> pixelSize(const RectValue& rect, double scale);

}  // namespace duvela::FoldLayout
