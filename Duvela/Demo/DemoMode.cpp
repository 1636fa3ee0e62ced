/*
 * Reads the demo options from the command line into a `DemoMode`. Both `parse` forms end in the
 * same scan, which looks up each option by name and passes numeric values through `number`; a
 * value that is missing or malformed leaves the default in place.
 */
#include "Duvela/Demo/DemoMode.h"

#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace duvela {

namespace {

// Plain `strtod` follows the process locale, where "1.5" may stop at the point; this one is made
// once and kept.
locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

bool isSpaceOrNul(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '\0';
}

// The argument after the first occurrence of `option`, if the option is not the last one.
std::optional<std::string> valueAfter(std::span<const std::string> arguments,
                                      std::string_view option) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] != option) continue;
        if (i + 1 < arguments.size()) return arguments[i + 1];
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<double> DemoMode::number(std::string_view text) {
    // `strtod` would skip leading white space, so " 5" is refused here.
    if (text.empty() || isSpaceOrNul(text.front())) return std::nullopt;
    const std::string owned(text);
    // A NUL inside the text would end the conversion early: the whole text must convert.
    if (owned.find('\0') != std::string::npos) return std::nullopt;
    char* end = nullptr;
    const double value = strtod_l(owned.c_str(), &end, cLocale());
    // Trailing text is refused: "5s" stops at the "s".
    if (end != owned.c_str() + owned.size()) return std::nullopt;
    // Infinities and NaN would make deadlines undefined.
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

DemoMode DemoMode::parse(std::span<const std::string> arguments) {
    DemoMode options;
    options.scene = valueAfter(arguments, "--ui-demo");
    if (const auto text = valueAfter(arguments, "--demo-seconds")) {
        // Clamped, not refused: "-3" becomes 0.
        if (const auto seconds = number(*text))
            options.seconds = std::clamp(*seconds, 0.0, maximumSeconds);
    }
    if (options.scene) {
        if (const auto text = valueAfter(arguments, "--demo-screen-height")) {
            if (const auto height = number(*text); height && *height > 0)
                options.screenHeight = height;
        }
    }
    return options;
}

DemoMode DemoMode::parse(int argc, const char* const* argv) {
    std::vector<std::string> arguments;
    // A null entry becomes an empty text, so the later arguments keep their positions.
    for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] ? argv[i] : "");
    return parse(arguments);
}

bool DemoMode::expandsSettings() const {
    return scene &&
           (scene->starts_with("settings-fit-expanded") || *scene == "settings-more-expanded");
}

}  // namespace duvela
