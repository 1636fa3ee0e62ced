/*
 * Gathers one rebuild's input; the result refers to the model's and the updater's states instead
 * of copying them, so it must not outlive them.
 */
#include "Duvela/Panel/Core/PanelInput.h"

namespace duvela::panel {

PanelInput PanelInput::of(MacAppModel& model, Date now) {
    PanelInput in(model.state(), model.updater().state(), now);
    in.demo = model.demo();
    in.hasPairedOnce = model.hasPairedOnce();
    in.showsLoginSuggestionInMenu = model.showsLoginSuggestionInMenu();
    in.wiredOnly = model.wiredOnly();
    in.phoneOnLeft = model.phoneSide() == MacAppModel::PhoneSide::left;
    // performs is still empty here, so offers says yes to every action until the caller sets it.
    return in;
}

}  // namespace duvela::panel
