// What the main pane shows, top to bottom, for one state: the pill, the picture, the status
// section, the notices' gap, the lower rows and whether quitting is allowed.
#pragma once

#include "Duvela/Panel/Core/PanelInput.h"
#include "Duvela/Panel/Core/StatusModels.h"
#include "DuvelaUI/Core/MacThemeTexts.h"

namespace duvela::panel {

struct MainPaneModel {
    enum class StatusForm { permission, device, status };
    enum class PairCardPlace { none, statusSection, lowerBlock };

    bool showsPill = false;
    StatusPillModel pill;
    PairHeroGlow glow = PairHeroGlow::off;
    double macWidth = 150;
    double phoneWidth = 44;
    bool phoneOnLeft = false;
    double heroSpaceBelow = 20;
    StatusForm statusForm = StatusForm::status;
    bool showsEndLinger = false;
    bool showsFailureActions = false;
    PairCardPlace pairCard = PairCardPlace::none;
    bool noticeGapAbove = false;
    bool showsLowerBlock = false;
    bool showsAcceptRow = false;
    bool showsDisplaySettingsRow = false;
    bool showsChecksCard = false;
    bool showsChecksButton = false;
    bool quitEnabled = true;

    friend bool operator==(const MainPaneModel&, const MainPaneModel&) = default;
};

MainPaneModel mainPane(const PanelInput& input);

}  // namespace duvela::panel
