// The pairing QR code as a plain grey image: the ticket URL encoded at correction level M in
// 8-bit mode, with a one-module light border, scaled by one whole factor so that the views draw
// it crisply at the asked size. No drawing library is involved; the views paint the pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace duvela {

struct PairingQRImage {
    // The side in points the view asked for.
    double points = 0;
    // Modules across, border included.
    int modules = 0;
    int scale = 1;
    // side × side grey pixels, row by row: 0 dark, 255 light.
    int side = 0;
    std::vector<std::uint8_t> pixels;

    // None when the text cannot be encoded.
    static std::optional<PairingQRImage> make(std::string_view text, double points);
    // The whole factor for a code `modules` wide drawn at `points`: twice the points (for a
    // dense screen) over the modules, at least 1.
    static int scaleFor(double points, int modules);
    bool isDark(int x, int y) const { return pixels[static_cast<std::size_t>(y) * side + x] == 0; }
};

}  // namespace duvela
