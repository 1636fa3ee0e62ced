// A demo model on a manual clock and main queue, its panel, and the effects the panel asked for.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <set>

#include <memory>
#include <string>
#include <vector>

#include "Duvela/Demo/DemoScenes.h"
#include "Duvela/Panel/Core/Notices.h"
#include "Duvela/Panel/Widgets/MenuPanel.h"
#include "DuvelaUI/Widgets/PhraseTextWidget.h"
#include "Platform/Runtime/ManualQueue.h"
#include "Platform/Settings/MemorySettingsStore.h"

namespace duvela::panel {

// The order of the members matters. The queue is built from the clock, and the panel is declared
// last so that it is destroyed first, while the model and the effect list its callbacks write to
// still exist. Those callbacks hold the rig's address, so a rig must stay where it was built.
struct PanelRig {
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::ManualMainQueue> main =
        std::make_shared<platform::ManualMainQueue>(clock);
    std::shared_ptr<MacAppModel> model;
    std::vector<std::string> effects;
    // The settings topics the desktop has no program for.
    std::set<std::string> settingsMissing;
    std::unique_ptr<MenuPanel> panel;

    explicit PanelRig(const std::string& scene) {
        MacAppModel::Services services;
        services.main = main;
        services.settings = std::make_shared<platform::MemorySettingsStore>();
        // Wall time is a fixed start plus the manual clock: at 2,000,000,000 ns it reads
        // 1,800,000,002 s. It moves only with that clock.
        services.wallNow = [clock = clock] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)) +
                   std::chrono::nanoseconds(clock->nowNs());
        };
        // Making an engine fails here, so a test sees the state the scene set up and no real
        // stream.
        services.makeEngine = [](EngineOptions, std::shared_ptr<RunLogger>)
            -> std::expected<std::shared_ptr<EngineApi>, EngineOptions::Invalid> {
            return std::unexpected(EngineOptions::Invalid{});
        };
        services.makeLogger = [] { return std::shared_ptr<RunLogger>(); };
        model = MacAppModel::make(std::move(services), scene);
        // The scene is applied before the panel is built, so the panel starts from the scene's
        // state.
        DemoScenes::apply(scene, *model);
        panel = std::make_unique<MenuPanel>(model, recordingEffects());
    }

    PanelEffects recordingEffects() {
        PanelEffects e;
        e.openURL = [this](const std::string& url) { effects.push_back("open " + url); };
        e.openSystemSettings = [this](const std::string& topic) {
            effects.push_back("systemSettings " + topic);
        };
        // A question, not an effect, so it is not recorded. The set is read at each call and may
        // be filled after construction.
        e.offersSystemSettings = [this](const std::string& topic) {
            return !settingsMissing.contains(topic);
        };
        e.quit = [this] { effects.push_back("quit"); };
        e.checkFirewall = [this](bool force) {
            effects.push_back(force ? "firewall!" : "firewall");
        };
        e.checkScreenCaptureAccess = [this] { effects.push_back("screenCapture"); };
        e.relaunch = [this] { effects.push_back("relaunch"); };
        e.activate = [this] { effects.push_back("activate"); };
        e.checkForUpdates = [this] { effects.push_back("checkForUpdates"); };
        return e;
    }

    // Lets the layouts settle as a shown window would.
    void settle() {
        // Resizing can post new layout events, which the next round then handles.
        for (int round = 0; round < 3; ++round) {
            QApplication::processEvents();
            panel->adjustSize();
        }
    }
};

}  // namespace duvela::panel
