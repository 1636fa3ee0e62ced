#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DuvelaUI/Core/PhraseText.h"

namespace duvela {
namespace {

using Phrases = std::vector<std::string>;

TEST(PhraseText, JoiningRuleAddsOneSpaceWhereLatinMeetsJapaneseOrLatin) {
    struct Case {
        const char* line;
        Phrases expected;
    };
    const Case cases[] = {
        {"Mac|の|画面", {"Mac ", "の", "画面"}},    // Latin before Japanese
        {"画面|Mac", {"画面 ", "Mac"}},             // Japanese before Latin
        {"設定。|Mac", {"設定。", "Mac"}},          // Japanese punctuation
        {"Wi-Fi|（5GHz）", {"Wi-Fi", "（5GHz）"}},  // full-width parenthesis
        {"(a)|b", {"(a) ", "b"}},                   // Latin closer
        {"a,|b", {"a, ", "b"}},
        {"a|(b)", {"a ", "(b)"}},  // Latin opener
        {"a|\"b\"", {"a ", "\"b\""}},
        {"a|-b", {"a", "-b"}},  // a hyphen joins
        {"1.|2", {"1. ", "2"}},
        {"a| b", {"a", " b"}},  // a space is already there
        {"a |b", {"a ", "b"}},
        {"画面|\u3000Mac", {"画面", "\u3000Mac"}},  // ideographic space is whitespace
        {"|a||b|", {"a ", "b"}},                    // empty pieces vanish
        {"a", {"a"}},
        {"", {}},
        {"あ|い", {"あ", "い"}},
        {"é|a", {"é ", "a"}},  // any non-ASCII letter counts as Japanese side
        {"a|é", {"a ", "é"}},
        {"a!|b", {"a! ", "b"}},
        {"!|(", {"! ", "("}},
        {"(|a", {"(", "a"}},  // an opener does not take a space after it
        {"\U0001F600|a", {"\U0001F600 ", "a"}},
        // Each pair is decided on the phrases as given: the middle one gets no second space.
        {"a|b|c", {"a ", "b ", "c"}},
        // Escaped marks from outside text are literal characters of one phrase.
        {"名前\\|<b>|さん", {"名前|<b>", "さん"}},  // ">" is no letter
    };
    for (const Case& c : cases) EXPECT_EQ(PhraseText::phrasesOfLine(c.line), c.expected) << c.line;
}

TEST(PhraseText, PlainTextJoinsLinesWithASpaceOnlyAfterLatin) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"", ""},
        {"Mac|の|画面", "Mac の画面"},
        {"a|b\nc", "a b c"},
        {"あ|い\nう", "あいう"},
        {"画面\nMac", "画面Mac"},
        {"Mac\n画面", "Mac 画面"},
        {"a\n\nb", "a b"},
        {"a \nb", "a b"},
        {"a\n", "a "},  // the empty last line adds its space too
        {"\na", "a"},
        {"名前\\|<b>|さん", "名前|<b>さん"},
    };
    for (const Case& c : cases) EXPECT_EQ(PhraseText::plainText(c.text), c.expected) << c.text;
}

TEST(PhraseText, LinesKeepEveryLineFeed) {
    EXPECT_EQ(PhraseText::lines("a\n\nb\n"), (Phrases{"a", "", "b", ""}));
    EXPECT_EQ(PhraseText::lines(""), (Phrases{""}));
}

TEST(PhraseText, OutsideTextKeepsItsMarksAndLosesItsLineBreaks) {
    struct Case {
        const char* outside;
        const char* escaped;
        const char* plainInMarkedText;
    };
    const Case cases[] = {
        {"Taro|iPhone", "Taro\\|iPhone", "「Taro|iPhone」を|消す"},
        {"a\\b", "a\\\\b", "「a\\b」を|消す"},
        {"a\\|b", "a\\\\\\|b", "「a\\|b」を|消す"},
        {"two\nlines", "two lines", "「two lines」を|消す"},
        {"crlf\r\nend\r", "crlf end ", "「crlf end 」を|消す"},
        {"<b>名前</b>", "<b>名前</b>", "「<b>名前</b>」を|消す"},
    };
    for (const Case& c : cases) {
        const std::string escaped = PhraseText::escapeOutsideText(c.outside);
        EXPECT_EQ(escaped, c.escaped) << c.outside;
        const std::string marked = "「" + escaped + "」を|消す";
        std::string expected = c.plainInMarkedText;
        expected.erase(expected.rfind('|'), 1);
        EXPECT_EQ(PhraseText::plainText(marked), expected) << c.outside;
    }
}

TEST(PhraseText, InitialisersKeepTheTextAndSpacing) {
    EXPECT_EQ(PhraseText::initVerbatim("a|b").text, "a|b");
    EXPECT_EQ(PhraseText::initVerbatim("a|b").lineSpacing, 5);
    EXPECT_EQ(PhraseText::initLocalized({"あ|い"}, 1).text, "あ|い");
    EXPECT_EQ(PhraseText::initLocalized({"あ|い"}, 1).lineSpacing, 1);
}

}  // namespace
}  // namespace duvela
