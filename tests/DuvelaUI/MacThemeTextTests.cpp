/*
 * Pins the fixed Japanese texts and the small lookups behind them: millisecond readouts, option
 * labels, stored placement values, the glow for a phase, route symbols and the share text. The
 * tests call functions directly with set inputs and compare the results with literals, mostly
 * through local case tables. They share no state, so they can run in any order. A deliberate
 * change of wording has to be made here as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "DuvelaUI/Core/ConnectionRouteDisplay.h"
#include "DuvelaUI/Core/DuvelaShare.h"
#include "DuvelaUI/Core/MacThemeTexts.h"
#include "DuvelaUI/Core/PhraseText.h"

namespace duvela {
namespace {

// Halves round up, not to the even neighbour: 1.5 gives 2, and 2.5 gives 3 where rounding to even
// would give 2. The cap holds at 60000, which 59999.6 reaches by rounding and 1'000'000 by being
// cut.
TEST(MillisecondsText, RoundsCapsAndNamesTheSmallAndTheUnknown) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        const char* expected;
    };
    // Minus infinity must give "-" although it is below 1, so the test for non-finite values has
    // to win over the one for small values.
    const Case cases[] = {
        {0.4, "1 ms 未満"},      {-3, "1 ms 未満"},   {0, "1 ms 未満"}, {1, "1 ms"},
        {1.5, "2 ms"},           {2.49, "2 ms"},      {2.5, "3 ms"},    {59999.6, "60000 ms"},
        {1'000'000, "60000 ms"}, {std::nan(""), "-"}, {inf, "-"},       {-inf, "-"},
    };
    for (const Case& c : cases) EXPECT_EQ(millisecondsText(c.value), c.expected) << c.value;
}

TEST(MacThemeTexts, OptionTextsAreTheInterfaceTexts) {
    EXPECT_EQ(phoneSideLabel(PhoneSide::left), "置く側 左");
    EXPECT_EQ(phoneSideLabel(PhoneSide::below), "置く側 下");
    // The phrase marks are part of the expected text: moving a "|" fails here even when the
    // sentence reads the same.
    EXPECT_EQ(phoneSideDragHint(PhoneSide::above),
              "ウインドウを、|この画面の|上端の|先へ|ドラッグすると、|iPhone に|移ります。");
    EXPECT_EQ(phoneSideCurrentSideText(PhoneSide::right), "今は|右に|あります。");
    EXPECT_EQ(placementChoiceTitle(PlacementChoice::automatic), "おまかせ");
    // The flag picks the side: false describes the leftmost screen, true the rightmost.
    EXPECT_EQ(placementChoiceHint(false),
              "いちばん左の|画面の|左端の|先へ|ポインタを|動かすと、|iPhone の|画面に|移ります。");
    EXPECT_EQ(placementChoiceHint(true),
              "いちばん右の|画面の|右端の|先へ|ポインタを|動かすと、|iPhone の|画面に|移ります。");
    EXPECT_EQ(textSizeTitle(TextSizePreference::spacious), "広く");
    EXPECT_EQ(textSizeDetail(TextSizePreference::native),
              "iPhone の画素と|1 対 1 で|映します。|いちばん|くっきり|しますが、|文字は|いちばん|"
              "小さくなります。");
    EXPECT_EQ(streamQualityTitle(StreamQuality::saver), "省データ");
    EXPECT_EQ(streamQualityRateText(StreamQuality::high), "約 35 Mbps");
    EXPECT_EQ(streamQualityDetail(StreamQuality::standard), "ふだんの設定です。");
    // Every phrase-marked option text reads as one sentence without stray spaces.
    EXPECT_EQ(PhraseText::plainText(phoneSideDragHint(PhoneSide::left)),
              "ウインドウを、この画面の左端の先へドラッグすると、iPhone に移ります。");
    // Wording is pinned above for native alone; this loop makes sure no listed size comes without
    // a detail text.
    for (TextSizePreference size : allTextSizePreferences)
        EXPECT_FALSE(textSizeDetail(size).empty());
}

// Matching is exact and case-sensitive. The raw value of automatic is "auto", so the enumerator's
// own name is refused just like "Right" and the empty string.
TEST(MacThemeTexts, PlacementChoiceComesOnlyFromItsExactRawValues) {
    struct Case {
        const char* raw;
        std::optional<PlacementChoice> expected;
    };
    const Case cases[] = {{"auto", PlacementChoice::automatic},
                          {"left", PlacementChoice::left},
                          {"right", PlacementChoice::right},
                          {"Right", std::nullopt},
                          {"", std::nullopt},
                          {"automatic", std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(placementChoiceFromRawValue(c.raw), c.expected) << c.raw;
    // Writing and reading must stay inverse: a choice whose raw value is changed on one side only
    // fails here.
    for (PlacementChoice choice : allPlacementChoices)
        EXPECT_EQ(placementChoiceFromRawValue(rawValue(choice)), choice);
}

TEST(MacThemeTexts, GlowFollowsThePhase) {
    struct Case {
        PhaseKind phase;
        PairHeroGlow glow;
    };
    // Case is spelled out in each row because a range-for cannot deduce the element type from bare
    // nested braces. The phase is cast to int so that a failure can print it, as a scoped enum has
    // no stream output of its own.
    for (const Case& c :
         {Case{PhaseKind::preparing, PairHeroGlow::growing},
          Case{PhaseKind::streaming, PairHeroGlow::on},
          Case{PhaseKind::lingering, PairHeroGlow::dim}, Case{PhaseKind::failed, PairHeroGlow::off},
          Case{PhaseKind::stopped, PairHeroGlow::off},
          Case{PhaseKind::listening, PairHeroGlow::dim}})
        EXPECT_EQ(glowForPhase(c.phase), c.glow) << static_cast<int>(c.phase);
}

TEST(ConnectionRouteDisplay, EveryRouteHasOneSymbolAndTitle) {
    struct Case {
        ConnectionRoute route;
        const char* symbol;
        const char* title;
    };
    for (const Case& c :
         {Case{ConnectionRoute::wifi, "wifi", "Wi-Fi"},
          Case{ConnectionRoute::tethering, "personalhotspot", "テザリング"},
          Case{ConnectionRoute::cable, "cable.connector", "ケーブル"},
          Case{ConnectionRoute::direct, "antenna.radiowaves.left.and.right", "直接"},
          Case{ConnectionRoute::other, "network", "ネットワーク"}}) {
        const auto shown = ConnectionRouteDisplay::of(c.route);
        EXPECT_EQ(shown.symbol, c.symbol);
        EXPECT_EQ(shown.title, c.title);
    }
}

// Only the first language decides: {"ja", "en"} stays on the root page although English is in the
// list.
TEST(DuvelaShare, TheEnglishPageOnlyForAnEnglishFirstLanguage) {
    const std::string root = DuvelaShare::siteRoot();
    // The expected addresses below are built as root + "en/", so a root without its final slash
    // would run into the "en". ASSERT stops the test before the table would repeat that failure.
    ASSERT_TRUE(root.ends_with("/"));
    EXPECT_TRUE(root.starts_with("https://"));
    struct Case {
        std::vector<std::string> languages;
        std::string expected;
    };
    // Region tags count as English with a hyphen or an underscore, and an empty list falls back to
    // the root page.
    const Case cases[] = {
        {{"en"}, root + "en/"},
        {{"en-GB", "ja"}, root + "en/"},
        {{"en_US"}, root + "en/"},
        {{"ja", "en"}, root},
        {{"de"}, root},
        {{}, root},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DuvelaShare::siteURL(c.languages), c.expected) << c.languages.size();
    EXPECT_TRUE(DuvelaShare::siteURL({"en-GB"}).ends_with("/en/"));
    const std::string share = DuvelaShare::shareText({"ja"});
    EXPECT_EQ(share, DuvelaShare::message() + "\n" + root);
    // Given the equality above, a single line feed means that neither the message nor the address
    // contains one.
    EXPECT_EQ(std::count(share.begin(), share.end(), '\n'), 1);
    // The first piece is a std::string because two plain literals cannot be joined with +.
    EXPECT_EQ(
        DuvelaShare::message(),
        std::string("iPhone を Mac のもう一枚のディスプレイにする Duvela。") +
            "Mac のウインドウを、ドラッグして移せます。Mac と iPhone の両方に入れて使います。" +
            "基本の機能は無料で、アカウントは不要です。" +
            "映像は Mac と iPhone のあいだだけで送り、インターネットには出ません。");
    // Only the presence of "@" is checked, so the address can change without touching this test.
    EXPECT_NE(DuvelaShare::supportAddress().find('@'), std::string::npos);
}

}  // namespace
}  // namespace duvela
