// The product site's address in the user's language, the recommendation text, and the support
// mailbox. The site root and the mailbox are build settings (the packager's choice), never
// runtime settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace duvela {

struct DuvelaShare {
    // The home page, a web address ending in "/".
    static std::string siteRoot();
    // The home page in the first of the user's preferred languages: the English page ("en/"
    // under the root) when that language is English in any region, else the root.
    static std::string siteURL(const std::vector<std::string>& preferredLanguages);
    static std::string message();
    // The recommendation and the address on two lines, without a trailing line feed.
    static std::string shareText(const std::vector<std::string>& preferredLanguages);
    static std::string supportAddress();
};

}  // namespace duvela
