/*
 * Reads the Mac's default Wi-Fi interface and judges whether a phone's connection runs over it on
 * the 2.4 GHz band. `MacWiFi::current` turns the platform's reading into a plain value, which
 * `isSlow` and `isUncertain` then weigh against the peer's interface name and the route.
 */
#include "DuvelaMacCore/Rate/WiFiBandCheck.h"

namespace duvela {

std::optional<MacWiFi> MacWiFi::current(const platform::WiFiReader& reader) {
    const auto state = reader.defaultInterface();
    // A reading without a name or band gives nothing, which `isSlow` treats as not slow.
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
    if (!state) return std::nullopt;
    return state->powerOn;
}

// Two absent names do not match: unknown is not the same as equal.
bool sameInterface(std::optional<std::string_view> macInterface,
                   std::optional<std::string_view> peerInterface) {
    return macInterface && peerInterface && *macInterface == *peerInterface;
}

bool isSlow(const std::optional<MacWiFi>& wifi, std::optional<std::string_view> peerInterface,
            ConnectionRoute route) {
    if (!wifi || wifi->band != WiFiBand::ghz2) return false;
    if (sameInterface(wifi->interface, peerInterface)) return true;
    return route == ConnectionRoute::wifi;
}

bool isUncertain(const std::optional<MacWiFi>& wifi, std::optional<std::string_view> peerInterface,
                 ConnectionRoute route) {
    // On 2.4 GHz with en0 on both sides the verdict is certain; with en0 against en5 and a Wi-Fi
    // route it is slow but uncertain.
    return wifi && isSlow(wifi, peerInterface, route) &&
           !sameInterface(wifi->interface, peerInterface);
}

}  // namespace WiFiBandCheck

}  // namespace duvela
