// Turns the pixels a phone can show into the logical size, in points, of the virtual display, so
// that text keeps the size the user chose: pixels divided by pixels-per-point from a text-size
// preset, lowered when the result would be smaller than the minimum sides, then rounded. One
// planner per text-size choice; DuoSimulator lists in advance the sizes a set of phone postures
// would need, so the display can be made with them among its modes. Pure values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "DuvelaBase/Geometry.h"
#include "DuvelaMacCore/Display/VirtualDisplayConfig.h"
#include "DuvelaProtocol/DisplayGeometryMessage.h"

namespace duvela {

struct ModePlanner {
    ResolutionPreset preset;
    std::optional<std::int64_t> minimumLongSide;
    std::optional<std::int64_t> minimumShortSide;
    std::optional<double> fixedPixelsPerPoint;

    static constexpr double referencePixelWidth = 2853.0;
    static constexpr std::int64_t minSide = 1;
    static constexpr std::int64_t maxSide = 16384;
    static constexpr std::int64_t defaultMinimumLongSide = 800;
    static constexpr std::int64_t defaultMinimumShortSide = 525;
    static constexpr double nativePixelsPerPoint = 2.0;

    struct TextSizeRow {
        TextSizePreference textSize;
        std::string_view preset;
    };
    static constexpr std::array<TextSizeRow, 3> textSizeTable = {{
        {TextSizePreference::large, "890x626"},
        {TextSizePreference::standard, "1068x751"},
        {TextSizePreference::spacious, "1335x939"},
    }};

    double pixelsPerPoint() const;
    LogicalSize logicalSize(PixelSize pixels) const;
    std::vector<LogicalSize> logicalSizes(std::span<const PixelSize> sizes) const;
    LogicalSize boundedLogicalSize(PixelSize pixels, std::int64_t scale, std::int64_t maxPixelWidth,
                                   std::int64_t maxPixelHeight) const;

    static LogicalSize fitToMaxPixels(LogicalSize size, std::int64_t scale,
                                      std::int64_t maxPixelWidth, std::int64_t maxPixelHeight);
    static bool isValidPixelSize(PixelSize size);

    struct Closest {
        LogicalSize size;
        double aspectError = 0;
    };
    static std::optional<Closest> closestSize(LogicalSize target,
                                              std::span<const LogicalSize> candidates);

    using Planners = std::map<TextSizePreference, ModePlanner>;
    static Planners textSizePlanners(std::optional<std::int64_t> minimumLongSide,
                                     std::optional<std::int64_t> minimumShortSide);
    // Large, standard, spacious, native; missing cases skipped.
    static std::vector<ModePlanner> orderedPlanners(const Planners& planners);

    struct DuoSimulator {
        struct Posture {
            std::string_view name;
            PixelSize pixels;
        };
        static constexpr PixelSize innerPortrait{2007, 2853};
        static constexpr PixelSize outerPortrait{1398, 2034};
        static constexpr std::array<Posture, 6> postures = {{
            {"inner_landscape", {2853, 2007}},
            {"inner_portrait", {2007, 2853}},
            {"book_leading_half", {1426, 2007}},
            {"laptop_top_half", {2007, 1426}},
            {"outer_portrait", {1398, 2034}},
            {"outer_landscape", {2034, 1398}},
        }};
        static constexpr std::array<PixelSize, 2> otherPhonePixelSizes = {
            {{1320, 3036}, {3036, 1320}}};

        // Every logical size the planners give for the simulated and other phone sizes, the main
        // size and repeats removed, in first-seen order.
        static std::vector<LogicalSize> plannedModes(LogicalSize main,
                                                     std::span<const ModePlanner> planners);
    };
};

}  // namespace duvela
