// A demo run's window: one scene in one window, its X11 window id printed on standard output so
// that an outside tool can find and capture it, and the run's end after the set time.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "Duvela/Model/MacAppModel.h"
#include "Duvela/Windows/ShellWindows.h"
#include "DuvelaUI/Widgets/Alert.h"

namespace duvela {

class DemoWindows {
  public:
    struct Config {
        std::shared_ptr<MacAppModel> model;
        std::string scene;
        double seconds = 20;
        // None: every scene shows the menu panel.
        std::shared_ptr<ShellWindows> windows;
        std::function<std::unique_ptr<QWidget>()> makePanel;
        std::function<void()> quit;
    };

    static constexpr std::chrono::milliseconds pairingBesideDelay{800};
    static constexpr std::chrono::milliseconds printDelay{1500};

    explicit DemoWindows(Config config);
    ~DemoWindows();
    DemoWindows(const DemoWindows&) = delete;
    DemoWindows& operator=(const DemoWindows&) = delete;

    void show();
    QWidget* window() const { return window_.data(); }

    // The top-left corner of the scene's window in an available screen area.
    static QPoint place(const std::string& scene, const QRect& available, const QSize& window);

  private:
    static void print(std::string_view prefix, const QWidget* window);

    Config config_;
    QPointer<QWidget> window_;
    QPointer<ui::Alert> alert_;
    std::vector<platform::Timer> timers_;
};

}  // namespace duvela
