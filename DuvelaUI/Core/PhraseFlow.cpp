#include "DuvelaUI/Core/PhraseFlow.h"

#include <algorithm>

namespace duvela {

std::vector<PhraseFlow::Row> PhraseFlow::rows(std::size_t count, std::optional<double> width,
                                              const PhraseMeasure& measure) {
    std::vector<Row> result;
    Row current;
    for (std::size_t index = 0; index < count; ++index) {
        PhraseSize size = measure(index, std::nullopt);
        const bool wraps = width && size.width > *width;
        if (wraps) size = measure(index, *width);
        if (!current.items.empty() && width && current.width + size.width > *width + tolerance) {
            result.push_back(std::move(current));
            current = Row{};
        }
        current.items.push_back({index, size.width, size.height});
        current.width += size.width;
        current.height = std::max(current.height, size.height);
        // A phrase that wraps inside itself reports only its widest line: the next phrase would
        // fit beside its first line and be read before the phrase's own end.
        if (wraps) {
            result.push_back(std::move(current));
            current = Row{};
        }
    }
    if (!current.items.empty()) result.push_back(std::move(current));
    return result;
}

PhraseSize PhraseFlow::size(std::size_t count, std::optional<double> proposedWidth,
                            const PhraseMeasure& measure) const {
    const auto laidOut = rows(count, proposedWidth, measure);
    if (laidOut.empty()) return {};
    double widest = 0, height = 0;
    for (const Row& row : laidOut) {
        widest = std::max(widest, row.width);
        height += row.height;
    }
    height += spacing * static_cast<double>(laidOut.size() - 1);
    return {proposedWidth ? std::min(widest, *proposedWidth) : widest, height};
}

std::vector<PhraseFlow::Placement> PhraseFlow::place(std::size_t count, double x0, double y0,
                                                     double boundsWidth,
                                                     const PhraseMeasure& measure) const {
    std::vector<Placement> result;
    double y = y0;
    for (const Row& row : rows(count, boundsWidth, measure)) {
        // A row wider than the bounds gets a negative offset and sticks out on both sides.
        double x = x0 + (center ? (boundsWidth - row.width) * 0.5 : 0);
        for (const Item& item : row.items) {
            result.push_back({item.index, x, y, item.width, item.height});
            x += item.width;
        }
        y += row.height + spacing;
    }
    return result;
}

PhraseSize PhraseTextLayout::size(std::optional<double> width, const Measure& measure) const {
    PhraseSize total;
    const PhraseFlow flow{lineSpacing, centred};
    for (std::size_t line = 0; line < phraseCounts.size(); ++line) {
        const PhraseSize lineSize = flow.size(
            phraseCounts[line], width,
            [&](std::size_t index, std::optional<double> w) { return measure(line, index, w); });
        total.width = std::max(total.width, lineSize.width);
        total.height += lineSize.height;
    }
    if (!phraseCounts.empty())
        total.height += lineSpacing * static_cast<double>(phraseCounts.size() - 1);
    return total;
}

std::vector<PhraseTextLayout::Placement> PhraseTextLayout::place(double width,
                                                                 const Measure& measure) const {
    std::vector<Placement> result;
    const PhraseFlow flow{lineSpacing, centred};
    // The stack is as wide as its widest line and sits at the leading edge, or in the middle
    // when centred; each line is as wide as it needs and centred within the stack when centred.
    const double stackWidth = size(width, measure).width;
    const double stackX = centred ? (width - stackWidth) * 0.5 : 0;
    double y = 0;
    for (std::size_t line = 0; line < phraseCounts.size(); ++line) {
        const auto lineMeasure = [&](std::size_t index, std::optional<double> w) {
            return measure(line, index, w);
        };
        const PhraseSize lineSize = flow.size(phraseCounts[line], width, lineMeasure);
        const double lineX = stackX + (centred ? (stackWidth - lineSize.width) * 0.5 : 0);
        for (const auto& p : flow.place(phraseCounts[line], lineX, y, lineSize.width, lineMeasure))
            result.push_back({line, p.index, p.x, p.y, p.width, p.height});
        y += lineSize.height + lineSpacing;
    }
    return result;
}

}  // namespace duvela
