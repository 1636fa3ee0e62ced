/*
 * Reduces foreign text to a single bounded line. `clean` first folds runs of blank or invisible
 * scalars into single spaces, then cuts by characters and by scalars. `limitScalars` only cuts.
 */
#include "DuvelaProtocol/DisplayText.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstddef>

#include "DuvelaProtocol/UnicodeText.h"

namespace duvela {

namespace {

bool becomesSpace(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
            return true;
        default:
            return DisplayText::blankScalars().contains(c);
    }
}

}  // namespace

const std::set<char32_t>& DisplayText::blankScalars() {
    static const std::set<char32_t> blanks{U'\u115F', U'\u1160', U'\u3164', U'\uFFA0', U'\u2800'};
    return blanks;
}

std::string DisplayText::clean(std::string_view text, int maxCharacters,
                               std::string_view fallback) {
    const std::size_t limit = static_cast<std::size_t>(std::max(maxCharacters, 1));
    // Bounds the work on huge input: a limit of 10 reads at most 80 scalars.
    const std::u32string scalars = unicode::scalars(text, 8 * limit);

    std::u32string line;
    line.reserve(scalars.size());
    bool pendingSpace = false;
    for (char32_t c : scalars) {
        if (becomesSpace(c)) {
            // A space is owed only after visible text and written only before more of it, so "
            // A\t\n B " becomes "A B" without any trimming.
            pendingSpace = !line.empty();
            continue;
        }
        if (pendingSpace) line.push_back(U' ');
        pendingSpace = false;
        line.push_back(c);
    }
    if (line.empty()) return std::string(fallback);

    std::size_t keep = unicode::scalarsInFirstCharacters(line, limit);
    // Stops characters stacked with combining marks from growing the result: a limit of 10 keeps
    // at most 40 scalars.
    keep = std::min(keep, 4 * limit);
    return unicode::utf8(std::u32string_view(line).substr(0, keep));
}

std::string DisplayText::limitScalars(std::string_view text, int count) {
    if (count < 1) return {};
    return unicode::utf8(unicode::scalars(text, static_cast<std::size_t>(count)));
}

}  // namespace duvela
