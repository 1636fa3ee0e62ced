/*
 * Places a cursor image on a frame, draws it and works out which parts of the frame a pointer
 * change touches. A placement holds the hot spot; bounds turns it into the image's rectangle, and
 * clipToFrame cuts that to the frame. drawPointer and pointerChange both go through these two, so
 * the rectangles reported agree with the pixels drawn.
 */
#include "Platform/Capture/PointerImage.h"

#include <algorithm>

namespace duvela::platform {

bool PointerImage::isDrawable() const {
    return width > 0 && height > 0 &&
           argb.size() >= static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

PixelRect PointerPlacement::bounds() const {
    // An empty rectangle never survives clipToFrame, so a missing or incomplete image counts as
    // not visible.
    if (!image || !image->isDrawable()) return {x, y, 0, 0};
    return {x - image->hotX, y - image->hotY, image->width, image->height};
}

std::optional<PixelRect> clipToFrame(const PixelRect& r, std::int64_t width, std::int64_t height) {
    // Works on edges: x -4 with width 24 gives 0 to 20, so 20 columns remain. A rectangle that
    // only touches the frame's edge gives nothing.
    const std::int64_t x0 = std::max<std::int64_t>(r.x, 0);
    const std::int64_t y0 = std::max<std::int64_t>(r.y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(r.x + r.width, width);
    const std::int64_t y1 = std::min<std::int64_t>(r.y + r.height, height);
    if (x1 <= x0 || y1 <= y0) return std::nullopt;
    return PixelRect{x0, y0, x1 - x0, y1 - y0};
}

namespace {

// x / 255, rounded, for x up to 255 × 255.
inline std::uint32_t div255(std::uint32_t x) {
    // Adding 128 rounds to the nearest: 25400 becomes 25528, and (25528 + 99) >> 8 is 100, as
    // 25400 / 255 is about 99.6.
    x += 128;
    return (x + (x >> 8)) >> 8;
}

// One colour byte, source over: the premultiplied source plus what the alpha leaves of the
// destination. A source byte above its alpha (not premultiplied after all) saturates instead of
// wrapping.
inline std::uint8_t over(std::uint32_t source, std::uint32_t destination, std::uint32_t inverse) {
    return static_cast<std::uint8_t>(
        std::min<std::uint32_t>(source + div255(destination * inverse), 255));
}

}  // namespace

std::optional<PixelRect> drawPointer(std::uint8_t* pixels, std::size_t bytesPerRow, int width,
                                     int height, const PointerPlacement& pointer) {
    if (!pixels || !pointer.image || !pointer.image->isDrawable()) return std::nullopt;
    const PointerImage& image = *pointer.image;
    const PixelRect bounds = pointer.bounds();
    const auto clipped = clipToFrame(bounds, width, height);
    if (!clipped) return std::nullopt;
    const auto columns = static_cast<std::size_t>(clipped->width);
    // Image columns cut off at the left, skipped in each row: a rectangle starting at x -4 begins
    // at image column 4.
    const auto imageX = static_cast<std::size_t>(clipped->x - bounds.x);
    for (std::int64_t row = clipped->y; row < clipped->y + clipped->height; ++row) {
        const std::uint32_t* source =
            image.argb.data() +
            static_cast<std::size_t>(row - bounds.y) * static_cast<std::size_t>(image.width) +
            imageX;
        std::uint8_t* destination = pixels + static_cast<std::size_t>(row) * bytesPerRow +
                                    static_cast<std::size_t>(clipped->x) * 4;
        for (std::size_t i = 0; i < columns; ++i, destination += 4) {
            const std::uint32_t p = source[i];
            const std::uint32_t alpha = p >> 24;
            // Skipped whatever the colour bytes hold, since the blend would add them to the frame.
            if (alpha == 0) continue;
            const std::uint32_t b = p & 0xFF;
            const std::uint32_t g = (p >> 8) & 0xFF;
            const std::uint32_t r = (p >> 16) & 0xFF;
            if (alpha == 255) {
                destination[0] = static_cast<std::uint8_t>(b);
                destination[1] = static_cast<std::uint8_t>(g);
                destination[2] = static_cast<std::uint8_t>(r);
                continue;
            }
            // With alpha 128 the inverse is 127, and a source byte of 100 over 200 gives 100 + 100
            // = 200. The fourth destination byte is left as it was.
            const std::uint32_t inverse = 255 - alpha;
            destination[0] = over(b, destination[0], inverse);
            destination[1] = over(g, destination[1], inverse);
            destination[2] = over(r, destination[2], inverse);
        }
    }
    return clipped;
}

std::vector<PixelRect> pointerChange(const std::optional<PointerPlacement>& before,
                                     const std::optional<PointerPlacement>& after,
                                     std::int64_t width, std::int64_t height) {
    const auto shown = [&](const std::optional<PointerPlacement>& p) -> std::optional<PixelRect> {
        if (!p) return std::nullopt;
        return clipToFrame(p->bounds(), width, height);
    };
    const auto was = shown(before);
    const auto is = shown(after);
    if (!was && !is) return {};
    // The same picture at the same place needs no redraw. Serials are compared too, because a
    // picture read again is a new object with the same serial.
    if (was && is && before->x == after->x && before->y == after->y &&
        (before->image == after->image ||
         (before->image && after->image && before->image->serial == after->image->serial)))
        return {};
    std::vector<PixelRect> rects;
    if (was) rects.push_back(*was);
    // A move reports the old place, to be restored, and the new one; the two may overlap. A new
    // picture in the same rectangle is reported once.
    if (is && !(was && *was == *is)) rects.push_back(*is);
    return rects;
}

}  // namespace duvela::platform
