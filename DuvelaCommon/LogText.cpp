/*
 * Shortens peer texts and rewrites command lines before they are logged. clip() finds the grapheme
 * boundaries with ICU, cuts at the limit, then applies a second cap on scalars; arguments() walks
 * the command line once, carrying a flag from a link option to the argument after it. Both return
 * new strings and keep no state.
 */
#include "DuvelaCommon/LogText.h"

#include <algorithm>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

namespace duvela::LogText {

namespace {

constexpr std::string_view ellipsis = "\xE2\x80\xA6";
constexpr std::string_view masked = "<省略>";

std::size_t scalarCount(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts
        // scalars.
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// Byte offset just after the first `count` scalars.
std::size_t scalarPrefixBytes(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == count) return i;
            ++seen;
        }
    }
    return text.size();
}

// Byte offsets of the grapheme boundaries, up to the one after `limit + 1` characters.
std::vector<std::size_t> graphemeEnds(std::string_view text, std::size_t limit) {
    std::vector<std::size_t> ends;
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
        utext_close(ut);
        // Without ICU's data every scalar counts as one character.
        for (std::size_t i = 1; i <= text.size(); ++i)
            if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
                ends.push_back(i);
        return ends;
    }
    it->setText(ut, status);
    // Stops one boundary past the limit, which is enough to show that the text is too long without
    // scanning all of it. For UTF-8 input the boundaries are byte offsets.
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE && ends.size() <= limit;
         end = it->next())
        ends.push_back(static_cast<std::size_t>(end));
    utext_close(ut);
    return ends;
}

std::string lowercaseASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

std::string clip(std::string_view text, std::size_t limit) {
    // A character takes at least one byte, so a text this short cannot exceed the limit.
    if (text.size() <= limit) return std::string(text);
    const auto ends = graphemeEnds(text, limit);
    const bool tooManyCharacters = ends.size() > limit;
    if (!tooManyCharacters && scalarCount(text) <= 4 * limit) return std::string(text);
    std::string_view kept = text.substr(0, limit == 0 ? 0 : ends[std::min(limit, ends.size()) - 1]);
    // Bounds a character piled up with combining marks. With limit 2, an "e" carrying 10 marks is
    // one character but 11 scalars, so it is cut to 8.
    kept = kept.substr(0, scalarPrefixBytes(kept, 4 * limit));
    std::string out(kept);
    out.append(ellipsis);
    return out;
}

std::optional<std::string> clip(const std::optional<std::string>& text, std::size_t limit) {
    if (!text) return std::nullopt;
    return clip(*text, limit);
}

std::vector<std::string> arguments(const std::vector<std::string>& argv, std::string_view home) {
    std::vector<std::string> out;
    out.reserve(argv.size());
    bool maskNext = false;
    for (const auto& argument : argv) {
        if (maskNext) {
            out.emplace_back(masked);
            // A masked "--pair-url" still announces a link in the next argument.
            maskNext = argument == "--pair-url";
            continue;
        }
        if (argument == "--pair-url") {
            out.push_back(argument);
            maskNext = true;
            continue;
        }
        std::string text = argument;
        if (text.starts_with("--pair-url=")) {
            // Only the value is hidden, so the log still shows that the option was given.
            text = "--pair-url=" + std::string(masked);
        } else if (lowercaseASCII(text).find("duvela://") != std::string::npos) {
            text = std::string(masked);
        }
        // Each string starts with an empty one, so without the first test an unknown home would
        // put "~" before each argument reaching this line.
        if (!home.empty() && text.starts_with(home)) text.replace(0, home.size(), "~");
        out.push_back(std::move(text));
    }
    return out;
}

}  // namespace duvela::LogText
