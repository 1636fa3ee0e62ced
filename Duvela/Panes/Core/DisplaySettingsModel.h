// What the display settings row and pane show, computed from the model's state: the summary and
// accessibility label of the row; the pane's subtitle, resolution, the three rows of tiles and
// the text under each, which tell what came of a choice on the connected phone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Duvela/Model/MacAppModel.h"
#include "Duvela/Panes/Core/PaneKit.h"
#include "DuvelaUI/Core/MacThemeTexts.h"

namespace duvela::panes {

struct DisplaySettingsRowModel {
    std::string title;
    std::string summary;
    std::string accessibilityLabel;

    static DisplaySettingsRowModel of(const MacAppModel& model);
};

struct DisplaySettingsPaneModel {
    std::string title;
    std::string subtitle;
    std::optional<std::string> resolution;
    std::vector<TextSizePreference> textSizes;
    std::vector<OptionTile> textSizeTiles;
    std::string textSizeDetail;
    std::vector<OptionTile> qualityTiles;
    std::string qualityDetail;
    std::string qualityToolTip;
    std::vector<MacAppModel::PlacementChoice> placements;
    std::vector<OptionTile> placementTiles;
    std::string placementDetail;

    static DisplaySettingsPaneModel of(const MacAppModel& model);
};

// The point size of the "あ" on each text-size tile.
double textSizeGlyphPoints(TextSizePreference size);
// The model's placement choice as the look kit names it.
duvela::PlacementChoice themeChoice(MacAppModel::PlacementChoice choice);
std::string qualityLabel(const ModelState& state);

// Opening from the row leaves where to come back to as it is; from the settings pane it
// remembers to come back there.
void openDisplaySettings(MacAppModel& model);
void openDisplaySettingsFromSettings(MacAppModel& model);
void backFromDisplaySettings(MacAppModel& model);

}  // namespace duvela::panes
