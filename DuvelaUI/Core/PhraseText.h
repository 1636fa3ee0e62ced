// Phrase-marked text: "|" marks a place where a line may break, a line feed forces a new line.
// These functions cut such a text into lines and phrases, add the spaces where a Latin word meets
// Japanese or another Latin word, and give the plain form used for accessibility labels and texts
// that leave the screen. Text from outside (names, error texts) is spliced into a marked text only
// through `escapeOutsideText`, so its own "|" and line feeds stay what they are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "DuvelaUI/Core/Localized.h"

namespace duvela {

struct PhraseText {
    std::string text;
    double lineSpacing = 5;

    static PhraseText initLocalized(LocalizedKey text, double lineSpacing = 5) {
        return {localized(text), lineSpacing};
    }
    static PhraseText initVerbatim(std::string text, double lineSpacing = 5) {
        return {std::move(text), lineSpacing};
    }

    // The lines of a marked text: every line feed counts, so a trailing one gives an empty line.
    // Escapes stay in the lines.
    static std::vector<std::string> lines(std::string_view marked);
    // The phrases of one line: cut at the marks, escapes resolved, empty pieces dropped, spaced.
    static std::vector<std::string> phrasesOfLine(std::string_view line);
    // Appends one space to a phrase where the joining rule asks for it between it and the next.
    static std::vector<std::string> spacedPhrases(std::vector<std::string> phrases);
    // The whole text as one plain string: marks removed, spaces as shown, lines joined.
    static std::string plainText(std::string_view marked);

    // Outside text made safe to splice into a marked text: "\" and "|" are escaped so they show
    // literally, and each line break becomes one space.
    static std::string escapeOutsideText(std::string_view outside);
};

namespace phrase_detail {
// The pieces of a line cut at unescaped marks, escapes resolved, empty pieces kept.
std::vector<std::string> splitAtMarks(std::string_view line);
}  // namespace phrase_detail

}  // namespace duvela
