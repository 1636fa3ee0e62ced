#include "DuvelaUI/Core/JP.h"

#include "DuvelaProtocol/UnicodeText.h"
#include "DuvelaUI/Core/Graphemes.h"
#include "DuvelaUI/Core/PhraseText.h"

namespace duvela::JP {

namespace {

bool isJapaneseScalar(char32_t c) {
    return (c >= 0x3000 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFF00 && c <= 0xFFEF);
}

constexpr char32_t wordJoiner = 0x2060;

}  // namespace

bool containsJapanese(std::string_view text) {
    for (char32_t c : unicode::scalars(text))
        if (isJapaneseScalar(c)) return true;
    return false;
}

std::string keepPhrases(std::string_view marked) {
    std::string result;
    for (const std::string& piece : phrase_detail::splitAtMarks(marked)) {
        if (!containsJapanese(piece)) {
            result += piece;
            continue;
        }
        std::u32string joined;
        bool first = true;
        for (const std::u32string& character : graphemes::split(piece)) {
            if (!first) joined += wordJoiner;
            joined += character;
            first = false;
        }
        result += unicode::utf8(joined);
    }
    return result;
}

std::string keepPhrases(LocalizedKey marked) {
    return keepPhrases(localized(marked));
}

}  // namespace duvela::JP
