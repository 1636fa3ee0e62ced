/*
 * Filters, measures and cuts typed text. `clean` works on the UTF-8 bytes directly, while the
 * other functions convert to UTF-16 first, so that their offsets are already in the unit of the
 * limits. Cutting goes through `forEachCharacter`, which hands character boundaries to a visitor;
 * that visitor decides when to stop. The ICU iterator behind it is shared by all calls on a
 * thread, so a visitor must not start another walk.
 */
#include "DuvelaProtocol/KeyboardText.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace duvela::KeyboardText {

namespace {

icu::UnicodeString toUnicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// One character iterator per thread: creating one loads ICU's rules, which costs far more than
// the texts it walks, and an iterator may not be shared across threads.
icu::BreakIterator* characterIterator() {
    // The initializer runs once per thread, so a failure is remembered as null and that thread
    // stays with the code point fallback.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_SUCCESS(status) ? std::move(it) : nullptr;
    }();
    return iterator.get();
}

// Calls `visit(start, end)` for each user-perceived character of `text`, in UTF-16 offsets; stops
// when it returns false. Without ICU's data every code point counts as one character.
template <class Visit>
void forEachCharacter(const icu::UnicodeString& text, Visit visit) {
    icu::BreakIterator* it = characterIterator();
    if (it == nullptr) {
        for (std::int32_t i = 0; i < text.length();) {
            // Moves by a whole code point, so a surrogate pair is not split even in the fallback.
            const std::int32_t next = text.moveIndex32(i, 1);
            if (!visit(i, next)) return;
            i = next;
        }
        return;
    }
    // The iterator refers to `text` without owning it, so the string must stay alive and unchanged
    // until the walk ends.
    it->setText(text);
    std::int32_t start = it->first();
    for (std::int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next()) {
        if (!visit(start, end)) return;
        start = end;
    }
}

// Tab, line feed and carriage return lie below 0x20 and are dropped too.
bool isDropped(UChar32 c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
           (c >= 0xF700 && c <= 0xF747);
}

}  // namespace

std::string clean(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c;
        // Advances `i` past the sequence, even an ill-formed one, so the loop always ends; a
        // negative `c` reports the ill-formed case.
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            out += "\xEF\xBF\xBD";  // an ill-formed sequence becomes U+FFFD, as everywhere else
        } else if (!isDropped(c)) {
            out.append(text.substr(start, i - start));
        }
    }
    return out;
}

std::size_t utf16Count(std::string_view text) {
    return static_cast<std::size_t>(toUnicode(text).length());
}

std::vector<std::u16string> units(std::string_view text, std::size_t limit) {
    const icu::UnicodeString u = toUnicode(text);
    std::vector<std::u16string> result;
    std::u16string current;
    forEachCharacter(u, [&](std::int32_t start, std::int32_t end) {
        const auto n = static_cast<std::size_t>(end - start);
        // Closes the unit before it would overflow: with a limit of 16, fifteen letters and then
        // an emoji of two code units give 15 + 2 = 17, so the emoji starts the next unit. The test
        // for empty lets an overlong character in alone and avoids pushing an empty unit.
        if (!current.empty() && current.size() + n > limit) {
            result.push_back(std::move(current));
            // A moved-from string has no guaranteed content, so it is cleared before reuse.
            current.clear();
        }
        current.append(reinterpret_cast<const char16_t*>(u.getBuffer()) + start, n);
        return true;
    });
    if (!current.empty()) result.push_back(std::move(current));
    return result;
}

std::string prefix(std::string_view text, std::size_t limit) {
    const icu::UnicodeString u = toUnicode(text);
    // Returns the converted text rather than the input, so ill-formed bytes are replaced on this
    // path as well.
    if (static_cast<std::size_t>(u.length()) <= limit) return toUTF8(u);
    std::int32_t kept = 0;
    forEachCharacter(u, [&](std::int32_t, std::int32_t end) {
        // `end` counts from the start of the text, so it is the length kept so far. With a limit
        // of 3, two letters and a two-unit emoji end at 1, 2 and 4, and the result is the two
        // letters.
        if (static_cast<std::size_t>(end) > limit) return false;
        kept = end;
        return true;
    });
    return toUTF8(icu::UnicodeString(u, 0, kept));
}

bool firstCharacterExceeds(std::string_view text, std::size_t limit) {
    const icu::UnicodeString u = toUnicode(text);
    bool exceeds = false;
    forEachCharacter(u, [&](std::int32_t start, std::int32_t end) {
        exceeds = static_cast<std::size_t>(end - start) > limit;
        // Stops after the first character; empty text never gets here and leaves the answer false.
        return false;
    });
    return exceeds;
}

}  // namespace duvela::KeyboardText
