// The pieces every settings-like pane is made of, as values: option tiles with their
// accessibility labels, the level bars and placement glyph drawings, the toggle's info button and
// the link row's choice among its status texts. No Qt and no model: the widgets draw these.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "DuvelaMacCore/Display/DisplayArrangement.h"

namespace duvela::panes {

struct OptionTile {
    std::string title;
    std::optional<std::string> subtitle;
    bool selected = false;
    // The setting's name, the title and the subtitle joined with "、".
    std::string accessibilityLabel;
};

// One tile per option in order; a selection that is none of them leaves every tile unchosen.
template <class Option, class Title, class Subtitle>
std::vector<OptionTile> optionTiles(const std::vector<Option>& options, const Option& selection,
                                    const std::string& name, Title title, Subtitle subtitle);

std::string tileAccessibilityLabel(const std::string& name, const std::string& title,
                                   const std::optional<std::string>& subtitle);

// Bar i (1, 2 or 3) of the level bars: filled when i is at most `level`.
bool levelBarFilled(int level, int bar);
double levelBarHeight(int bar);

// The placement glyph's elements from left to right.
enum class GlyphPart { dashedOutline, phone, mac };
std::vector<GlyphPart> placementGlyphParts(std::optional<PhonePlacement> placement);

// The info button of a toggle with help.
std::string infoButtonLabel(const std::string& title);
std::string infoButtonValue(bool expanded);
std::string infoButtonSymbol(bool expanded);

// Which of a link row's status texts shows: the first whose width fits `available`; the last one
// (cut with an ellipsis) when none does; none for an empty list.
std::optional<std::size_t> firstFittingDetail(const std::vector<double>& widths, double available);

template <class Option, class Title, class Subtitle>
std::vector<OptionTile> optionTiles(const std::vector<Option>& options, const Option& selection,
                                    const std::string& name, Title title, Subtitle subtitle) {
    std::vector<OptionTile> tiles;
    for (const auto& option : options) {
        OptionTile tile;
        tile.title = title(option);
        tile.subtitle = subtitle(option);
        tile.selected = option == selection;
        tile.accessibilityLabel = tileAccessibilityLabel(name, tile.title, tile.subtitle);
        tiles.push_back(std::move(tile));
    }
    return tiles;
}

}  // namespace duvela::panes
