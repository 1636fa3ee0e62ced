// Unicode helpers over UTF-8 text for the readers of peer text: scalars, user-perceived
// characters (extended grapheme clusters, by ICU's rules) and back to UTF-8. Ill-formed UTF-8
// reads as U+FFFD, as text repaired on receipt would.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace duvela::unicode {

bool isValidUTF8(std::string_view text);
// At most `limit` scalars of `text`.
std::u32string scalars(std::string_view text, std::size_t limit = std::u32string::npos);
std::string utf8(std::u32string_view scalars);
// How many scalars the first `characters` user-perceived characters of `scalars` take.
std::size_t scalarsInFirstCharacters(std::u32string_view scalars, std::size_t characters);
// The number of user-perceived characters of `text`.
std::size_t characterCount(std::string_view text);
// Where each user-perceived character of `scalars` ends, as scalar offsets in order.
std::vector<std::size_t> characterEnds(std::u32string_view scalars);

}  // namespace duvela::unicode
