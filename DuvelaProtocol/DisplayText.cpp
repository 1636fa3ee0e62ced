#include "DuvelaProtocol/DisplayText.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <memory>

namespace duvela {

namespace {

// Decodes at most `limit` scalars; ill-formed sequences (surrogates included) become U+FFFD, as a
// text received from outside would read after repair.
std::u32string scalarsOf(std::string_view text, std::size_t limit) {
    std::u32string out;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    std::int64_t i = 0;
    while (i < length && out.size() < limit) {
        UChar32 c = 0;
        // U8_NEXT takes 32-bit offsets; feed it windows so that long texts stay in range.
        const std::int32_t window =
            static_cast<std::int32_t>(std::min<std::int64_t>(length - i, 4));
        std::int32_t offset = 0;
        U8_NEXT(bytes + i, offset, window, c);
        i += offset;
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

std::string utf8Of(std::u32string_view scalars) {
    std::string out;
    out.reserve(scalars.size());
    for (char32_t c : scalars) {
        std::uint8_t buffer[U8_MAX_LENGTH];
        std::int32_t n = 0;
        U8_APPEND_UNSAFE(buffer, n, static_cast<UChar32>(c));
        out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
    }
    return out;
}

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

// The number of scalars in the first `characters` extended grapheme clusters of `scalars`.
std::size_t scalarsInFirstCharacters(const std::u32string& scalars, std::size_t characters) {
    // A break iterator is costly to make; each thread keeps one.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_SUCCESS(status) ? std::move(made) : nullptr;
    }();
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(scalars.data()),
                                      static_cast<std::int32_t>(scalars.size()));
    if (!iterator) return std::min(scalars.size(), characters);  // ICU data missing: scalars
    iterator->setText(text);
    std::int32_t end = iterator->first();
    for (std::size_t n = 0; n < characters; ++n) {
        const std::int32_t next = iterator->next();
        if (next == icu::BreakIterator::DONE) break;
        end = next;
    }
    return static_cast<std::size_t>(text.countChar32(0, end));
}

}  // namespace

const std::set<char32_t>& DisplayText::blankScalars() {
    static const std::set<char32_t> blanks{U'\u115F', U'\u1160', U'\u3164', U'\uFFA0', U'\u2800'};
    return blanks;
}

std::string DisplayText::clean(std::string_view text, int maxCharacters,
                               std::string_view fallback) {
    const std::size_t limit = static_cast<std::size_t>(std::max(maxCharacters, 1));
    const std::u32string scalars = scalarsOf(text, 8 * limit);

    std::u32string line;
    line.reserve(scalars.size());
    bool pendingSpace = false;
    for (char32_t c : scalars) {
        if (becomesSpace(c)) {
            pendingSpace = !line.empty();
            continue;
        }
        if (pendingSpace) line.push_back(U' ');
        pendingSpace = false;
        line.push_back(c);
    }
    if (line.empty()) return std::string(fallback);

    std::size_t keep = scalarsInFirstCharacters(line, limit);
    keep = std::min(keep, 4 * limit);
    return utf8Of(std::u32string_view(line).substr(0, keep));
}

std::string DisplayText::limitScalars(std::string_view text, int count) {
    if (count < 1) return {};
    return utf8Of(scalarsOf(text, static_cast<std::size_t>(count)));
}

}  // namespace duvela
