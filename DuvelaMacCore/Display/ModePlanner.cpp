/*
 * Converts phone pixels to display points and picks among point sizes. logicalSize is the core:
 * logicalSizes runs it over a list, plannedModes runs that list through several planners, and
 * boundedLogicalSize wraps it with a trim before and fitToMaxPixels after. closestSize works apart
 * from these and compares finished sizes. Nothing here changes a planner, so calls can come in any
 * order.
 */
#include "DuvelaMacCore/Display/ModePlanner.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace duvela {

// A fixed ratio wins over the preset. Otherwise the preset width spans the 2853 reference pixels,
// so a width of 1068 gives 2853 / 1068, about 2.67 pixels per point.
double ModePlanner::pixelsPerPoint() const {
    if (fixedPixelsPerPoint) return *fixedPixelsPerPoint;
    return referencePixelWidth / static_cast<double>(preset.width);
}

LogicalSize ModePlanner::logicalSize(PixelSize pixels) const {
    // Clamping first turns zero or negative sides into 1, so the divisions below have positive
    // numerators.
    const auto w = static_cast<double>(std::clamp(pixels.width, minSide, maxSide));
    const auto h = static_cast<double>(std::clamp(pixels.height, minSide, maxSide));
    double p = pixelsPerPoint();
    const double longSide = std::max(w, h), shortSide = std::min(w, h);
    // Each minimum can only lower p, which enlarges both sides, so the second check cannot undo
    // the first. With preset width 890 and minimums 800 and 525, 1426x2007 starts at 626 points on
    // the long side; p drops to 2007 / 800 and the result is 568x800.
    if (minimumLongSide && static_cast<double>(*minimumLongSide) > longSide / p)
        p = longSide / static_cast<double>(*minimumLongSide);
    if (minimumShortSide && static_cast<double>(*minimumShortSide) > shortSide / p)
        p = shortSide / static_cast<double>(*minimumShortSide);
    // A zero preset width or a fixed ratio of zero or less leaves no usable divisor, so the
    // preset's own size is returned, in landscape order.
    if (!std::isfinite(p) || !(p > 0)) return {preset.width, preset.height};
    // Rounding down applies only while the fixed ratio is still in force. At 2.0, 2007 pixels give
    // 1003 points, or 2006 pixels; rounding to 1004 would need 2008, more than the phone has.
    const bool roundDown = fixedPixelsPerPoint && p == *fixedPixelsPerPoint;
    auto side = [&](double pixelsOnSide) -> std::int64_t {
        double v = pixelsOnSide / p;
        v = roundDown ? std::floor(v) : std::round(v);
        if (!std::isfinite(v) || v <= 1) return 1;
        if (v > static_cast<double>(maxSide)) return maxSide;
        return static_cast<std::int64_t>(v);
    };
    return {side(w), side(h)};
}

std::vector<LogicalSize> ModePlanner::logicalSizes(std::span<const PixelSize> sizes) const {
    std::vector<LogicalSize> result;
    for (const auto& s : sizes) {
        auto l = logicalSize(s);
        if (std::find(result.begin(), result.end(), l) == result.end()) result.push_back(l);
    }
    return result;
}

LogicalSize ModePlanner::boundedLogicalSize(PixelSize pixels, std::int64_t scale,
                                            std::int64_t maxPixelWidth,
                                            std::int64_t maxPixelHeight) const {
    if (minimumShortSide && *minimumShortSide > 0 && scale > 0) {
        // g is the longest aspect ratio that fits the larger pixel limit while the short side
        // keeps its minimum. With a limit of 2400, scale 2 and minimum 525, g is about 2.286.
        const double g = static_cast<double>(std::max(maxPixelWidth, maxPixelHeight)) /
                         static_cast<double>(scale) / static_cast<double>(*minimumShortSide);
        const auto shortSide = std::min(pixels.width, pixels.height);
        const auto longSide = std::max(pixels.width, pixels.height);
        const double a = shortSide <= 0 ? static_cast<double>(longSide)
                                        : static_cast<double>(longSide) / shortSide;
        if (g >= 1 && g < a) {
            // Trims only the long side of a too slender phone, so that the later fit need not
            // shrink the short side below its minimum. With that g, 1320x3036 (ratio 2.3) becomes
            // 1320x3017.
            const auto cut = static_cast<std::int64_t>(
                shortSide <= 0 ? std::floor(g) : std::floor(g * static_cast<double>(shortSide)));
            if (pixels.width >= pixels.height)
                pixels.width = cut;
            else
                pixels.height = cut;
        }
    }
    return fitToMaxPixels(logicalSize(pixels), scale, maxPixelWidth, maxPixelHeight);
}

