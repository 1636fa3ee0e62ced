/*
 * Checks the texts, selections and flags that the settings panes derive from the model, and the
 * small tile, glyph and link row helpers they share. Each test sets state through a PaneRig,
 * derives a row or pane model with of(), and compares the result; a derived model is a snapshot,
 * so it is made again after each change. The display settings models take the whole application
 * model, while the settings pane and the login toggle need just its state. Expected texts carry
 * "|" between phrases, so moving a break fails a test as a changed word does.
 */
#include <gtest/gtest.h>

#include "Duvela/Panes/Core/DisplaySettingsModel.h"
#include "Duvela/Panes/Core/PaneKit.h"
#include "Duvela/Panes/Core/SettingsModels.h"
#include "DuvelaUI/Core/MacThemeTexts.h"
#include "tests/Duvela/Panes/PaneFixtures.h"

namespace duvela::panes {
namespace {

using testing::PaneRig;
using Choice = MacAppModel::PlacementChoice;

// The placement texts are written out here instead of taken from the program, so that a change of
// wording there shows up as a failure.
const std::string automaticText =
    "デスクトップが|置いた|位置の|ままにします。|デスクトップの|設定の|「ディスプレイ」で|"
    "動かせます。";
// Follows a hint only where the side reported by the live state contradicts the side chosen.
const std::string failText =
    "X サーバーで|配置を|変えられませんでした。|少し|待ってから、|もう一度|選んでください。";
const std::string leftHint =
    "いちばん左の|画面の|左端の|先へ|ポインタを|動かすと、|iPhone の|画面に|移ります。";
const std::string rightHint =
    "いちばん右の|画面の|右端の|先へ|ポインタを|動かすと、|iPhone の|画面に|移ります。";

TEST(PaneKit, TilesMarkOnlyTheSelectionAndNameThemselves) {
    // A tile without a subtitle must leave that part out of its accessibility label, with no
    // trailing separator: "名前、t1".
    const auto none = [](int) { return std::optional<std::string>(); };
    const auto sub = [](int o) { return std::optional<std::string>(std::to_string(o) + " Mbps"); };
    const auto title = [](int o) { return "t" + std::to_string(o); };
    auto tiles = optionTiles(std::vector<int>{1, 2, 3}, 2, "画質", title, sub);
    ASSERT_EQ(tiles.size(), 3u);
    EXPECT_FALSE(tiles[0].selected);
    EXPECT_TRUE(tiles[1].selected);
    EXPECT_EQ(tiles[1].accessibilityLabel, "画質、t2、2 Mbps");
    // 9 is not among the options, so no tile is marked; the selection does not fall back to the
    // first or nearest one.
    tiles = optionTiles(std::vector<int>{1, 2}, 9, "名前", title, none);
    EXPECT_FALSE(tiles[0].selected || tiles[1].selected);
    EXPECT_EQ(tiles[0].accessibilityLabel, "名前、t1");
    EXPECT_TRUE(optionTiles(std::vector<int>{}, 1, "x", title, none).empty());
}

TEST(PaneKit, GlyphsAndBars) {
    struct Case {
        int level;
        std::vector<bool> filled;
    };
    // A bar is filled when its number is not above the level. Levels outside 0 to 3 are accepted:
    // -1 fills none and 7 fills all three. Bars count from 1, hence the bar - 1 when reading the
    // expected values.
    for (const auto& c : std::vector<Case>{{-1, {false, false, false}},
                                           {0, {false, false, false}},
                                           {2, {true, true, false}},
                                           {3, {true, true, true}},
                                           {7, {true, true, true}}})
        for (int bar = 1; bar <= 3; ++bar)
            EXPECT_EQ(levelBarFilled(c.level, bar), c.filled[bar - 1]) << c.level << " " << bar;
    EXPECT_EQ(levelBarHeight(1), 9);
    EXPECT_EQ(levelBarHeight(3), 19);
    using G = GlyphPart;
    // The order of the parts is compared too: the phone comes before the mac for left and after it
    // for right. With no placement chosen, a dashed outline stands where the phone would.
    EXPECT_EQ(placementGlyphParts(std::nullopt), (std::vector<G>{G::dashedOutline, G::mac}));
    EXPECT_EQ(placementGlyphParts(PhonePlacement::left), (std::vector<G>{G::phone, G::mac}));
    EXPECT_EQ(placementGlyphParts(PhonePlacement::right), (std::vector<G>{G::mac, G::phone}));
    EXPECT_EQ(infoButtonLabel("なめらかさを優先"), "「なめらかさを優先」の詳しい説明");
    EXPECT_EQ(infoButtonValue(true), "開いています");
    EXPECT_EQ(infoButtonSymbol(false), "info.circle");
}

TEST(PaneKit, LinkRowShowsTheFirstDetailThatFits) {
    struct Case {
        std::vector<double> widths;
        double available;
        std::optional<std::size_t> shown;
    };
    // The widths are tried in order and the first that fits wins: with 120 and 40, a space of 130
    // takes index 0 and a space of 100 takes index 1. Where none fits, the last one is still
    // shown, as with a space of 10. No details at all give no index.
    for (const auto& c : std::vector<Case>{{{}, 100, std::nullopt},
                                           {{120, 40}, 130, 0},
                                           {{120, 40}, 100, 1},
                                           {{120, 40}, 10, 1},
                                           {{50}, 10, 0}})
        EXPECT_EQ(firstFittingDetail(c.widths, c.available), c.shown) << c.available;
}

TEST(DisplaySettings, TextSizeTilesAndDetailFollowThePhone) {
    PaneRig rig;
    // This is a copy, so a change to it reaches the panes only once with() has stored it back.
    auto live = rig.state().live;
    live.receiverReadsNative = false;
    rig.with(&ModelState::live, live).with(&ModelState::textSize, TextSizePreference::native);
    auto pane = DisplaySettingsPaneModel::of(*rig.model);
    // A phone that cannot read the native size gets no tile for it. The stored choice is native
    // here, so none of the three remaining tiles is selected, and the detail ends by telling how
    // the choice becomes available.
    ASSERT_EQ(pane.textSizeTiles.size(), 3u);
    for (const auto& tile : pane.textSizeTiles) EXPECT_FALSE(tile.selected);
    EXPECT_TRUE(pane.textSizeDetail.ends_with(
        "|「等倍」は、|iPhone の Duvela を|アップデートすると|選べます。"));
    // Hiding the tile must not rewrite the stored choice, which applies again once the phone reads
    // the native size.
    EXPECT_EQ(rig.state().textSize, TextSizePreference::native);

    live.receiverReadsNative = true;
    // Standard and spacious share 1000 by 700 on purpose: choosing either must add a sentence
    // naming the other. Large has a size of its own, so its detail is the plain text with nothing
    // added.
    live.textSizeModes = {{TextSizePreference::large, {800, 600}},
                          {TextSizePreference::standard, {1000, 700}},
                          {TextSizePreference::spacious, {1000, 700}},
                          {TextSizePreference::native, {1200, 900}}};
    rig.with(&ModelState::live, live);
    struct Case {
        TextSizePreference chosen;
        std::string ending;
    };
    for (const auto& c : std::vector<Case>{
             {TextSizePreference::spacious,
              "|この iPhone では、|「標準」と|同じ大きさに|なります。"},
             {TextSizePreference::standard,
              "|この iPhone では、|「広く」と|同じ大きさに|なります。"},
             {TextSizePreference::large, textSizeDetail(TextSizePreference::large)}}) {
        rig.with(&ModelState::textSize, c.chosen);
        pane = DisplaySettingsPaneModel::of(*rig.model);
        EXPECT_EQ(pane.textSizeTiles.size(), 4u);
        EXPECT_TRUE(pane.textSizeDetail.ends_with(c.ending)) << pane.textSizeDetail;
        EXPECT_TRUE(pane.textSizeDetail.starts_with(textSizeDetail(c.chosen)));
    }
}

TEST(DisplaySettings, PlacementDetailMatrix) {
    struct Case {
        Choice choice;
        std::optional<MacSide> macSide;
        std::string detail;
    };
    // The live state gives the Mac's side as seen from the phone, while the texts give the phone's
    // side, so the two are opposites: MacSide::below reads as 上. Left with MacSide::right
    // therefore agrees and shows the hint alone, while left with MacSide::left means that the
    // phone stands on the right, and the failure text follows. An unknown side is never reported
    // as a failure.
    const std::vector<Case> cases = {
        {Choice::automatic, std::nullopt, automaticText},
        {Choice::automatic, MacSide::below, automaticText + "|今は|上に|あります。"},
        {Choice::left, std::nullopt, leftHint},
        {Choice::left, MacSide::right, leftHint},
        {Choice::right, MacSide::left, rightHint},
        {Choice::left, MacSide::left, leftHint + "|今は|右に|あります。|" + failText},
        {Choice::right, MacSide::above, rightHint + "|今は|下に|あります。|" + failText},
    };
    for (const auto& c : cases) {
        PaneRig rig;
        rig.model->setPlacement(c.choice);
        // Copied after setPlacement, so that storing it back does not undo anything the setter
        // changed in it.
        auto live = rig.state().live;
        live.macSide = c.macSide;
        rig.with(&ModelState::live, live);
        const auto pane = DisplaySettingsPaneModel::of(*rig.model);
        EXPECT_EQ(pane.placementDetail, c.detail);
        // The tiles and the placements run in parallel, and the same index must mean the same
        // choice in both.
        for (std::size_t i = 0; i < pane.placements.size(); ++i)
            EXPECT_EQ(pane.placementTiles[i].selected, pane.placements[i] == c.choice);
    }
}

TEST(DisplaySettings, RowAndPaneTextsWhileListeningAndStreaming) {
    PaneRig rig;
    auto row = DisplaySettingsRowModel::of(*rig.model);
    EXPECT_EQ(row.summary, "文字 標準、画質 " + streamQualityTitle(StreamQuality::standard));
    EXPECT_TRUE(
        row.accessibilityLabel.starts_with("iPhone の画面の設定。文字の大きさ 標準、画質 "));
    EXPECT_TRUE(row.accessibilityLabel.ends_with("、置く側 おまかせ"));
    auto pane = DisplaySettingsPaneModel::of(*rig.model);
    EXPECT_EQ(pane.subtitle, "つないだときに、|この設定で|表示します。");
    // Before a stream there is no mode to report, so the resolution is absent instead of an empty
    // text.
    EXPECT_FALSE(pane.resolution);
    EXPECT_EQ(pane.qualityTiles[1].accessibilityLabel,
              "画質、" + streamQualityTitle(StreamQuality::standard) + "、" +
                  streamQualityRateText(StreamQuality::standard));

    // The mode, the network flag and the streaming phase are set together. The flag then shows in
    // two places, the end of the row's summary and the end of the pane's quality detail, and the
    // mode 1068 by 751 becomes the resolution line.
    auto live = rig.state().live;
    live.mode = LogicalSize{1068, 751};
    live.networkReduced = true;
    rig.with(&ModelState::live, live)
        .with(&ModelState::phase, MacAppModel::Phase::streaming(testing::testPeer()));
    row = DisplaySettingsRowModel::of(*rig.model);
    EXPECT_TRUE(row.summary.ends_with("（調整中）"));
    pane = DisplaySettingsPaneModel::of(*rig.model);
    EXPECT_EQ(pane.subtitle, "変えると、|すぐに|iPhone に|映ります。");
    EXPECT_EQ(pane.resolution, "解像度 1068 × 751");
    EXPECT_TRUE(pane.qualityDetail.ends_with("|通信に|合わせて|送る量を|減らしています。"));
}

TEST(DisplaySettings, BackReturnsWhereThePaneWasOpenedFrom) {
    PaneRig rig;
    // Opened without the settings pane, so going back closes the display settings and opens
    // nothing.
    openDisplaySettings(*rig.model);
    backFromDisplaySettings(*rig.model);
    EXPECT_FALSE(rig.state().showDisplaySettings || rig.state().showSettings);

    rig.with(&ModelState::showSettings, true);
    // This way of opening swaps one pane for the other and remembers where it came from in
    // displaySettingsFromSettings. Going back reads that flag to show the settings again and then
    // clears it, or a later opening from elsewhere would return to the wrong place.
    openDisplaySettingsFromSettings(*rig.model);
    EXPECT_TRUE(rig.state().showDisplaySettings);
    EXPECT_FALSE(rig.state().showSettings);
    backFromDisplaySettings(*rig.model);
    EXPECT_TRUE(rig.state().showSettings);
    EXPECT_FALSE(rig.state().showDisplaySettings || rig.state().displaySettingsFromSettings);
}

TEST(SettingsPane, InputRowsAndDeviceCount) {
    struct Case {
        bool touch, permitted, relevant;
        bool permissionRow, keyboard;
    };
    // The permission row needs all three: touch input accepted, the pointer not yet permitted, and
    // the permission relevant. The keyboard toggle follows touch input alone.
    for (const auto& c : std::vector<Case>{{false, false, true, false, false},
                                           {true, false, true, true, true},
                                           {true, true, true, false, true},
                                           {true, false, false, false, true}}) {
        PaneRig rig;
        rig.with(&ModelState::acceptTouchInput, c.touch)
            .with(&ModelState::pointerPermitted, c.permitted)
            .with(&ModelState::pointerRelevant, c.relevant);
        const auto pane = SettingsPaneModel::of(rig.state());
        EXPECT_EQ(pane.showsPermissionRow, c.permissionRow);
        EXPECT_EQ(pane.showsKeyboardToggle, c.keyboard);
    }
    PaneRig rig;
    rig.with(&ModelState::devices, std::vector<PairedDevice>{});
    EXPECT_EQ(SettingsPaneModel::of(rig.state()).devicesLinkDetail, "まだありません");
    rig.with(&ModelState::devices, std::vector<PairedDevice>{{"a", "A", std::nullopt, {}},
                                                             {"b", "B", std::nullopt, {}},
                                                             {"c", "C", std::nullopt, {}}});
    // A device and the one it is paired with in a pending replacement count as one: three devices
    // less one pair member gives "2 台".
    rig.with(&ModelState::pendingReplacements, std::map<std::string, std::string>{{"c", "a"}});
    EXPECT_EQ(SettingsPaneModel::of(rig.state()).devicesLinkDetail, "2 台");
}

TEST(MoreSettings, LoginDetailPrecedence) {
    const std::string move = "「~/Applications」へ|移してから|選べます。";
    const std::string approve =
        "デスクトップの|設定の|「自動起動」で|Duvela を|許可してください。";
    using L = LoginItemStatus;
    struct Case {
        L status;
        bool misplaced;
        std::optional<std::string> error;
        bool on, enabled;
        std::optional<std::string> detail;
        bool approval;
    };
    // An error takes the place of any other detail. After it comes the request for approval, and
    // the advice to move the application only when the item is off and the copy is misplaced. That
    // last state also disables the toggle, while an item that is already on stays enabled so that
    // it can be turned off. The approval button follows the status alone, so it remains even when
    // an error hides the approval text.
    const std::vector<Case> cases = {
        {L::enabled, false, std::nullopt, true, true, std::nullopt, false},
        {L::requiresApproval, false, std::nullopt, true, true, approve, true},
        {L::notRegistered, true, std::nullopt, false, false, move, false},
        {L::notFound, true, std::nullopt, false, false, move, false},
        {L::enabled, true, std::nullopt, true, true, std::nullopt, false},
        {L::requiresApproval, true, std::nullopt, true, true, approve, true},
        {L::notRegistered, true, "変えられませんでした（x）", false, false,
         "変えられませんでした（x）", false},
        {L::requiresApproval, false, "e", true, true, "e", true},
        {L::notRegistered, false, std::nullopt, false, true, std::nullopt, false},
    };
    for (const auto& c : cases) {
        PaneRig rig;
        rig.with(&ModelState::loginItemStatus, c.status)
            .with(&ModelState::runningFromMisplacedCopy, c.misplaced)
            .with(&ModelState::loginItemError, c.error);
        const auto toggle = LoginItemToggleModel::of(rig.state());
        EXPECT_EQ(toggle.isOn, c.on);
        EXPECT_EQ(toggle.enabled, c.enabled);
        EXPECT_EQ(toggle.detail, c.detail);
        EXPECT_EQ(toggle.showsApprovalButton, c.approval);
    }
}

TEST(MoreSettings, LingerMenuKeepsAStrangeStoredValueWithoutWritingIt) {
    struct Case {
        double stored;
        std::vector<std::string> texts;
    };
    // A stored value outside the three standard ones gets a fourth entry at the end. Its text
    // drops the fraction instead of rounding, so 59.9 reads "59 秒", and 600 is given in minutes.
    for (const auto& c : std::vector<Case>{{30, {"10 秒", "30 秒", "2 分"}},
                                           {45, {"10 秒", "30 秒", "2 分", "45 秒"}},
                                           {59.9, {"10 秒", "30 秒", "2 分", "59 秒"}},
                                           {600, {"10 秒", "30 秒", "2 分", "10 分"}}}) {
        const auto entries = lingerEntries(c.stored);
        std::vector<std::string> texts;
        for (const auto& e : entries) texts.push_back(e.text);
        EXPECT_EQ(texts, c.texts);
        for (const auto& e : entries) {
            // Choosing the extra entry writes nothing; writing back what its text says would turn
            // a stored 59.9 into 59.
            if (e.extra) {
                EXPECT_EQ(lingerWrite(e, c.stored), std::nullopt);
            }
        }
        EXPECT_EQ(lingerWrite(entries[2], c.stored), 120.0);
    }
    // The entry that matches the stored value writes nothing either, so choosing it again leaves
    // the store untouched.
    EXPECT_EQ(lingerWrite(lingerEntries(30)[1], 30), std::nullopt);
}

}  // namespace
}  // namespace duvela::panes
