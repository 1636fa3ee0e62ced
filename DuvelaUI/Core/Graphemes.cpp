/*
 * Cuts UTF-8 text into user-perceived characters held as UTF-32, and classifies them for the
 * phrase rules; the classifiers expect one character, not a whole text.
 */
#include "DuvelaUI/Core/Graphemes.h"

#include <unicode/uchar.h>

#include "DuvelaProtocol/UnicodeText.h"

namespace duvela::graphemes {

std::vector<std::u32string> split(std::string_view utf8) {
    const std::u32string scalars = unicode::scalars(utf8);
    std::vector<std::u32string> characters;
    std::size_t start = 0;
    // Each end is the next start, so the pieces joined in order give back all the decoded scalars.
    for (std::size_t end : unicode::characterEnds(scalars)) {
        characters.emplace_back(scalars.substr(start, end - start));
        start = end;
    }
    return characters;
}

bool isASCII(std::u32string_view character) {
    if (character.size() == 1) return character[0] < 0x80;
    return character == U"\r\n";
}

bool isASCIILetterOrDigit(std::u32string_view character) {
    if (character.size() != 1) return false;
    const char32_t c = character[0];
    return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9');
}

bool isWhitespace(std::u32string_view character) {
    // The empty test must come first, as character[0] needs a scalar.
    return !character.empty() && u_isUWhiteSpace(static_cast<UChar32>(character[0]));
}

}  // namespace duvela::graphemes
