/*
 * Pairs each connection route with a fixed symbol name and a title; every title but the Wi-Fi one
 * goes through the string table.
 */
#include "DuvelaUI/Core/ConnectionRouteDisplay.h"

#include "DuvelaUI/Core/Localized.h"

namespace duvela {

ConnectionRouteDisplay ConnectionRouteDisplay::of(ConnectionRoute route) {
    switch (route) {
        case ConnectionRoute::wifi:
            // The same word in every language: never looked up.
            return {"wifi", "Wi-Fi"};
        case ConnectionRoute::tethering:
            return {"personalhotspot", localized({"テザリング"})};
        case ConnectionRoute::cable:
            return {"cable.connector", localized({"ケーブル"})};
        case ConnectionRoute::direct:
            return {"antenna.radiowaves.left.and.right", localized({"直接"})};
        case ConnectionRoute::other:
            return {"network", localized({"ネットワーク"})};
    }
    // Reached only by a value outside the enum, which shows the same pair as `other`.
    return {"network", localized({"ネットワーク"})};
}

}  // namespace duvela
