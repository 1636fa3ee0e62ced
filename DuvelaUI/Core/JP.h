// Japanese text shown through ordinary text views (outside the phrase layout): a test for
// Japanese script and the rule that keeps the phrases of a marked text together; and the phrases
// of a text written without marks, for the phrase layout.
#pragma once

#include <string>
#include <string_view>

#include "DuvelaUI/Core/Localized.h"

namespace duvela::JP {

// True when a scalar of the UTF-8 text is kana, a CJK ideograph or CJK punctuation, or a
// half- or full-width form.
bool containsJapanese(std::string_view text);

// The marked text ("|" where a line may break) as plain text in which a Japanese run breaks only
// where a mark stood: its characters are bound together with word joiners. Adds no spaces.
std::string keepPhrases(std::string_view marked);
std::string keepPhrases(LocalizedKey marked);

// A plain text (alert texts, which carry no marks) marked where its Japanese phrases meet: after
// a clause's punctuation or a closing bracket, before an opening bracket or a bullet, after a
// space that ends a Latin word's run, and where kana endings give way to a new word's kanji or
// katakana. A word and its endings, and punctuation and what it closes, stay together. Its own
// "\" and "|" are escaped and its line feeds kept, so the layout shows exactly the text.
std::string markPhrases(std::string_view plain);

}  // namespace duvela::JP
