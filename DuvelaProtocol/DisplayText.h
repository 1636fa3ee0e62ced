// Makes text that came from a peer or from the system (device names, client names, the name in a
// pairing ticket) into one line of bounded length before it is shown or logged. Every caller
// passes its own limit and fallback. Pure functions over UTF-8; invalid UTF-8 reads as U+FFFD.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace duvela {

struct DisplayText {
    // Scalars that render blank without being spaces, so a name made of them would look empty.
    static const std::set<char32_t>& blankScalars();

    // One line of at most `maxCharacters` user-perceived characters (a limit below 1 counts as
    // 1); `fallback`, unchanged, when nothing visible is left.
    static std::string clean(std::string_view text, int maxCharacters, std::string_view fallback);

    // The text cut to at most `count` Unicode scalars (none when `count` is below 1).
    static std::string limitScalars(std::string_view text, int count);
};

}  // namespace duvela
