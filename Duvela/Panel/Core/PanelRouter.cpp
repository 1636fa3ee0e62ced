/*
 * Copies the pane flags out of the model's state and reduces them to the single pane to show, with
 * a fixed name for each.
 */
#include "Duvela/Panel/Core/PanelRouter.h"

namespace duvela::panel {

PaneFlags PaneFlags::of(const ModelState& s) {
    // Filled by position: the order must match the members of PaneFlags, and as all are bool the
    // compiler would not notice a swap.
    return {s.showPairing,      s.showReport,      s.showDevices,        s.showSettings,
            s.showMoreSettings, s.showSupportPage, s.showDisplaySettings};
}

// Several flags may be set at once, and the earliest test wins: showDevices with showSettings
// gives devices, while showMoreSettings alone gives main.
Pane route(const PaneFlags& f) {
    if (f.showPairing) return Pane::pairing;
    if (f.showReport) return Pane::report;
    if (f.showDevices) return Pane::devices;
    // The settings sub-pages only count while the settings themselves are open.
    if (f.showSettings && f.showMoreSettings) return Pane::moreSettings;
    if (f.showSettings && f.showSupportPage) return Pane::support;
    if (f.showSettings) return Pane::settings;
    if (f.showDisplaySettings) return Pane::displaySettings;
    return Pane::main;
}

std::string_view paneName(Pane pane) {
    switch (pane) {
        case Pane::pairing:
            return "pairing";
        case Pane::report:
            return "report";
        case Pane::devices:
            return "devices";
        case Pane::moreSettings:
            return "moreSettings";
        case Pane::support:
            return "support";
        case Pane::settings:
            return "settings";
        case Pane::displaySettings:
            return "displaySettings";
        case Pane::main:
            return "main";
    }
    // Reached only by a value outside the enumeration; without a default branch the compiler can
    // warn about an unnamed pane.
    return "main";
}

}  // namespace duvela::panel
