// Everything the panel's view models read, gathered once per rebuild: the model's fields, the
// updater's, the few answers the model computes, and the time of the rebuild.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Duvela/Model/MacAppModel.h"
#include "Duvela/Panel/Core/PanelAction.h"

namespace duvela::panel {

struct PanelInput {
    using Date = std::chrono::system_clock::time_point;

    PanelInput(const ModelState& state, const AppUpdater::State& updater, Date now)
        : state(state), updater(updater), now(now) {}

    const ModelState& state;
    const AppUpdater::State& updater;
    std::optional<std::string> demo;
    Date now;
    bool hasPairedOnce = true;
    bool showsLoginSuggestionInMenu = false;
    bool wiredOnly = false;
    bool phoneOnLeft = false;
    // The interface languages, most preferred first.
    std::vector<std::string> preferredLanguages{"ja"};

    // Whether an action performs here (see PanelDispatcher::performs); none: every action does.
    std::function<bool(const PanelAction&)> performs;

    bool offers(const PanelAction& action) const { return !performs || performs(action); }
    bool firstPairingPending() const { return !hasPairedOnce; }
    bool streaming() const { return state.phase.is(PhaseKind::streaming); }

    static PanelInput of(MacAppModel& model, Date now);
};

}  // namespace duvela::panel
