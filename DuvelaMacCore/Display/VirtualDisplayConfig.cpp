/*
 * Describes a virtual display in points and derives its pixel figures from that. A preset and an
 * orientation go through orientedSize for the dimensions and presetIndex for the identity, and end
 * up in one config. The evenness and maximum checks build on requestedModes, so extra modes count
 * there, while the physical size follows the main mode alone. The enum texts convert both ways and
 * must stay paired.
 */
#include "DuvelaMacCore/Display/VirtualDisplayConfig.h"

#include <fmt/format.h>

#include <algorithm>

namespace duvela {

std::string LogicalSize::description() const {
    return fmt::format("{}x{}", width, height);
}

JSONValue LogicalSize::logFields() const {
    return JSONValue::object({{"w", width}, {"h", height}});
}

const std::array<ResolutionPreset, 3> ResolutionPreset::all = {
    ResolutionPreset{890, 626}, ResolutionPreset{1068, 751}, ResolutionPreset{1335, 939}};

// Compares against each preset's formatted text, so case, spaces and swapped sides all fail to
// match. ModePlanner's text-size table relies on these spellings: a row that does not parse gets
// no planner.
std::optional<ResolutionPreset> ResolutionPreset::parse(std::string_view text) {
    for (const auto& p : all)
        if (p.description() == text) return p;
    return std::nullopt;
}

std::string ResolutionPreset::description() const {
    return fmt::format("{}x{}", width, height);
}

std::string_view rawValue(DisplayOrientation orientation) {
    return orientation == DisplayOrientation::landscape ? "landscape" : "portrait";
}

// The match is exact and case-sensitive. A new orientation needs its text both here and in
// rawValue to survive a round trip.
std::optional<DisplayOrientation> displayOrientationFromRaw(std::string_view raw) {
    if (raw == "landscape") return DisplayOrientation::landscape;
    if (raw == "portrait") return DisplayOrientation::portrait;
    return std::nullopt;
}

// Expects landscape order and swaps without looking at which side is longer, so a size that is
// already portrait would come out landscape.
LogicalSize orientedSize(DisplayOrientation orientation, std::int64_t width, std::int64_t height) {
    if (orientation == DisplayOrientation::portrait) return {height, width};
    return {width, height};
}

std::string_view rawValue(ModeUnits units) {
    return units == ModeUnits::points ? "points" : "pixels";
}

std::optional<ModeUnits> modeUnitsFromRaw(std::string_view raw) {
    if (raw == "points") return ModeUnits::points;
    if (raw == "pixels") return ModeUnits::pixels;
    return std::nullopt;
}

std::string VirtualDisplayError::description() const {
    switch (kind_) {
        case Kind::unavailable:
            return "利用不可: " + message_;
        case Kind::creationFailed:
            return "作成失敗: " + message_;
        case Kind::applySettingsFailed:
            return "設定の適用に失敗: " + message_;
    }
    // Reached only by a kind without its own case, which then shows the bare message.
    return message_;
}

VirtualDisplayConfig VirtualDisplayConfig::preset(ResolutionPreset preset,
                                                  DisplayOrientation orientation,
                                                  std::int64_t scale, double refreshRate,
                                                  ModeUnits units, double pixelsPerInch,
                                                  std::optional<std::uint32_t> serial) {
    auto size = orientedSize(orientation, preset.width, preset.height);
    // The index is looked up with the unswapped preset sides; the oriented size would miss the
    // table. Portrait 1068x751 is named "Duvela 751x1068" but gets index 4, product 260 and, by
    // default, serial 4.
    auto index = DisplayIdentityPlanner::presetIndex(orientation, preset.width, preset.height);
    VirtualDisplayConfig config;
    config.name = fmt::format("Duvela {}x{}", size.width, size.height);
    config.logicalWidth = size.width;
    config.logicalHeight = size.height;
    config.scale = scale;
    config.refreshRate = refreshRate;
    config.modeUnits = units;
    config.pixelsPerInch = pixelsPerInch;
    config.vendorID = ownVendorID;
    config.productID = 256 + index;
    // Only an absent serial falls back to the index; a given 0 is kept.
    config.serialNumber = serial.value_or(index);
    return config;
}

std::vector<LogicalSize> VirtualDisplayConfig::requestedModes() const {
    std::vector<LogicalSize> modes{{logicalWidth, logicalHeight}};
    // Searching the growing list drops repeats of the main mode as well as repeats among the
    // extras.
    for (const auto& m : extraModes)
        if (std::find(modes.begin(), modes.end(), m) == modes.end()) modes.push_back(m);
    return modes;
}

bool VirtualDisplayConfig::mainPixelsEven() const {
    return pixelWidth() % 2 == 0 && pixelHeight() % 2 == 0;
}

// Tests pixels, not points: 1068x751 fails at scale 1 because of 751 but passes at scale 2, where
// every side is even.
bool VirtualDisplayConfig::allModesEven() const {
    auto modes = requestedModes();
    return std::all_of(modes.begin(), modes.end(), [&](const LogicalSize& m) {
        return (m.width * scale) % 2 == 0 && (m.height * scale) % 2 == 0;
    });
}

// Width and height maximums are taken separately and may come from different modes. With 1068x751
// and 751x1068 at scale 2, both are 2136, a square that no single mode fills.
std::int64_t VirtualDisplayConfig::maxPixelsWide() const {
    auto modes = requestedModes();
    std::int64_t best = logicalWidth * scale;
    for (const auto& m : modes) best = std::max(best, m.width * scale);
    return best;
}

std::int64_t VirtualDisplayConfig::maxPixelsHigh() const {
    auto modes = requestedModes();
    std::int64_t best = logicalHeight * scale;
    for (const auto& m : modes) best = std::max(best, m.height * scale);
    return best;
}

// Pixels divided by pixels per inch give inches, and 25.4 turns them into millimeters. 1068x751 at
// scale 2 and 220 pixels per inch is about 246.6 by 173.4. The density must not be zero.
std::pair<double, double> VirtualDisplayConfig::sizeInMillimeters() const {
    return {static_cast<double>(pixelWidth()) / pixelsPerInch * 25.4,
            static_cast<double>(pixelHeight()) / pixelsPerInch * 25.4};
}

JSONValue VirtualDisplayConfig::logFields() const {
    JSONValue::Array extra;
    // Lists the extra modes as configured, including repeats that requestedModes would drop.
    for (const auto& m : extraModes) extra.emplace_back(m.description());
    return JSONValue::object({
        {"name", name},
        {"logical_w", logicalWidth},
        {"logical_h", logicalHeight},
        {"scale", scale},
        {"pixel_w", pixelWidth()},
        {"pixel_h", pixelHeight()},
        {"refresh", refreshRate},
        {"mode_units", std::string(rawValue(modeUnits))},
        {"ppi", pixelsPerInch},
        {"vendor", vendorID},
        {"product", productID},
        {"serial", serialNumber},
        {"experimental_refresh_deadline", JSONValue(experimentalRefreshDeadline)},
        {"extra_modes", JSONValue(std::move(extra))},
        {"max_pixel_w", maxPixelsWide()},
        {"max_pixel_h", maxPixelsHigh()},
    });
}

namespace DisplayIdentityPlanner {

std::uint32_t presetIndex(DisplayOrientation orientation, std::int64_t width, std::int64_t height) {
    // Bases are two apart so that portrait can take the number after its landscape twin, giving 1
    // to 6. An unlisted size shares 1 or 2 with 890x626, so a new preset needs its own base here
    // to get a distinct product number.
    std::uint32_t base = 1;
    if (width == 1068 && height == 751) base = 3;
    if (width == 1335 && height == 939) base = 5;
    return base + (orientation == DisplayOrientation::portrait ? 1 : 0);
}

}  // namespace DisplayIdentityPlanner

}  // namespace duvela
