// A user-visible text of the application's string table. The key is the Japanese text itself and
// no translation ships, so a lookup gives the key back; keeping the lookup in one place marks
// which texts are the table's and which are composed at run time and shown verbatim.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// The application's preferred languages, most preferred first: of the languages its texts exist
// in, those that best match the person. The texts exist in one language, so that is the answer
// on every desktop; a choice made by it (the site's language, whether a detail shows as it is)
// then matches the texts around it.
inline std::vector<std::string> applicationLanguages() {
    return {std::string(textLanguage)};
}

}  // namespace duvela
