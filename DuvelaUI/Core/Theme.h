// The palette of the application's dark, warm look: every pane, window and illustration takes
// its colours from `Duvela`. Colours are sRGB with components from 0 to 1; the values are
// constants, so any thread may read them.
#pragma once

#include <array>
#include <cstdint>

namespace duvela {

struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double opacity = 1;

    constexpr Color withOpacity(double value) const { return {red, green, blue, value}; }
    friend constexpr bool operator==(const Color&, const Color&) = default;
};

struct GradientStop {
    double location = 0;
    Color color;
};

// Runs between two points given in the unit square of the filled area (0,0 top-leading).
struct LinearGradient {
    std::array<GradientStop, 3> stops;
    double startX = 0, startY = 0, endX = 1, endY = 1;
};

// 0xRRGGBB; bits above the lowest 24 carry nothing.
constexpr Color hexColor(std::uint64_t hex, double opacity = 1) {
    return {static_cast<double>((hex >> 16) & 0xFF) / 255.0,
            static_cast<double>((hex >> 8) & 0xFF) / 255.0, static_cast<double>(hex & 0xFF) / 255.0,
            opacity};
}

struct Duvela {
    static constexpr Color color(std::uint64_t hex, double opacity = 1) {
        return hexColor(hex, opacity);
    }

    static constexpr Color background = hexColor(0x000000);
    static constexpr Color text = hexColor(0xF5F3EF);
    static constexpr Color secondaryText = hexColor(0xA39E96);
    static constexpr Color glow = hexColor(0xFFB45A);
    static constexpr Color glowLight = hexColor(0xFFF1D6);
    static constexpr Color warning = hexColor(0xFF8A7A);

    // The wallpaper of the miniature desktop, from the top-leading to the bottom-trailing corner.
    static constexpr LinearGradient desktopGradient = {
        {{{0.0, hexColor(0x2A4270)}, {0.5, hexColor(0x111A2E)}, {1.0, hexColor(0x07090F)}}},
        0,
        0,
        1,
        1};
};

}  // namespace duvela
