/*
 * Joins both version texts, so "1.2" without a build gives "1.2 (-)"; a present but empty text
 * stays empty.
 */
#include "DuvelaProtocol/AppVersionText.h"

namespace duvela {

std::optional<std::string> AppVersionText::make(const std::optional<std::string>& shortVersion,
                                                const std::optional<std::string>& build) {
    if (!shortVersion && !build) return std::nullopt;
    return shortVersion.value_or("-") + " (" + build.value_or("-") + ")";
}

}  // namespace duvela
