/*
 * Checks what the dispatcher does with a panel action by building a real panel over a demo scene
 * and then looking in two places: the model's state, and the list of outside effects the rig
 * records. Each round gets a fresh rig, brings the model into the state under test, empties the
 * effect list and only then dispatches. The cases cover plain actions, the update check with and
 * without a controller, and the refusal of destructive actions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "Duvela/Panel/Core/PanelDispatcher.h"
#include "tests/Duvela/Panel/PanelRig.h"

namespace duvela::panel {
namespace {

using K = PanelAction::Kind;
using S = ModelState;

TEST(PanelDispatcher, ActionsBecomeTheirModelOperations) {
    struct Case {
        std::string name;
        PanelAction action;
        std::function<bool(const ModelState&)> holds;
        std::vector<std::string> effects;
    };
    const std::vector<Case> cases{
        {"help link",
         PanelAction::support("stalls"),
         [](const S&) { return true; },
         {"open https://duvela.example/support/#stalls"}},
        {"release notes keep outside text out of the address",
         PanelAction::of(K::openReleaseNotes, "1.2 <b>#"),
         [](const S& s) { return !s.updatedToVersion; },
         {"open https://duvela.example/release-notes/#v1.2%20%3Cb%3E%23"}},
        {"checks' settings button",
         PanelAction::of(K::openMoreSettingsFromChecks),
         [](const S& s) { return !s.showConnectionChecks && s.showSettings && s.showMoreSettings; },
         {}},
        {"new phones' button",
         PanelAction::of(K::openDevicesFromNotice),
         [](const S& s) { return !s.newDeviceNotice && s.showSettings && s.showDevices; },
         {}},
        {"crash report",
         PanelAction::of(K::reportCrash),
         [](const S& s) { return !s.crashNotice && s.showReport; },
         {}},
        {"login card",
         PanelAction::of(K::notNowLogin),
         [](const S& s) { return s.loginSuggestionDismissed; },
         {}},
        {"connection help",
         PanelAction::of(K::openConnectionChecks),
         [](const S& s) { return s.showConnectionChecks; },
         {"firewall"}},
    };
    for (const auto& c : cases) {
        PanelRig rig("notices-many");
        // These two are set beforehand so that the release-notes and crash cases can show that
        // their action clears them; on an empty field the same check would pass without any work
        // done.
        rig.model->set(&S::updatedToVersion, std::optional<std::string>("2.0"));
        rig.model->set(&S::crashNotice, std::optional<S::Date>(rig.model->now()));
        // Clearing comes after the setup and right before the dispatch, so whatever building the
        // panel asked for does not count towards the exact comparison below.
        rig.effects.clear();
        rig.panel->dispatcher().dispatch(c.action);
        EXPECT_TRUE(c.holds(rig.model->state())) << c.name;
        EXPECT_EQ(rig.effects, c.effects) << c.name;
    }
}

TEST(PanelDispatcher, AnUpdateCheckWithoutAnUpdaterLeavesThePendingVersion) {
    for (const bool controller : {false, true}) {
        PanelRig rig("notices-many");
        rig.model->updater().set(&AppUpdater::State::pendingVersion,
                                 std::optional<std::string>("2.0"));
        rig.model->updater().set(&AppUpdater::State::hasController, controller);
        rig.effects.clear();
        rig.panel->dispatcher().dispatch(PanelAction::of(K::checkForUpdate));
        // The pending version must survive exactly when there is no controller: false keeps "2.0"
        // and records no check, true drops it and records one.
        EXPECT_EQ(rig.model->updater().state().pendingVersion.has_value(), !controller)
            << controller;
        EXPECT_EQ(std::ranges::count(rig.effects, "checkForUpdates"), controller ? 1 : 0)
            << controller;
    }
}

TEST(PanelDispatcher, DestructiveActionsAreRefusedWhileRemovingOrShuttingDown) {
    const std::vector<std::function<void(MacAppModel&)>> states{
        [](MacAppModel& m) { m.set(&S::removingDuvela, true); },
        [](MacAppModel& m) {
            // The gate is copied, changed and set back whole, so its other fields keep the scene's
            // values.
            auto gate = m.state().acceptGate;
            gate.shuttingDown = true;
            m.set(&S::acceptGate, gate);
        },
    };
    for (const auto& enter : states) {
        PanelRig rig("streaming");
        enter(*rig.model);
        rig.effects.clear();
        // All four go to the same rig, and the checks after them cover the sum: quit and relaunch
        // would show up as effects, disconnect as a changed phase, the last one as a cleared
        // smoothMotion.
        for (const auto kind : {K::quit, K::disconnect, K::relaunch, K::turnOffSmoothMotion})
            rig.panel->dispatcher().dispatch(PanelAction::of(kind));
        EXPECT_TRUE(rig.effects.empty());
        EXPECT_TRUE(rig.model->state().phase.is(PhaseKind::streaming));
        EXPECT_TRUE(rig.model->state().smoothMotion);
        // Harmless actions still work.
        rig.panel->dispatcher().dispatch(PanelAction::of(K::openSettings));
        EXPECT_TRUE(rig.model->state().showSettings);
    }
}

}  // namespace
}  // namespace duvela::panel
