// User-perceived characters (extended grapheme clusters, ICU's boundaries) of UTF-8 text, as
// the phrase rules look at them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace duvela::graphemes {

std::vector<std::u32string> split(std::string_view utf8);

// One scalar below U+0080, or the CR LF pair.
bool isASCII(std::u32string_view character);
bool isASCIILetterOrDigit(std::u32string_view character);
// The Unicode White_Space property of the character's first scalar (U+3000 and line breaks
// included).
bool isWhitespace(std::u32string_view character);

}  // namespace duvela::graphemes
