/*
 * Combines the band rules' answers for one connection into a verdict, decides whether it is news
 * and builds its log fields. The caller remembers what was last shown and logged.
 */
#include "DuvelaMacCore/Engine/WiFiCheck.h"

namespace duvela::WiFiCheck {

namespace {

// The view borrows the string's characters, so the optional passed in must outlive it.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

}  // namespace

Verdict verdict(const std::optional<MacWiFi>& mac, const std::optional<std::string>& peerInterface,
                ConnectionRoute route) {
    Verdict v;
    v.slow = WiFiBandCheck::isSlow(mac, view(peerInterface), route);
    v.uncertain = WiFiBandCheck::isUncertain(mac, view(peerInterface), route);
    v.tethering = v.slow && route == ConnectionRoute::tethering;
    v.macOnWiFi = mac && WiFiBandCheck::sameInterface(mac->interface, view(peerInterface));
    return v;
}

bool changes(const Verdict& verdict, bool shownSlow, bool shownUncertain, bool logged) {
    // For a phone's first check, logged is false, so even an all-false verdict counts as a change.
    return !(verdict.slow == shownSlow && verdict.uncertain == shownUncertain && logged);
}

RecordFields record(const std::optional<MacWiFi>& mac,
                    const std::optional<std::string>& peerInterface, ConnectionRoute route,
                    const Verdict& verdict) {
    return {
        {"band", mac ? JSONValue(json::enumName(mac->band)) : JSONValue()},
        {"wifi_interface", mac ? JSONValue(mac->interface) : JSONValue()},
        {"connection_interface", JSONValue(peerInterface)},
        {"route", route.rawValue()},
        {"slow", verdict.slow},
        {"uncertain", verdict.uncertain},
    };
}

}  // namespace duvela::WiFiCheck
