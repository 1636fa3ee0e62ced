// Which pane the menu panel shows: the first pane whose flags hold, the main pane when none does.
// Panes other than the main pane plug their widgets in by this value.
#pragma once

#include <string_view>

#include "Duvela/Model/MacAppModel.h"

namespace duvela::panel {

enum class Pane {
    pairing,
    report,
    devices,
    moreSettings,
    support,
    settings,
    displaySettings,
    main,
};

struct PaneFlags {
    bool showPairing = false;
    bool showReport = false;
    bool showDevices = false;
    bool showSettings = false;
    bool showMoreSettings = false;
    bool showSupportPage = false;
    bool showDisplaySettings = false;

    static PaneFlags of(const ModelState& state);
};

Pane route(const PaneFlags& flags);
std::string_view paneName(Pane pane);

}  // namespace duvela::panel
