#pragma once
// Writes a pixel buffer as an 8-bit RGBA PNG file (sRGB). Backed by libpng (LinuxPngWriter.cpp).

#include "Platform/Capture/PixelBuffer.h"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace duvela::platform {

struct PngError {
    std::string text;
    std::string description() const { return text; }
};

std::expected<void, PngError> writePNG(const std::string& path, const PixelBuffer& buffer);

// Reads an 8-bit RGBA or RGB PNG back (used to check snapshots); width, height and RGBA pixels.
struct DecodedPNG {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};
std::expected<DecodedPNG, PngError> readPNG(const std::string& path);

}  // namespace duvela::platform
