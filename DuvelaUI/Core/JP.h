// Japanese text shown through ordinary text views (outside the phrase layout): a test for
// Japanese script and the rule that keeps the phrases of a marked text together.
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

}  // namespace duvela::JP
