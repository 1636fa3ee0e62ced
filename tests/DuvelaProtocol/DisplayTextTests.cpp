#include <gtest/gtest.h>

#include <string>

#include "DuvelaProtocol/DisplayText.h"

namespace duvela {
namespace {

TEST(DisplayText, CleansToOneBoundedLine) {
    const std::string seventy(70, 'a');
    struct Case {
        const char* name;
        std::string text;
        int max;
        std::string expected;
    };
    const Case cases[] = {
        {"whitespace runs", "  My\tiPhone\n ", 32, "My iPhone"},
        {"only blanks", " \t \u3164\u115F\u1160\uFFA0\u2800 ", 32, "FALLBACK"},
        {"empty", "", 32, "FALLBACK"},
        {"70 characters cut to 64", seventy, 64, std::string(64, 'a')},
        {"zero counts as one", "Phone", 0, "P"},
        {"negative counts as one", "Phone", -5, "P"},
        {"zero-width space between words", "My\u200BPhone", 32, "My Phone"},
        {"bidi override and line separator", "\u202Eevil\u2028name\u2029", 32, "evil name"},
        {"controls",
         std::string("a\0b\x7F"
                     "c\u0085d",
                     9),
         32, "a b c d"},
        {"combining marks stay with their letter", "e\u0301e\u0301e\u0301", 2, "e\u0301e\u0301"},
        // The zero-width joiner is a format character too, so a joined emoji falls apart.
        {"joined emoji", "\U0001F468\u200D\U0001F469x", 3, "\U0001F468 \U0001F469"},
        {"skin tone modifier stays", "\U0001F44D\U0001F3FDx", 1, "\U0001F44D\U0001F3FD"},
        {"flags pair up", "\U0001F1EF\U0001F1F5\U0001F1FA\U0001F1F8", 1, "\U0001F1EF\U0001F1F5"},
        {"Japanese", "　山田の　iPhone　", 32, "山田の iPhone"},
        {"invalid UTF-8 is repaired", "ab\xFF\xC0z", 32, "ab\uFFFD\uFFFDz"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DisplayText::clean(c.text, c.max, "FALLBACK"), c.expected) << c.name;
    // The fallback comes back exactly as given, even when it would not clean.
    EXPECT_EQ(DisplayText::clean("\t", 32, " two  spaces "), " two  spaces ");
}

TEST(DisplayText, LooksAtABoundedPrefixAndBoundsScalars) {
    // Only the first 8 × L scalars are looked at: a visible letter after that is never reached.
    EXPECT_EQ(DisplayText::clean(std::string(16, ' ') + "x", 2, "F"), "F");
    EXPECT_EQ(DisplayText::clean(std::string(15, ' ') + "x", 2, "F"), "x");
    // One character of many combining marks is cut to 4 × L scalars.
    std::string heavy = "a";
    for (int i = 0; i < 7; ++i) heavy += "\u0301";
    std::string four = "a\u0301\u0301\u0301";
    EXPECT_EQ(DisplayText::clean(heavy, 1, "F"), four);
}

TEST(DisplayText, LimitScalars) {
    EXPECT_EQ(DisplayText::limitScalars("abc", 3), "abc");
    EXPECT_EQ(DisplayText::limitScalars("a\u00E9\U0001F600z", 3), "a\u00E9\U0001F600");
    EXPECT_EQ(DisplayText::limitScalars("abc", 0), "");
    EXPECT_EQ(DisplayText::limitScalars("abc", -1), "");
}

}  // namespace
}  // namespace duvela
