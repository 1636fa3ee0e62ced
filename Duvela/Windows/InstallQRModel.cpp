/*
 * Makes the install popover's code in two steps, first the page's address for the preferred
 * languages, then the code at the asked size; without an address no code is made.
 */
#include "Duvela/Windows/InstallQRModel.h"

#include "Duvela/Panel/Core/PanelDispatcher.h"

namespace duvela::windows {

std::optional<std::string> installPageAddress(const std::vector<std::string>& preferredLanguages) {
    return panel::siteAddress(preferredLanguages, installPagePath);
}

std::optional<PairingQRImage> installQRCode(const std::vector<std::string>& preferredLanguages,
                                            double points) {
    const auto address = installPageAddress(preferredLanguages);
    if (!address) return std::nullopt;
    return PairingQRImage::make(*address, points);
}

}  // namespace duvela::windows
