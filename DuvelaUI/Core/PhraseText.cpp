/*
 * Cuts marked text into lines and lines into phrases, and joins them again as plain text. The
 * order of steps matters: line feeds are cut first with escapes still in place, then marks and
 * escapes are resolved in one pass, empty pieces go, and only then are spaces decided between the
 * neighbours that remain. Plain text runs through the same steps, so inside a line it has the same
 * spaces as the phrases.
 */
#include "DuvelaUI/Core/PhraseText.h"

#include <algorithm>
#include <array>

#include "DuvelaUI/Core/Graphemes.h"

namespace duvela {

namespace {

// Japanese punctuation: no space is added on its side of a Latin word.
constexpr std::array<char32_t, 18> japanesePunctuation = {
    0x3001, 0x3002, 0xFF0C, 0xFF0E, 0x30FB, 0x300C, 0x300D, 0x300E, 0x300F,
    0xFF08, 0xFF09, 0xFF3B, 0xFF3D, 0xFF01, 0xFF1F, 0xFF1A, 0xFF1B, 0x2026};

bool isOneOf(std::u32string_view character, std::u32string_view set) {
    return character.size() == 1 && set.find(character[0]) != std::u32string_view::npos;
}

bool isJapanesePunctuation(std::u32string_view character) {
    return character.size() == 1 &&
           std::ranges::find(japanesePunctuation, character[0]) != japanesePunctuation.end();
}

bool isLatinCloser(std::u32string_view character) {
    return isOneOf(character, U".,;:!?)\"'");
}
bool isLatinOpener(std::u32string_view character) {
    return isOneOf(character, U"(\"'");
}

// Any non-ASCII character outside the punctuation table counts as Japanese: "Mac" before "を" gets
// a space, before "。" it does not. Closers and openers count only towards a Latin neighbour, so
// "OK." before "Go" gets a space and "OK." before "を" gets none.
bool needsSpace(std::u32string_view last, std::u32string_view first) {
    using namespace graphemes;
    if (isWhitespace(last) || isWhitespace(first)) return false;
    const bool japaneseBeforeLatin =
        !isASCII(last) && !isJapanesePunctuation(last) && isASCIILetterOrDigit(first);
    const bool latinBeforeJapanese =
        isASCIILetterOrDigit(last) && !isASCII(first) && !isJapanesePunctuation(first);
    const bool latinBeforeLatin = (isASCIILetterOrDigit(last) || isLatinCloser(last)) &&
                                  (isASCIILetterOrDigit(first) || isLatinOpener(first));
    return japaneseBeforeLatin || latinBeforeJapanese || latinBeforeLatin;
}

}  // namespace

namespace phrase_detail {

std::vector<std::string> splitAtMarks(std::string_view line) {
    std::vector<std::string> pieces(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // Only a backslash before a mark or another backslash is an escape; elsewhere, even at the
        // end of the line, it stays as text.
        if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '|' || line[i + 1] == '\\')) {
            pieces.back() += line[++i];
        } else if (c == '|') {
            pieces.emplace_back();
        } else {
            pieces.back() += c;
        }
    }
    return pieces;
}

}  // namespace phrase_detail

std::vector<std::string> PhraseText::lines(std::string_view marked) {
    std::vector<std::string> result;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = marked.find('\n', start);
        // On the last line `end` is npos, and substr cuts the oversized length at the end of the
        // text.
        result.emplace_back(marked.substr(start, end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return result;
}

std::vector<std::string> PhraseText::phrasesOfLine(std::string_view line) {
    std::vector<std::string> phrases = phrase_detail::splitAtMarks(line);
    // Has to come before the spacing: in "a||b" the empty piece would otherwise part a from b, and
    // neither pair would get a space.
    std::erase_if(phrases, [](const std::string& phrase) { return phrase.empty(); });
    return spacedPhrases(std::move(phrases));
}

std::vector<std::string> PhraseText::spacedPhrases(std::vector<std::string> phrases) {
    if (phrases.size() < 2) return phrases;
    // Every decision reads the phrases as they came in: a space added for one pair never
    // changes the neighbours another pair looks at.
    std::vector<bool> addSpace(phrases.size(), false);
    for (std::size_t i = 0; i + 1 < phrases.size(); ++i) {
        if (phrases[i].empty() || phrases[i + 1].empty()) continue;
        const auto earlier = graphemes::split(phrases[i]);
        const auto later = graphemes::split(phrases[i + 1]);
        addSpace[i] = needsSpace(earlier.back(), later.front());
    }
    for (std::size_t i = 0; i < phrases.size(); ++i)
        if (addSpace[i]) phrases[i] += ' ';
    return phrases;
}

std::string PhraseText::plainText(std::string_view marked) {
    std::string result;
    for (const std::string& line : lines(marked)) {
        std::string plainLine;
        for (const std::string& phrase : phrasesOfLine(line)) plainLine += phrase;
        // Lines join by a looser rule than phrases: an ASCII end that is not whitespace gets a
        // space whatever follows, a Japanese end gets none. With an empty line between "OK" and
        // "Go", the empty line adds the space and "Go" finds it there, giving "OK Go".
        if (!result.empty()) {
            const auto characters = graphemes::split(result);
            if (graphemes::isASCII(characters.back()) &&
                !graphemes::isWhitespace(characters.back()))
                result += ' ';
        }
        result += plainLine;
    }
    return result;
}

std::string PhraseText::escapeOutsideText(std::string_view outside) {
    std::string result;
    result.reserve(outside.size());
    for (std::size_t i = 0; i < outside.size(); ++i) {
        const char c = outside[i];
        if (c == '\\' || c == '|') {
            result += '\\';
            result += c;
        } else if (c == '\r') {
            // A carriage return with its line feed is one line break, so the second is skipped and
            // one space results.
            if (i + 1 < outside.size() && outside[i + 1] == '\n') ++i;
            result += ' ';
        } else if (c == '\n') {
            result += ' ';
        } else {
            result += c;
        }
    }
    return result;
}

}  // namespace duvela
