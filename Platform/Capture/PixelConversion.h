#pragma once
// Conversion of BGRA images from the X server into the pixel format the capture configuration
// asks for (bi-planar 4:2:0 for the encoder, or BGRA unchanged), and RGBA copies for snapshots.
// Backed by libyuv (LinuxPixelConversion.cpp).

#include "Platform/Capture/PixelBuffer.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace duvela::platform {

// Fills `destination` (its format and size decide the conversion) from a BGRA image of the same
// size, and sets the colour attachments that describe the result.
void convertFromBGRA(const std::uint8_t* source, std::size_t sourceBytesPerRow,
                     PixelBuffer& destination);

// The colour description of frames converted to `format`.
ColorAttachments colorAttachmentsFor(std::uint32_t format);

// Tightly packed RGBA, alpha opaque.
std::vector<std::uint8_t> rgbaPixels(const PixelBuffer& buffer);

}  // namespace duvela::platform
