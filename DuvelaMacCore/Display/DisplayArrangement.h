// Places the virtual display left or right of the host's other displays, so the pointer moves onto
// it from the side where the phone lies, through the display service's arrangement transaction.
// Coordinates are global points with the main display at the origin, y growing downwards.
// Stateless; main thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "DuvelaBase/Geometry.h"
#include "DuvelaProtocol/MacSide.h"
#include "Platform/Display/DisplaySystem.h"

namespace duvela {

enum class PhonePlacement { left, right };
std::string_view rawValue(PhonePlacement placement);
std::optional<PhonePlacement> phonePlacementFromRaw(std::string_view raw);
inline constexpr std::array<PhonePlacement, 2> allPhonePlacements = {PhonePlacement::left,
                                                                     PhonePlacement::right};

struct DisplayArrangement {
    // Bounds of every other online display that mirrors none, in the online list's order.
    static std::vector<PointRect> otherDisplayBounds(platform::DisplaySystem& system,
                                                     std::uint32_t virtualDisplay);
    // Whole points, halves away from zero.
    static std::pair<double, double> origin(PhonePlacement side, std::span<const PointRect> others,
                                            double width, double height, const PointRect& main);
    // The result code: 0 on success, 1001 when the display is the main one, and the failure code
    // (1000) when no arrangement transaction could be made.
    static std::int32_t apply(platform::DisplaySystem& system, std::uint32_t display,
                              PhonePlacement side);
    static std::optional<MacSide> macSide(std::span<const PointRect> rects,
                                          const PointRect& virtualBounds);
};

}  // namespace duvela
