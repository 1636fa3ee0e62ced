// The values that describe a virtual display before and while it exists: its size presets, its
// logical sizes, the unit in which modes reach the display server, the configuration the provider
// reads to create one display, and the error type of the whole virtual-display layer. Plain values
// and pure functions, copied by value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DuvelaCommon/JSONValue.h"
#include "DuvelaMacCore/Diagnostics/DisplayProbe.h"

namespace duvela {

struct LogicalSize {
    std::int64_t width = 0;
    std::int64_t height = 0;

    bool isPortrait() const { return width < height; }
    double aspect() const { return static_cast<double>(width) / static_cast<double>(height); }
    std::string description() const;
    JSONValue logFields() const;
    bool operator==(const LogicalSize&) const = default;
};

struct ResolutionPreset {
    std::int64_t width = 0;
    std::int64_t height = 0;

    static const std::array<ResolutionPreset, 3> all;
    // Exactly "890x626", "1068x751" or "1335x939"; any other text gives none.
    static std::optional<ResolutionPreset> parse(std::string_view text);
    std::string description() const;
    bool operator==(const ResolutionPreset&) const = default;
};

enum class DisplayOrientation { landscape, portrait };
std::string_view rawValue(DisplayOrientation orientation);
std::optional<DisplayOrientation> displayOrientationFromRaw(std::string_view raw);
// Unchanged for landscape, swapped for portrait.
LogicalSize orientedSize(DisplayOrientation orientation, std::int64_t width, std::int64_t height);

enum class ModeUnits { points, pixels };
std::string_view rawValue(ModeUnits units);
std::optional<ModeUnits> modeUnitsFromRaw(std::string_view raw);

class VirtualDisplayError {
  public:
    enum class Kind { unavailable, creationFailed, applySettingsFailed };

    static VirtualDisplayError unavailable(std::string message) {
        return {Kind::unavailable, std::move(message)};
    }
    static VirtualDisplayError creationFailed(std::string message) {
        return {Kind::creationFailed, std::move(message)};
    }
    static VirtualDisplayError applySettingsFailed(std::string message) {
        return {Kind::applySettingsFailed, std::move(message)};
    }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    // "利用不可: ", "作成失敗: " or "設定の適用に失敗: " directly followed by the message.
    std::string description() const;
    bool operator==(const VirtualDisplayError&) const = default;

  private:
    VirtualDisplayError(Kind kind, std::string message)
        : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

struct VirtualDisplayConfig {
    // The vendor number of every virtual display this system makes.
    static constexpr std::uint32_t ownVendorID = ownDisplayVendorID;

    std::string name;
    std::int64_t logicalWidth = 0;
    std::int64_t logicalHeight = 0;
    std::int64_t scale = 1;
    double refreshRate = 60;
    ModeUnits modeUnits = ModeUnits::points;
    double pixelsPerInch = 220;
    std::uint32_t vendorID = ownVendorID;
    std::uint32_t productID = 0;
    std::uint32_t serialNumber = 0;
    std::optional<double> experimentalRefreshDeadline;
    std::vector<LogicalSize> extraModes;

    // A preset in an orientation: name "Duvela WxH", vendor 31354, product 256 + preset index,
    // serial the given one or the preset index, no deadline, no extra modes.
    static VirtualDisplayConfig preset(ResolutionPreset preset, DisplayOrientation orientation,
                                       std::int64_t scale, double refreshRate, ModeUnits units,
                                       double pixelsPerInch,
                                       std::optional<std::uint32_t> serial = std::nullopt);

    std::int64_t pixelWidth() const { return logicalWidth * scale; }
    std::int64_t pixelHeight() const { return logicalHeight * scale; }
    // The main mode, then the extra modes, later duplicates dropped; never empty.
    std::vector<LogicalSize> requestedModes() const;
    bool mainPixelsEven() const;
    bool allModesEven() const;
    bool pixelSizesEven() const { return allModesEven(); }
    std::int64_t maxPixelsWide() const;
    std::int64_t maxPixelsHigh() const;
    std::pair<double, double> sizeInMillimeters() const;
    JSONValue logFields() const;
};

namespace DisplayIdentityPlanner {
// 1 for 890 x 626, 3 for 1068 x 751, 5 for 1335 x 939 (1 for any other size), plus 1 for portrait.
std::uint32_t presetIndex(DisplayOrientation orientation, std::int64_t width, std::int64_t height);
}  // namespace DisplayIdentityPlanner

}  // namespace duvela
