// The settings' note under "なめらかさを優先": whether the preference is in effect on the display
// that exists now, why not, and the offer to switch at once.
#pragma once

#include <optional>
#include <string>

#include "Duvela/Model/MacAppModel.h"
#include "Duvela/Panel/Core/PanelAction.h"

namespace duvela::panel {

struct SmoothMotionStatusModel {
    std::optional<std::string> message;  // phrase-marked
    // Only while the running display differs from the plan: switch now, and the help page.
    std::optional<PanelButton> switchButton;
    std::optional<PanelButton> helpButton;

    bool shown() const { return message || switchButton; }
    friend bool operator==(const SmoothMotionStatusModel&,
                           const SmoothMotionStatusModel&) = default;
};

std::optional<std::string> smoothMotionMessage(const ModelState& state);
SmoothMotionStatusModel smoothMotionStatus(const ModelState& state);

}  // namespace duvela::panel
