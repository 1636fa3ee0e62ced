/*
 * Asks libqrencode for a matrix of modules and paints each dark one as a square block of zero
 * bytes on a light image. The scale has to be settled first, because the side, the buffer size and
 * each pixel offset are computed from it.
 */
#include "Duvela/Pairing/PairingQRCode.h"

#include <qrencode.h>

#include <cmath>
#include <memory>
#include <string>

namespace duvela {

namespace {

constexpr int border = 1;

}  // namespace

int PairingQRImage::scaleFor(double points, int modules) {
    if (modules <= 0) return 1;
    // Rounding down keeps the side within twice the points: 200 points over 31 modules gives
    // floor(12.9) = 12, a side of 372.
    return std::max(1, static_cast<int>(std::floor(2.0 * points / modules)));
}

std::optional<PairingQRImage> PairingQRImage::make(std::string_view text, double points) {
    const std::string data(text);
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString8bit(data.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
    if (!code || code->width <= 0) return std::nullopt;
    PairingQRImage image;
    image.points = points;
    image.modules = code->width + 2 * border;
    image.scale = scaleFor(points, image.modules);
    image.side = image.modules * image.scale;
    // Filling with light first leaves the border done, so the loops paint dark modules only.
    image.pixels.assign(static_cast<std::size_t>(image.side) * image.side, 255);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // Bit 0 of each byte is the module's colour; the other bits describe its role.
            if ((code->data[y * code->width + x] & 1) == 0) continue;
            for (int dy = 0; dy < image.scale; ++dy) {
                const int row = (y + border) * image.scale + dy;
                auto* start = image.pixels.data() + static_cast<std::size_t>(row) * image.side +
                              (x + border) * image.scale;
                std::fill(start, start + image.scale, std::uint8_t{0});
            }
        }
    }
    return image;
}

}  // namespace duvela
