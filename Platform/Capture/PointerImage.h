#pragma once
// The pointer as captured frames show it: the cursor image the X server displays (premultiplied
// ARGB with its hot spot), where it lies in a frame, and drawing it over grabbed BGRX pixels.
// Plain values without X11, so that drawing and clipping are tested and measured without a server;
// LinuxPointerTracker reads them from the server on a stream's event thread.

#include "DuvelaBase/Geometry.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace duvela::platform {

struct PointerImage {
    int width = 0;
    int height = 0;
    int hotX = 0;
    int hotY = 0;
    // The server's cursor serial: one serial, one picture.
    std::uint64_t serial = 0;
    // width × height pixels row by row, each 0xAARRGGBB with the colours premultiplied by alpha.
    // An image with fewer pixels than its size claims is never drawn.
    std::vector<std::uint32_t> argb;

    bool isDrawable() const;
};

// The pointer placed in a frame: its image and where its hot spot lies, in the frame's pixels.
struct PointerPlacement {
    std::shared_ptr<const PointerImage> image;
    std::int64_t x = 0;
    std::int64_t y = 0;

    // The rectangle the image covers, unclipped (empty without a drawable image).
    PixelRect bounds() const;
};

// The part of `r` inside a frame of width × height pixels; absent when nothing is.
std::optional<PixelRect> clipToFrame(const PixelRect& r, std::int64_t width, std::int64_t height);

// Draws the placed pointer over a BGRX image of width × height pixels (source over, with the
// image's alpha); what falls outside the frame is left out. The fourth byte of every pixel is left
// as it was. Returns the rectangle it drew into, absent when no pixel of the pointer is inside.
std::optional<PixelRect> drawPointer(std::uint8_t* pixels, std::size_t bytesPerRow, int width,
                                     int height, const PointerPlacement& pointer);

// The pixels of a width × height frame whose look changes when the pointer goes from `before` to
// `after` (either absent: not shown): nothing when it did not move or change its image, else the
// clipped rectangles it left and now covers.
std::vector<PixelRect> pointerChange(const std::optional<PointerPlacement>& before,
                                     const std::optional<PointerPlacement>& after,
                                     std::int64_t width, std::int64_t height);

}  // namespace duvela::platform
