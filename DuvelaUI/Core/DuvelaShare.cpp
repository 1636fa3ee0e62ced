/*
 * Builds the share text from a looked-up message and a site address; the root and the mailbox are
 * macros fixed at build time.
 */
#include "DuvelaUI/Core/DuvelaShare.h"

#include "DuvelaUI/Core/Localized.h"

namespace duvela {

std::string DuvelaShare::siteRoot() {
    return DUVELA_SITE_ROOT;
}

std::string DuvelaShare::siteURL(const std::vector<std::string>& preferredLanguages) {
    // Only the front entry counts: {"en-GB", "ja"} gives the "en/" page, {"ja", "en"} and an empty
    // list give the root.
    if (!preferredLanguages.empty() && preferredLanguages.front().starts_with("en"))
        return siteRoot() + "en/";
    return siteRoot();
}

std::string DuvelaShare::message() {
    return localized(
        {"iPhone を Mac のもう一枚のディスプレイにする Duvela。Mac "
         "のウインドウを、ドラッグして移せます。Mac と iPhone "
         "の両方に入れて使います。基本の機能は無料で、アカウントは不要です。映像は Mac と iPhone "
         "のあいだだけで送り、インターネットには出ません。"});
}

std::string DuvelaShare::shareText(const std::vector<std::string>& preferredLanguages) {
    return message() + "\n" + siteURL(preferredLanguages);
}

std::string DuvelaShare::supportAddress() {
    return DUVELA_SUPPORT_ADDRESS;
}

}  // namespace duvela
