/*
 * Asks the given reader for the default Wi-Fi interface and reports its name and band, or just its
 * power state. Each call reads anew, so two calls can see different states.
 */
#include "DuvelaMacCore/WiFiBandCheck.h"

namespace duvela {

std::optional<MacWiFi> MacWiFi::current(const platform::WiFiReader& reader) {
    const auto state = reader.defaultInterface();
    // An empty name counts as no interface, so a returned `MacWiFi` has a name to compare.
    if (!state || state->name.empty() || !state->channelBand) return std::nullopt;
    switch (*state->channelBand) {
        case platform::WiFiChannelBand::ghz2:
            return MacWiFi{state->name, WiFiBand::ghz2};
        case platform::WiFiChannelBand::ghz5:
            return MacWiFi{state->name, WiFiBand::ghz5};
        case platform::WiFiChannelBand::ghz6:
            return MacWiFi{state->name, WiFiBand::ghz6};
        case platform::WiFiChannelBand::unknown:
            break;
    }
    return std::nullopt;
}

namespace WiFiBandCheck {

std::optional<MacWiFi> currentWiFi(const platform::WiFiReader& reader) {
    return MacWiFi::current(reader);
}

std::optional<bool> powerState(const platform::WiFiReader& reader) {
    const auto state = reader.defaultInterface();
    // Nothing means no interface, which callers must keep apart from false, the interface being
    // off.
    if (!state) return std::nullopt;
    return state->powerOn;
}

bool sameInterface(std::optional<std::string_view> macInterface,
                   std::optional<std::string_view> peerInterface) {
    // Two absent names don't match.
    return macInterface && peerInterface && *macInterface == *peerInterface;
}

}  // namespace WiFiBandCheck

}  // namespace duvela
