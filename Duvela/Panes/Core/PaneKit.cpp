/*
 * Pure helpers that turn option names, levels, placements, expansion flags and measured widths
 * into the strings, sizes and choices the pane widgets draw, keeping no state between calls.
 */
#include "Duvela/Panes/Core/PaneKit.h"

#include "DuvelaUI/Core/Localized.h"

namespace duvela::panes {

std::string tileAccessibilityLabel(const std::string& name, const std::string& title,
                                   const std::optional<std::string>& subtitle) {
    // The separator follows the language, so it is looked up at each call; a missing subtitle adds
    // no trailing separator.
    const std::string separator = localized({"、"});
    std::string label = name + separator + title;
    if (subtitle) label += separator + *subtitle;
    return label;
}

bool levelBarFilled(int level, int bar) {
    return bar <= level;
}

// Bars 1, 2 and 3 come out 9, 14 and 19 high.
double levelBarHeight(int bar) {
    return 5.0 * bar + 4.0;
}

std::vector<GlyphPart> placementGlyphParts(std::optional<PhonePlacement> placement) {
    if (!placement) return {GlyphPart::dashedOutline, GlyphPart::mac};
    if (*placement == PhonePlacement::left) return {GlyphPart::phone, GlyphPart::mac};
    return {GlyphPart::mac, GlyphPart::phone};
}

std::string infoButtonLabel(const std::string& title) {
    return localized({"「"}) + title + localized({"」の詳しい説明"});
}

std::string infoButtonValue(bool expanded) {
    return expanded ? localized({"開いています"}) : localized({"閉じています"});
}

std::string infoButtonSymbol(bool expanded) {
    return expanded ? "info.circle.fill" : "info.circle";
}

std::optional<std::size_t> firstFittingDetail(const std::vector<double>& widths, double available) {
    if (widths.empty()) return std::nullopt;
    // The last text is the fallback whether it fits or not, so the loop skips it: widths 120, 80,
    // 40 give index 1 for 90 available and index 2 for 10.
    for (std::size_t i = 0; i + 1 < widths.size(); ++i)
        if (widths[i] <= available) return i;
    return widths.size() - 1;
}

}  // namespace duvela::panes
