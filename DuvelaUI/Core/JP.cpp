/*
 * Controls where Japanese text may break, for two kinds of view. `markPhrases` classes each
 * character of a plain text and writes "|" where two neighbouring classes allow a break.
 * `keepPhrases` takes marked text and binds each Japanese piece with word joiners, leaving the
 * breaks between pieces. Both step by user-perceived characters, so a base and its combining marks
 * stay together.
 */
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

// What a character is to the phrase rule.
enum class Kind { space, hiragana, katakana, kanji, opener, clauseEnd, closer, sticky, other };

bool isIn(char32_t c, std::u32string_view set) {
    return set.find(c) != std::u32string_view::npos;
}

// The first scalar decides, and the order of the tests matters: the lists come before the ranges
// because some listed characters lie inside them. "っ" would otherwise count as hiragana, and "ー"
// and "・" as katakana.
Kind kindOf(std::u32string_view character) {
    if (character.empty()) return Kind::other;
    if (graphemes::isWhitespace(character)) return Kind::space;
    const char32_t c = character.front();
    // Small kana, the prolonged sound mark and iteration marks never begin a line.
    if (isIn(c, U"ぁぃぅぇぉっゃゅょゎゕゖァィゥェォッャュョヮヵヶーゝゞヽヾ々"))
        return Kind::sticky;
    if (isIn(c, U"、。，．！？!?")) return Kind::clauseEnd;
    if (isIn(c, U"」』）］】〕〉》｝”’：；…‥.,:;)]}")) return Kind::closer;
    if (isIn(c, U"「『（［【〔〈《｛“‘・([{")) return Kind::opener;
    if (c >= 0x3041 && c <= 0x309F) return Kind::hiragana;
    if ((c >= 0x30A0 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) ||
        (c >= 0xFF66 && c <= 0xFF9F))
        return Kind::katakana;
    if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
        (c >= 0xF900 && c <= 0xFAFF))
        return Kind::kanji;
    return Kind::other;
}

// Whether a line may break between two neighbouring characters. No break ever lands where the
// phrase layout would add a space, so the text shows as written.
bool breaksBetween(Kind before, Kind after) {
    // These vetoes win over the rules for `before`: "。」" stays whole although a clause end
    // otherwise allows a break after it.
    if (after == Kind::space || after == Kind::sticky || after == Kind::clauseEnd ||
        after == Kind::closer || before == Kind::opener)
        return false;
    switch (before) {
        case Kind::space:
            // A particle stays with the Latin word before it.
            return after != Kind::hiragana;
        case Kind::clauseEnd:
            return true;
        case Kind::closer:
            return after != Kind::hiragana;
        case Kind::hiragana:
            // In "食べる人" the only break falls before "人", where the kana ending meets a new kanji.
            return after == Kind::kanji || after == Kind::katakana || after == Kind::opener;
        default:
            return after == Kind::opener;
    }
}

}  // namespace

bool containsJapanese(std::string_view text) {
    for (char32_t c : unicode::scalars(text))
        if (isJapaneseScalar(c)) return true;
    return false;
}

std::string keepPhrases(std::string_view marked) {
    std::string result;
    for (const std::string& piece : phrase_detail::splitAtMarks(marked)) {
        // Joiners would also bind the words of a Latin piece together, so such a piece passes
        // unchanged and can still break at its spaces.
        if (!containsJapanese(piece)) {
            result += piece;
            continue;
        }
        std::u32string joined;
        bool first = true;
        for (const std::u32string& character : graphemes::split(piece)) {
            // Joiners go only between characters, never at a piece's ends, which must stay open to
            // a break.
            if (!first) joined += wordJoiner;
            joined += character;
            first = false;
        }
        result += unicode::utf8(joined);
    }
    return result;
}

std::string markPhrases(std::string_view plain) {
    std::string result;
    result.reserve(plain.size() + plain.size() / 4);
    Kind before = Kind::opener;  // nothing breaks before a line's first character
    for (const std::u32string& character : graphemes::split(plain)) {
        if (character == U"\n") {
            result += '\n';
            before = Kind::opener;
            continue;
        }
        const Kind kind = kindOf(character);
        // The mark is written before any escape, so a backslash stays next to the character it
        // escapes. "設定を開く。次へ" becomes "設定を|開く。|次へ".
        if (breaksBetween(before, kind)) result += '|';
        if (character == U"|" || character == U"\\") result += '\\';
        result += unicode::utf8(character);
        before = kind;
    }
    return result;
}

std::string keepPhrases(LocalizedKey marked) {
    return keepPhrases(localized(marked));
}

}  // namespace duvela::JP
