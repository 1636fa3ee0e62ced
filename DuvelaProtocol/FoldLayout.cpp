/*
 * Places the video on one side of the fold and, on request, names the space on the other side.
 * `videoArea` picks the side and falls back to the whole bounds when the result would be too
 * small; `split` builds on that choice and adds the free rectangle. `localRect` and `pixelSize`
 * are independent helpers for converting such rectangles to local coordinates and to pixels.
 */
#include "DuvelaProtocol/FoldLayout.h"

#include <cmath>

namespace duvela::FoldLayout {

namespace {

// The first division that meets the bounds in a non-empty rectangle.
std::optional<RectValue> firstFold(std::span<const RectValue> divisions, const RectValue& bounds) {
    for (const RectValue& d : divisions) {
        auto i = RectValue::intersection(d, bounds);
        if (i && !i->isEmpty()) return i;
    }
    return std::nullopt;
}

}  // namespace

VideoArea videoArea(std::optional<FoldPosture> posture, std::span<const RectValue> divisions,
                    bool rightToLeft, const RectValue& bounds) {
    const VideoArea whole{bounds, FoldLayoutKind::full};
    if (posture != FoldPosture::partiallyOpen || bounds.isEmpty() || divisions.empty())
        return whole;
    const auto fold = firstFold(divisions, bounds);
    if (!fold) return whole;

    VideoArea candidate;
    // A fold at least as wide as high, a square included, separates top from bottom. In bounds
    // 1000 by 2000 with a fold from y 990 to 1010, the video gets the upper 990 rows.
    if (fold->height() <= fold->width()) {
        candidate = {
            RectValue::fromEdges(bounds.minX(), bounds.minY(), bounds.maxX(), fold->minY()),
            FoldLayoutKind::top};
    } else if (rightToLeft) {
        // Right-to-left puts the video right of the fold; the kind is still `leading`.
        candidate = {
            RectValue::fromEdges(fold->maxX(), bounds.minY(), bounds.maxX(), bounds.maxY()),
            FoldLayoutKind::leading};
    } else {
        candidate = {
            RectValue::fromEdges(bounds.minX(), bounds.minY(), fold->minX(), bounds.maxY()),
            FoldLayoutKind::leading};
    }
    const RectValue& v = candidate.video;
    const double area = v.w * v.h;
    // For those bounds the minimum is 500,000: 990 rows give 990,000 and pass, while a fold
    // starting at y 400 gives 400,000 and falls back to the whole.
    if (v.w > 0 && v.h > 0 && area >= minVideoFraction * bounds.width() * bounds.height())
        return candidate;
    return whole;
}

Split split(std::optional<FoldPosture> posture, std::span<const RectValue> divisions,
            bool rightToLeft, bool enabled, const RectValue& bounds) {
    if (!enabled) return {bounds, std::nullopt, FoldLayoutKind::full};
    const VideoArea area = videoArea(posture, divisions, rightToLeft, bounds);
    Split result{area.video, std::nullopt, area.kind};
    if (area.kind == FoldLayoutKind::full) return result;
    // The same arguments as in `videoArea` find the same fold, so both rectangles border one
    // division. The strip of the fold itself belongs to neither.
    const auto fold = firstFold(divisions, bounds);
    if (!fold) return result;
    RectValue free;
    if (area.kind == FoldLayoutKind::top) {
        free = RectValue::fromEdges(bounds.minX(), fold->maxY(), bounds.maxX(), bounds.maxY());
    } else if (rightToLeft) {
        free = RectValue::fromEdges(bounds.minX(), bounds.minY(), fold->minX(), bounds.maxY());
    } else {
        free = RectValue::fromEdges(fold->maxX(), bounds.minY(), bounds.maxX(), bounds.maxY());
    }
    // A fold touching the far edge leaves no room, so `free` stays absent although the kind is not
    // `full`.
    if (free.w > 0 && free.h > 0) result.free = free;
    return result;
}

std::optional<RectValue> localRect(const RectValue& rect, const RectValue& bounds, double minWidth,
                                   double minHeight) {
    const auto part = RectValue::intersection(rect, bounds);
    if (!part || part->isEmpty()) return std::nullopt;
    // The minimums apply to the clipped part, not to the rectangle passed in.
    if (part->width() < minWidth || part->height() < minHeight) return std::nullopt;
    return RectValue{part->minX() - bounds.minX(), part->minY() - bounds.minY(), part->width(),
                     part->height()};
}

std::optional<PixelSize> pixelSize(const RectValue& rect, double scale) {
    auto scaled = [scale](double length) -> std::optional<std::int64_t> {
        const double v = std::round(length * scale);
        // 2^63 is exactly representable; anything at or beyond it does not fit.
        if (!std::isfinite(v) || v >= 9223372036854775808.0 || v < -9223372036854775808.0)
            return std::nullopt;
        // The range test must come first, because converting an out-of-range double to an integer
        // is undefined. A length of 411.4 at scale 2.625 is 1079.925 and gives 1080.
        return static_cast<std::int64_t>(v);
    };
    const auto w = scaled(rect.w);
    const auto h = scaled(rect.h);
    if (!w || !h) return std::nullopt;
    return PixelSize{*w, *h};
}

}  // namespace duvela::FoldLayout
