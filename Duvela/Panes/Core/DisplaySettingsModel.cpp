/*
 * Builds the texts and tiles of the phone's display settings from the model's state, and moves
 * between that pane and the settings pane. The two `of` functions only read the model; the helpers
 * under them choose a detail text by comparing the setting with what the live connection reports,
 * so the same choice can read differently from one phone to the next. Opening and going back work
 * as a pair through `displaySettingsFromSettings`, which holds where to return.
 */
#include "Duvela/Panes/Core/DisplaySettingsModel.h"

#include "DuvelaUI/Core/Localized.h"
#include "DuvelaUI/Core/MacThemeTexts.h"

namespace duvela::panes {
namespace {

// The bar makes each piece start a new phrase: "a" and "b" give "a|b". The test looks at the
// output so far, so an empty first piece adds no bar.
std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& piece : pieces) {
        if (!out.empty()) out += "|";
        out += piece;
    }
    return out;
}

// The model and the look kit each have their own enum for the sides. The return after the switch
// is reached only by a value outside the four.
duvela::PhoneSide themeSide(MacAppModel::PhoneSide side) {
    switch (side) {
        case MacAppModel::PhoneSide::left:
            return duvela::PhoneSide::left;
        case MacAppModel::PhoneSide::right:
            return duvela::PhoneSide::right;
        case MacAppModel::PhoneSide::above:
            return duvela::PhoneSide::above;
        case MacAppModel::PhoneSide::below:
            return duvela::PhoneSide::below;
    }
    return duvela::PhoneSide::left;
}

// The phone's display lies opposite to where the computer's screens are.
std::optional<duvela::PhoneSide> sideFromLive(const EngineLive& live) {
    // Without a reported side there is nothing to turn round, and the placement text then says
    // nothing about where the phone is. Screens on the left give a phone on the right.
    if (!live.macSide) return std::nullopt;
    switch (*live.macSide) {
        case MacSide::left:
            return duvela::PhoneSide::right;
        case MacSide::right:
            return duvela::PhoneSide::left;
        case MacSide::above:
            return duvela::PhoneSide::below;
        case MacSide::below:
            return duvela::PhoneSide::above;
    }
    return std::nullopt;
}

// Adds at most one remark to the size's own text. A phone that cannot read the native size gets
// the update hint, and sizes are then not compared. Otherwise the first other size with the same
// width and height is named: if large and standard both came out as 1000 × 500, choosing large
// would name standard, provided no earlier size matched.
std::string textSizeDetailText(const ModelState& state) {
    const std::string detail = textSizeDetail(state.textSize);
    if (!state.live.receiverReadsNative)
        return joined(
            {detail,
             localized({"「等倍」は、|iPhone の Duvela を|アップデートすると|選べます。"})});
    // Either lookup may miss: without a mode for the chosen size there is nothing to compare, and
    // other sizes without one are passed over.
    const auto current = state.live.textSizeModes.find(state.textSize);
    if (current != state.live.textSizeModes.end()) {
        for (const auto other : allTextSizePreferences) {
            if (other == state.textSize) continue;
            const auto mode = state.live.textSizeModes.find(other);
            if (mode == state.live.textSizeModes.end()) continue;
            if (mode->second.width == current->second.width &&
                mode->second.height == current->second.height)
                return joined({detail, localized({"この iPhone では、|「"}) + textSizeTitle(other) +
                                           localized({"」と|同じ大きさに|なります。"})});
        }
    }
    return detail;
}

// Compares the wanted side with the live one. If right is chosen while the screens are reported on
// the right, the phone lies on the left, so the hint is followed by the current side and the
// failure text. An unknown or matching side leaves the hint alone.
std::string placementDetailText(MacAppModel::PlacementChoice choice, const EngineLive& live) {
    const std::string automatic =
        localized({"デスクトップが|置いた|位置の|ままにします。|デスクトップの|設定の|"
                   "「ディスプレイ」で|動かせます。"});
    const std::string failed =
        localized({"X サーバーで|配置を|変えられませんでした。|少し|待ってから、|"
                   "もう一度|選んでください。"});
    const auto side = sideFromLive(live);
    // Automatic asks for no particular side, so no position can count as a failure; a known side
    // is only told.
    if (choice == MacAppModel::PlacementChoice::automatic) {
        if (!side) return automatic;
        return joined({automatic, phoneSideCurrentSideText(*side)});
    }
    const bool right = choice == MacAppModel::PlacementChoice::right;
    const std::string hint = placementChoiceHint(right);
    // Automatic has returned above, so whatever is not right here is left.
    const auto chosen = right ? duvela::PhoneSide::right : duvela::PhoneSide::left;
    if (!side || *side == chosen) return hint;
    return joined({hint, phoneSideCurrentSideText(*side), failed});
}

}  // namespace

duvela::PlacementChoice themeChoice(MacAppModel::PlacementChoice choice) {
    switch (choice) {
        case MacAppModel::PlacementChoice::automatic:
            return duvela::PlacementChoice::automatic;
        case MacAppModel::PlacementChoice::left:
            return duvela::PlacementChoice::left;
        case MacAppModel::PlacementChoice::right:
            return duvela::PlacementChoice::right;
    }
    return duvela::PlacementChoice::automatic;
}