LogicalSize ModePlanner::fitToMaxPixels(LogicalSize size, std::int64_t scale,
                                        std::int64_t maxPixelWidth, std::int64_t maxPixelHeight) {
    const auto s = std::max<std::int64_t>(scale, 1);
    // Sizes that already fit are not enlarged, and an empty side returns early because it would
    // become a divisor below.
    if (size.width <= 0 || size.height <= 0 ||
        (size.width * s <= maxPixelWidth && size.height * s <= maxPixelHeight))
        return size;
    // One factor for both sides keeps the shape, and the smaller one satisfies both limits.
    // 1600x1000 at scale 2 within 2400x2400 gives 0.75, so 1200x750. Flooring keeps the result
    // within the limits.
    const double k =
        std::min(static_cast<double>(maxPixelHeight) / static_cast<double>(size.height * s),
                 static_cast<double>(maxPixelWidth) / static_cast<double>(size.width * s));
    auto side = [&](std::int64_t v) {
        return std::max<std::int64_t>(
            static_cast<std::int64_t>(std::floor(static_cast<double>(v) * k)), 1);
    };
    return {side(size.width), side(size.height)};
}

// Accepts exactly the sizes that logicalSize uses without clamping; both ends are included.
bool ModePlanner::isValidPixelSize(PixelSize size) {
    return size.width >= minSide && size.width <= maxSide && size.height >= minSide &&
           size.height <= maxSide;
}

std::optional<ModePlanner::Closest> ModePlanner::closestSize(
    LogicalSize target, std::span<const LogicalSize> candidates) {
    if (candidates.empty()) return std::nullopt;
    std::vector<LogicalSize> pool;
    // Orientation outranks aspect ratio, and a square counts as landscape. Candidates of the other
    // orientation compete only when none matches.
    for (const auto& c : candidates)
        if (c.isPortrait() == target.isPortrait()) pool.push_back(c);
    if (pool.empty()) pool.assign(candidates.begin(), candidates.end());
    const double targetAspect =
        static_cast<double>(target.width) / static_cast<double>(target.height);
    auto error = [&](const LogicalSize& c) {
        return std::abs(
            (static_cast<double>(c.width) / static_cast<double>(c.height)) / targetAspect - 1);
    };
    auto areaGap = [&](const LogicalSize& c) {
        return std::llabs(c.width * c.height - target.width * target.height);
    };
    LogicalSize best = pool.front();
    double bestError = error(best);
    for (std::size_t i = 1; i < pool.size(); ++i) {
        const double e = error(pool[i]);
        // Ratios within 1e-9 count as equal, so rounding noise does not decide; the nearer area
        // does, and the earlier candidate stays on a full tie. For 1068x751, both 890x626 and
        // 1335x939 have the same ratio, and 890x626 wins on area.
        if (std::abs(e - bestError) > 1e-9) {
            if (e < bestError) {
                best = pool[i];
                bestError = e;
            }
        } else if (areaGap(pool[i]) < areaGap(best)) {
            best = pool[i];
            bestError = e;
        }
    }
    return Closest{best, bestError};
}

ModePlanner::Planners ModePlanner::textSizePlanners(std::optional<std::int64_t> minimumLongSide,
                                                    std::optional<std::int64_t> minimumShortSide) {
    Planners planners;
    for (const auto& row : textSizeTable) {
        auto preset = ResolutionPreset::parse(row.preset);
        if (!preset) continue;
        planners[row.textSize] = ModePlanner{*preset, minimumLongSide, minimumShortSide, {}};
    }
    // Native borrows the spacious preset only as the fallback size, since its fixed ratio replaces
    // the preset's. Without a spacious planner there is no native one.
    if (auto it = planners.find(TextSizePreference::spacious); it != planners.end())
        planners[TextSizePreference::native] =
            ModePlanner{it->second.preset, minimumLongSide, minimumShortSide, nativePixelsPerPoint};
    return planners;
}

std::vector<ModePlanner> ModePlanner::orderedPlanners(const Planners& planners) {
    std::vector<ModePlanner> result;
    // Spelled out so that the order does not depend on how the map sorts its keys.
    for (auto c : {TextSizePreference::large, TextSizePreference::standard,
                   TextSizePreference::spacious, TextSizePreference::native})
        if (auto it = planners.find(c); it != planners.end()) result.push_back(it->second);
    return result;
}

std::vector<LogicalSize> ModePlanner::DuoSimulator::plannedModes(
    LogicalSize main, std::span<const ModePlanner> planners) {
    std::vector<PixelSize> sizes;
    for (const auto& p : postures) sizes.push_back(p.pixels);
    for (const auto& s : otherPhonePixelSizes) sizes.push_back(s);
    // Seeding the search list with the main size filters it out without ever putting it in the
    // result.
    std::vector<LogicalSize> seen{main}, result;
    for (const auto& planner : planners)
        for (const auto& l : planner.logicalSizes(sizes))
            if (std::find(seen.begin(), seen.end(), l) == seen.end()) {
                seen.push_back(l);
                result.push_back(l);
            }
    return result;
}

}  // namespace duvela
