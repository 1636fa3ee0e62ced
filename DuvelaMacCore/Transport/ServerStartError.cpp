/*
 * Takes both texts from the stored listener error when there is one, and otherwise gives the fixed
 * missing-key wording.
 */
#include "DuvelaMacCore/Transport/ServerStartError.h"

namespace duvela {

std::string ServerStartError::description() const {
    if (kind == Kind::listener && error) return error->description();
    return "noListenKeys";
}

std::string ServerStartError::shownText() const {
    if (kind == Kind::listener && error) return error->shownText();
    return "待ち受けに使う鍵がありません";
}

}  // namespace duvela
