#include <gtest/gtest.h>

#include <string>

#include "DuvelaUI/Core/JP.h"
#include "DuvelaUI/Core/PhraseText.h"
#include "DuvelaUI/Core/Theme.h"

namespace duvela {
namespace {

const std::string wj = "\u2060";

TEST(Theme, HexColoursAreTheBytesOverTwoHundredFiftyFive) {
    EXPECT_EQ(Duvela::color(245 * 65536 + 243 * 256 + 239), Duvela::text);
    EXPECT_EQ(Duvela::color(0xAB'F5F3EF), Duvela::text);
    EXPECT_EQ(Duvela::color(0xFFFFFFFF'00000000ull), Duvela::background);
    const Color half = Duvela::color(0x80FF00, 0.5);
    EXPECT_DOUBLE_EQ(half.red, 128 / 255.0);
    EXPECT_DOUBLE_EQ(half.green, 1.0);
    EXPECT_DOUBLE_EQ(half.blue, 0.0);
    EXPECT_DOUBLE_EQ(half.opacity, 0.5);
    struct Case {
        Color color;
        int r, g, b;
    };
    for (const Case& c :
         {Case{Duvela::secondaryText, 163, 158, 150}, Case{Duvela::glow, 255, 180, 90},
          Case{Duvela::glowLight, 255, 241, 214}, Case{Duvela::warning, 255, 138, 122}})
        EXPECT_EQ(c.color, (Color{c.r / 255.0, c.g / 255.0, c.b / 255.0, 1}));
    EXPECT_EQ(Duvela::desktopGradient.stops[1].color, (Color{17 / 255.0, 26 / 255.0, 46 / 255.0}));
}

TEST(JP, ContainsJapaneseAtTheRangeEdges) {
    struct Case {
        const char* text;
        bool expected;
    };
    const Case cases[] = {
        {"", false},         {"Mac Wi-Fi", false}, {"\u2FFF", false}, {"\u3000", true},
        {"\u30FF", true},    {"\u3100", false},    {"\u33FF", false}, {"\u3400", true},
        {"\u4DBF", true},    {"\u4DC0", false},    {"\u4E00", true},  {"\u9FFF", true},
        {"\uA000", false},   {"\uF8FF", false},    {"\uF900", true},  {"\uFAFF", true},
        {"\uFB00", false},   {"\uFF00", true},     {"\uFFEF", true},  {"\uFFF0", false},
        {"iPhone を", true}, {"é😀", false},
    };
    for (const Case& c : cases) EXPECT_EQ(JP::containsJapanese(c.text), c.expected) << c.text;
}

TEST(JP, KeepPhrasesJoinsJapanesePiecesAndDropsTheMarks) {
    struct Case {
        std::string marked, expected;
    };
    const Case cases[] = {
        {"", ""},
        {"Mac Wi-Fi", "Mac Wi-Fi"},
        {"あい|うえ", "あ" + wj + "い" + "う" + wj + "え"},
        {"iPhone を|使う", "i" + wj + "P" + wj + "h" + wj + "o" + wj + "n" + wj + "e" + wj + " " +
                               wj + "を" + "使" + wj + "う"},
        {"Mac|Wi-Fi", "MacWi-Fi"},
        {"|あ||い|", "あい"},
        {"あ", "あ"},
        // A family emoji is one character of several scalars: never split.
        {"あ\U0001F468\u200D\U0001F469\u200D\U0001F467",
         "あ" + wj + "\U0001F468\u200D\U0001F469\u200D\U0001F467"},
        // An escaped mark from outside text stays a literal mark.
        {"a\\|b|c", "a|bc"},
    };
    for (const Case& c : cases) EXPECT_EQ(JP::keepPhrases(c.marked), c.expected) << c.marked;
    EXPECT_EQ(JP::keepPhrases(LocalizedKey{"あい|う"}), "あ" + wj + "いう");
}

// An unmarked text gets marks only between phrases, and the layout shows it exactly as written.
TEST(JP, MarkPhrasesBreaksBetweenPhrasesAndKeepsTheText) {
    struct Case {
        std::string plain;
        std::string marked;
    };
    const Case cases[] = {
        {"元に戻せません。次のものを消します。", "元に|戻せません。|次のものを|消します。"},
        {"画面収録とシステムオーディオ録音、アクセシビリティ",
         "画面収録と|システムオーディオ録音、|アクセシビリティ"},
        {"記録（ログと、macOS が残した Duvela のクラッシュの記録）と Duvela は",
         "記録|（ログと、|macOS が|残した |Duvela の|クラッシュの|記録）と |Duvela は"},
        {"・登録した iPhone とつなぐための鍵（キーチェーン）\n\n・Duvela の設定",
         "・登録した |iPhone とつなぐための|鍵|（キーチェーン）\n\n・Duvela の|設定"},
        {"「ネットワーク」→「ファイアウォール」→「オプション」",
         "「ネットワーク」|→|「ファイアウォール」|→|「オプション」"},
        {"しょっちゅうチェック", "しょっちゅう|チェック"},
        // Outside marks stay literal.
        {"a|b\\c", "a\\|b\\\\c"},
        {"", ""},
    };
    for (const Case& c : cases) {
        const std::string marked = JP::markPhrases(c.plain);
        EXPECT_EQ(marked, c.marked) << c.plain;
        const auto lines = PhraseText::lines(marked);
        std::string shown;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i > 0) shown += "\n";
            for (const auto& phrase : PhraseText::phrasesOfLine(lines[i])) shown += phrase;
        }
        EXPECT_EQ(shown, c.plain);
    }
}

}  // namespace
}  // namespace duvela
