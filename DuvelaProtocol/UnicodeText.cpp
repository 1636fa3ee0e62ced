/*
 * Checks and converts UTF-8 text and measures it in user-perceived characters, which may span
 * several code points. Text is decoded to code points first, then handed to ICU as UTF-16 to find
 * character boundaries, and the resulting offsets are converted back to code point counts. The
 * three measuring functions share one break iterator per thread, so each must set its own text
 * before moving it. Without an iterator they count every code point as one character.
 */
#include "DuvelaProtocol/UnicodeText.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace duvela::unicode {

namespace {

// A break iterator is costly to make; each thread keeps one. Null when ICU has no data.
icu::BreakIterator* characterIterator() {
    // The lambda runs once per thread, so a failure is remembered as null for that thread and not
    // tried again. The root locale keeps boundaries independent of the user's language.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_SUCCESS(status) ? std::move(made) : nullptr;
    }();
    return iterator.get();
}

}  // namespace

// Stops at the first ill-formed sequence, including one cut off at the end of the text. Empty text
// is valid.
bool isValidUTF8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    for (std::int64_t i = 0; i < length;) {
        UChar32 c = 0;
        const auto window = static_cast<std::int32_t>(std::min<std::int64_t>(length - i, 4));
        std::int32_t offset = 0;
        U8_NEXT(bytes + i, offset, window, c);
        if (c < 0) return false;
        i += offset;
    }
    return true;
}

// The limit counts code points, not bytes, and decoding stops once it is reached, so a long text
// costs no more than the part asked for.
std::u32string scalars(std::string_view text, std::size_t limit) {
    std::u32string out;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    std::int64_t i = 0;
    while (i < length && out.size() < limit) {
        UChar32 c = 0;
        // U8_NEXT takes 32-bit offsets; a window of one sequence keeps long texts in range.
        const auto window = static_cast<std::int32_t>(std::min<std::int64_t>(length - i, 4));
        std::int32_t offset = 0;
        U8_NEXT(bytes + i, offset, window, c);
        i += offset;
        // Ill-formed input is replaced, not rejected: the bytes FF 41 become U+FFFD and "A".
        // Callers that must refuse such text need isValidUTF8 first.
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

// The append macro does no checking, so each value must be a Unicode scalar, at most U+10FFFF and
// not a surrogate. Output from scalars() meets this.
std::string utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        std::uint8_t buffer[U8_MAX_LENGTH];
        std::int32_t n = 0;
        U8_APPEND_UNSAFE(buffer, n, static_cast<UChar32>(c));
        out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
    }
    return out;
}

// Tells how many code points to keep for a given number of whole characters. For "e", U+0301, "x"
// and one character the answer is 2, so the accent is not cut from its letter. Text with fewer
// characters gives its full length.
std::size_t scalarsInFirstCharacters(std::u32string_view text, std::size_t characters) {
    icu::BreakIterator* iterator = characterIterator();
    if (iterator == nullptr) return std::min(text.size(), characters);
    const icu::UnicodeString units = icu::UnicodeString::fromUTF32(
        reinterpret_cast<const UChar32*>(text.data()), static_cast<std::int32_t>(text.size()));
    // The iterator refers to this string rather than owning a copy, so the string must outlive all
    // moves below. Afterwards the thread's iterator still holds the old reference, which is why
    // each use starts with setText.
    iterator->setText(units);
    std::int32_t end = iterator->first();
    for (std::size_t n = 0; n < characters; ++n) {
        const std::int32_t next = iterator->next();
        if (next == icu::BreakIterator::DONE) break;
        end = next;
    }
    // Boundaries are UTF-16 offsets, in which a code point above U+FFFF takes two units. Counting
    // code points up to the boundary gives an index that fits the caller's UTF-32 text.
    return static_cast<std::size_t>(units.countChar32(0, end));
}

std::size_t characterCount(std::string_view text) {
    icu::BreakIterator* iterator = characterIterator();
    // Decoding replaces ill-formed bytes, so they take part in the count as U+FFFD.
    const std::u32string all = scalars(text);
    if (iterator == nullptr) return all.size();
    const icu::UnicodeString units = icu::UnicodeString::fromUTF32(
        reinterpret_cast<const UChar32*>(all.data()), static_cast<std::int32_t>(all.size()));
    iterator->setText(units);
    std::size_t count = 0;
    iterator->first();
    while (iterator->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

// Gives the end of each character as a code point index, in rising order: "e", U+0301, "x" yields
// 2 and 3. Empty text yields an empty list.
std::vector<std::size_t> characterEnds(std::u32string_view text) {
    std::vector<std::size_t> ends;
    icu::BreakIterator* iterator = characterIterator();
    if (iterator == nullptr) {
        for (std::size_t i = 1; i <= text.size(); ++i) ends.push_back(i);
        return ends;
    }
    const icu::UnicodeString units = icu::UnicodeString::fromUTF32(
        reinterpret_cast<const UChar32*>(text.data()), static_cast<std::int32_t>(text.size()));
    iterator->setText(units);
    std::int32_t start = iterator->first();
    std::size_t scalarsSoFar = 0;
    for (std::int32_t end = iterator->next(); end != icu::BreakIterator::DONE;
         end = iterator->next()) {
        // Only the units since the last boundary are counted and added to the running total, which
        // avoids rescanning from the start for each character.
        scalarsSoFar += static_cast<std::size_t>(units.countChar32(start, end - start));
        ends.push_back(scalarsSoFar);
        start = end;
    }
    return ends;
}

}  // namespace duvela::unicode
