// A user-visible text of the application's string table. The key is the Japanese text itself and
// no translation ships, so a lookup gives the key back; keeping the lookup in one place marks
// which texts are the table's and which are composed at run time and shown verbatim.
#pragma once

#include <string>
#include <string_view>

namespace duvela {

struct LocalizedKey {
    std::string_view key;
};

inline std::string localized(LocalizedKey text) {
    return std::string(text.key);
}

// The language every looked-up text is shown in, whatever the desktop prefers: what is spliced
// into them (dates, times) is written in it too.
inline constexpr std::string_view textLanguage = "ja";

}  // namespace duvela
