// The tray's panel as the application puts it together, opened as the tray opens it on the X
// server of the test program, with what a test reads of it: its buttons by name, and a settling
// of both queues until the X server has answered.
#pragma once

#include <QAbstractButton>
#include <QApplication>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Duvela/Demo/DemoScenes.h"
#include "Duvela/Model/MacAppModel.h"
#include "Duvela/Panel/Widgets/MenuPanel.h"
#include "Duvela/Panes/Widgets/PaneKitWidgets.h"
#include "DuvelaCommon/KeychainStore.h"
#include "Platform/Opener/RecordingOpener.h"
#include "Platform/Opener/RecordingSystemSettings.h"
#include "Platform/Runtime/ManualQueue.h"
#include "Platform/Secret/MemorySecretBackend.h"
#include "Platform/Settings/MemorySettingsStore.h"
#include "app/AppAssembly.h"
#include "tests/app/AssemblyConfig.h"

namespace duvela::testing {

struct PanelOnX {
    explicit PanelOnX(std::optional<std::string> demo) {
        auto config = quietAssemblyConfig(main);
        config.demo = demo;
        config.opener = opener;
        config.systemSettings = systemSettings;
        assembly = std::make_unique<AppAssembly>(std::move(config));
        if (demo) DemoScenes::apply(*demo, model());
        main->runUntilIdle();
    }
    ~PanelOnX() {
        panel.reset();
        assembly.reset();
        main->runUntilIdle();
        QApplication::processEvents();
    }

    MacAppModel& model() { return *assembly->model(); }

    // Opens the panel as the tray does: a popup, on the screen.
    void open() {
        panel = assembly->makePanel();
        panel->show();
        settle();
    }

    // Runs what the last step set going, on both queues, until the X server has answered it all.
    void settle() {
        for (int round = 0; round < 4; ++round) {
            QApplication::processEvents();
            main->runUntilIdle();
            QGuiApplication::sync();
        }
        QApplication::processEvents();
    }

    // The shown, enabled buttons of the pane (only its switches when `switches`), by name.
    std::vector<QString> buttonNames(bool switches = false) const {
        std::vector<QString> names;
        for (auto* b : panel->content()->findChildren<QAbstractButton*>()) {
            if (!b->isVisibleTo(panel.get()) || !b->isEnabled()) continue;
            if (switches && !dynamic_cast<panes::SwitchButton*>(b)) continue;
            names.push_back(nameOf(b));
        }
        return names;
    }
    QAbstractButton* button(const QString& name) const {
        for (auto* b : panel->content()->findChildren<QAbstractButton*>())
            if (b->isVisibleTo(panel.get()) && b->isEnabled() && nameOf(b) == name) return b;
        return nullptr;
    }
    static QString nameOf(const QAbstractButton* b) {
        if (!b->objectName().isEmpty()) return b->objectName() + ":" + b->accessibleName();
        return b->accessibleName().isEmpty() ? b->text() : b->accessibleName();
    }

    std::shared_ptr<platform::ManualMainQueue> main = std::make_shared<platform::ManualMainQueue>();
    std::shared_ptr<platform::RecordingOpener> opener =
        std::make_shared<platform::RecordingOpener>();
    std::shared_ptr<platform::RecordingSystemSettings> systemSettings =
        std::make_shared<platform::RecordingSystemSettings>();
    std::unique_ptr<AppAssembly> assembly;
    std::unique_ptr<panel::MenuPanel> panel;
};

}  // namespace duvela::testing