// The sizes fall from large to native so that the tiles can be compared by eye; the value after
// the switch equals the standard one.
double textSizeGlyphPoints(TextSizePreference size) {
    switch (size) {
        case TextSizePreference::large:
            return 19;
        case TextSizePreference::standard:
            return 14.5;
        case TextSizePreference::spacious:
            return 10.5;
        case TextSizePreference::native:
            return 8;
    }
    return 14.5;
}

// The row's summary and its accessibility label both take this text, so the mark for a reduced
// stream appears in both.
std::string qualityLabel(const ModelState& state) {
    std::string label = streamQualityTitle(state.quality);
    if (state.live.networkReduced) label += localized({"（調整中）"});
    return label;
}

DisplaySettingsRowModel DisplaySettingsRowModel::of(const MacAppModel& model) {
    const auto& state = model.state();
    DisplaySettingsRowModel row;
    row.title = localized({"iPhone の画面"});
    row.summary = localized({"文字 "}) + textSizeTitle(state.textSize) + localized({"、画質 "}) +
                  qualityLabel(state);
    // No side from the model reads as the automatic placement, so the spoken label always ends
    // with a placement.
    const auto side = model.phoneSide();
    const std::string sideText =
        side ? phoneSideLabel(themeSide(*side)) : localized({"置く側 おまかせ"});
    row.accessibilityLabel = localized({"iPhone の画面の設定。文字の大きさ "}) +
                             textSizeTitle(state.textSize) + localized({"、画質 "}) +
                             qualityLabel(state) + localized({"、"}) + sideText;
    return row;
}

DisplaySettingsPaneModel DisplaySettingsPaneModel::of(const MacAppModel& model) {
    const auto& state = model.state();
    const bool streaming = state.phase.kind() == PhaseKind::streaming;
    DisplaySettingsPaneModel pane;
    pane.title = localized({"iPhone の画面"});
    pane.subtitle = streaming ? localized({"変えると、|すぐに|iPhone に|映ります。"})
                              : localized({"つないだときに、|この設定で|表示します。"});
    // Shown only while streaming with a known mode; otherwise it stays empty. The casts print
    // whole numbers and cut off any fraction.
    if (streaming && state.live.mode)
        pane.resolution = localized({"解像度 "}) +
                          std::to_string(static_cast<long long>(state.live.mode->width)) +
                          localized({" × "}) +
                          std::to_string(static_cast<long long>(state.live.mode->height));

    // Native is offered only when the connected phone reads it. The tiles are made from this
    // filtered list, so both keep the same order.
    for (const auto size : allTextSizePreferences)
        if (size != TextSizePreference::native || state.live.receiverReadsNative)
            pane.textSizes.push_back(size);
    // Generic in its parameter, so it serves both the text sizes and the placements; only the
    // quality tiles carry a second text.
    const auto none = [](auto) { return std::optional<std::string>(); };
    pane.textSizeTiles = optionTiles(
        pane.textSizes, state.textSize, localized({"文字の大きさ"}),
        [](TextSizePreference s) { return textSizeTitle(s); }, none);
    pane.textSizeDetail = textSizeDetailText(state);

    const std::vector<StreamQuality> qualities(allStreamQualities.begin(),
                                               allStreamQualities.end());
    pane.qualityTiles = optionTiles(
        qualities, state.quality, localized({"画質"}),
        [](StreamQuality q) { return streamQualityTitle(q); },
        [](StreamQuality q) { return std::optional<std::string>(streamQualityRateText(q)); });
    pane.qualityDetail = streamQualityDetail(state.quality);
    if (state.live.networkReduced)
        pane.qualityDetail =
            joined({pane.qualityDetail, localized({"通信に|合わせて|送る量を|減らしています。"})});
    pane.qualityToolTip = localized(
        {"Mbps は、ふつうの大きさの画面のときの目安です。大きな画面では、画素の数に合わせて最大 2 "
         "倍まで上げます。"});

    pane.placements = {MacAppModel::PlacementChoice::automatic, MacAppModel::PlacementChoice::left,
                       MacAppModel::PlacementChoice::right};
    // Read once for both the selected tile and the text under the tiles, so the two speak of the
    // same choice.
    const auto choice = model.placementChoice();
    pane.placementTiles = optionTiles(
        pane.placements, choice, localized({"iPhone を置く側"}),
        [](MacAppModel::PlacementChoice c) { return placementChoiceTitle(themeChoice(c)); }, none);
    pane.placementDetail = placementDetailText(choice, state.live);
    return pane;
}

void openDisplaySettings(MacAppModel& model) {
    model.set(&ModelState::showDisplaySettings, true);
}

// Sets the return flag before the panes change, so it is already in place when the display pane
// opens.
void openDisplaySettingsFromSettings(MacAppModel& model) {
    model.set(&ModelState::displaySettingsFromSettings, true);
    model.set(&ModelState::showSettings, false);
    model.set(&ModelState::showDisplaySettings, true);
}

// The flag is cleared once used; left set, a later visit opened from the row would wrongly lead
// back to the settings pane.
void backFromDisplaySettings(MacAppModel& model) {
    model.set(&ModelState::showDisplaySettings, false);
    if (model.state().displaySettingsFromSettings) {
        model.set(&ModelState::displaySettingsFromSettings, false);
        model.set(&ModelState::showSettings, true);
    }
}

}  // namespace duvela::panes
