/*
 * Sorts addresses for offering by a rank worked out for each interface, then by its name.
 */
#include "Platform/NetworkPath/NetworkPath.h"

#include <algorithm>
#include <tuple>

namespace duvela::platform {

bool isVirtualBridge(std::string_view interfaceName) {
    return interfaceName == "docker0" || interfaceName == "virbr0" ||
           interfaceName.starts_with("br-");
}

void orderAddresses(std::vector<InterfaceAddress>& addresses,
                    const std::vector<NetworkInterface>& interfaces) {
    const auto rank = [&](const std::string& name) {
        // Tested before the lookup, so docker0 ranks 2 even when listed as physical; a listed
        // physical eth0 ranks 0, and an unlisted name ranks 1.
        if (isVirtualBridge(name)) return 2;
        const auto found = std::find_if(interfaces.begin(), interfaces.end(),
                                        [&](const auto& i) { return i.name == name; });
        return found != interfaces.end() && found->physical ? 0 : 1;
    };
    // Stable, so two addresses of one interface, whose keys are equal, keep their order.
    std::stable_sort(addresses.begin(), addresses.end(), [&](const auto& a, const auto& b) {
        return std::tuple(rank(a.interface), a.interface) <
               std::tuple(rank(b.interface), b.interface);
    });
}

}  // namespace duvela::platform
