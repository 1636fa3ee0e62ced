// The desktop the window tests run on: one X server with openbox and one QApplication for the
// whole test program, the application as the program puts it together there, and the screen set
// up as a person sets it (a resolution, a tray along an edge). Every wait is bounded and waits for
// a state; virtual time drives the program's timers.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "Duvela/Model/DemoData.h"
#include "Duvela/Pairing/PairingFlow.h"
#include "Duvela/Panel/Widgets/MenuPanel.h"
#include "Duvela/Panel/Widgets/ScreenFittingScroll.h"
#include "Duvela/Shell/AppDelegate.h"
#include "Duvela/Windows/AddIPhoneWindow.h"
#include "Duvela/Windows/DragTryWindow.h"
#include "Duvela/Windows/QtShellWindows.h"
#include "Duvela/Windows/UpdateWindow.h"
#include "Platform/Runtime/ManualQueue.h"
#include "app/AppAssembly.h"
#include "app/TrayIcon.h"
#include "tests/app/AssembledApp.h"
#include "tests/support/LogLines.h"
#include "tests/support/Openbox.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/XEdgePanel.h"
#include "tests/support/XKeyboard.h"
#include "tests/support/XServerFixture.h"
#include "tests/support/XTrayHost.h"
#include "tests/support/qt/QtOnX.h"

namespace duvela::wmtest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One X server with openbox on it and one QApplication there for the whole program: Qt has one
// application a process.
class XDesktop : public ::testing::Environment {
  public:
    void SetUp() override {
        const auto kinds = testing::installedXKinds();
        if (kinds.empty()) GTEST_SKIP() << "no X server installed";
        if (!testing::Openbox::installed())
            GTEST_SKIP() << "openbox is not installed (scripts/setup-deps)";
        auto started = platform::EmbeddedXServer::start({.kind = kinds.front()});
        if (!started) GTEST_SKIP() << started.error();
        server = std::move(*started);
        wmHome = std::make_unique<testing::TemporaryDirectory>();
        wm = std::make_unique<testing::Openbox>(server->displayName(), wmHome->path());
        if (!wm->managing()) GTEST_SKIP() << "openbox did not start";
        app = testing::qtApplicationOnX(server->displayName(), "duvela_app_wm_tests");
    }
    void TearDown() override {
        app.reset();
        wm.reset();
        wmHome.reset();
        server.reset();
    }

    static inline std::unique_ptr<platform::EmbeddedXServer> server;
    static inline std::unique_ptr<testing::TemporaryDirectory> wmHome;
    static inline std::unique_ptr<testing::Openbox> wm;
    static inline std::unique_ptr<QApplication> app;
};

struct AssembledApp : testing::AssembledApp {
    std::unique_ptr<panel::MenuPanel> panel;

    ~AssembledApp() {
        panel.reset();
        assembly.reset();
        main->runUntilIdle();
        QApplication::processEvents();
    }

    // Runs what the last step set going, on both queues, until the X server and the window
    // manager have answered it all.
    void settle() {
        for (int round = 0; round < 3; ++round) {
            QApplication::processEvents();
            main->runUntilIdle();
            QGuiApplication::sync();
            EXPECT_TRUE(XDesktop::wm->caughtUp());
        }
        QApplication::processEvents();
    }
    // Settles until `done` holds, within a minute unless told.
    bool settleUntil(const std::function<bool()>& done,
                     std::chrono::seconds within = std::chrono::seconds(60)) {
        const auto deadline = Clock::now() + within;
        while (!done() && Clock::now() < deadline) settle();
        return done();
    }
    std::vector<std::string> events() const {
        std::vector<std::string> names;
        for (const auto& line : testing::logLines(*logger))
            names.push_back(line.value("event", ""));
        return names;
    }
    long logged(const std::string& event) const { return std::ranges::count(events(), event); }
    // The tray's panel opened as the tray opens it, at an icon near the bottom of the screen,
    // and on its pairing pane; the pane's "大きく表示", which brings the Add-iPhone window.
    QAbstractButton* openPanelOnPairing();
    // The person's minimise of a window that has just opened, pressed again (a few times at
    // most) when the window is not down after it, as a person would: on a loaded machine openbox
    // now and then brings a window it has just minimised back, for a request of the window's
    // opening that it takes only after the minimise. Whether the window then stays down is what
    // the tests look at.
    bool minimiseOpened(QWidget* window, Window id) {
        auto& wm = *XDesktop::wm;
        const auto down = [&] { return window->isMinimized() && wm.iconic(id); };
        settleUntil([&] { return wm.activeWindow() == id; });
        for (int press = 0; press < 5 && !down(); ++press) {
            wm.minimise(id);
            settleUntil(down, std::chrono::seconds(10));
        }
        return down();
    }
    // Runs the pairing watchdog's next look.
    void watchdogLooks() {
        main->advance(static_cast<std::uint64_t>(PairingFlow::watchdogPeriodS * 1e9) + 1);
        settle();
    }
};

inline QAbstractButton* buttonTitled(QWidget& root, const QString& title) {
    for (auto* button : root.findChildren<QAbstractButton*>())
        if ((button->text() == title || button->accessibleName() == title) &&
            button->isVisibleTo(&root) && button->isEnabled())
            return button;
    return nullptr;
}

inline QAbstractButton* AssembledApp::openPanelOnPairing() {
    panel = assembly->makePanel();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    panel->placeAt(QRect(1100, area.bottom() + 1 - 24, 24, 24), area);
    panel->show();
    panel->activateWindow();
    settle();
    model().set(&ModelState::showPairing, true);
    settle();
    return buttonTitled(*panel, QStringLiteral("大きく表示"));
}

inline std::string describe(const std::array<int, 4>& r) {
    std::ostringstream text;
    text << r[2] << "x" << r[3] << "+" << r[0] << "+" << r[1];
    return text.str();
}

// The screen as the person sees it, for a developer to look at.
inline void picture(const std::string& name) {
    std::filesystem::create_directories(DUVELA_WM_PICTURES_DIR);
    testing::runXTool(
        XDesktop::server->displayName(),
        {"import", "-window", "root", std::string(DUVELA_WM_PICTURES_DIR) + "/" + name});
}

inline QRect rectOf(const std::array<int, 4>& r) {
    return {r[0], r[1], r[2], r[3]};
}

using Edge = testing::XEdgePanel::Edge;

// The screen as the person sets it up: the main display at a resolution (a mode of that size on
// its output, as the display settings make one) with a panel along its top or bottom edge, or
// none. Each change waits until Qt has the new work area; the end goes back to 1440 x 900 without
// a panel, as every other test expects.
class ScreenSetup {
  public:
    static constexpr int panelThickness = 30;

    explicit ScreenSetup(AssembledApp& app) : app_(app) {}
    ~ScreenSetup() { EXPECT_TRUE(set(1440, 900, std::nullopt)); }

    bool set(int width, int height, std::optional<Edge> edge) {
        const std::string display = XDesktop::server->displayName();
        panel_.reset();
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        const std::string mode = "wm-test-" + size;
        const std::string listing = testing::runXTool(display, {"xrandr"});
        std::string output;
        std::istringstream listed(listing);
        for (std::string line; output.empty() && std::getline(listed, line);)
            if (line.find(" connected") != std::string::npos)
                output = line.substr(0, line.find(' '));
        if (output.empty()) return false;
        if (listing.find(mode) == std::string::npos) {
            const auto n = [](int value) { return std::to_string(value); };
            const double clock = (width + 160) * double(height + 30) * 60 / 1e6;
            testing::runXTool(display, {"xrandr", "--newmode", mode, std::to_string(clock),
                                        n(width), n(width + 48), n(width + 80), n(width + 160),
                                        n(height), n(height + 3), n(height + 8), n(height + 30)});
            testing::runXTool(display, {"xrandr", "--addmode", output, mode});
        }
        testing::runXTool(
            display, {"xrandr", "--output", output, "--mode", mode, "--pos", "0x0", "--fb", size});
        area_ = QRect(0, 0, width, height);
        if (edge) {
            panel_ = std::make_unique<testing::XEdgePanel>(display, *edge, width, height,
                                                           panelThickness);
            if (*edge == Edge::top) area_.setTop(panelThickness);
            if (*edge == Edge::bottom) area_.setBottom(height - panelThickness - 1);
        }
        return app_.settleUntil([&] {
            QScreen* screen = QGuiApplication::primaryScreen();
            return screen && screen->geometry() == QRect(0, 0, width, height) &&
                   screen->availableGeometry() == area_;
        });
    }
    // The work area as the window manager says it is now.
    const QRect& area() const { return area_; }

  private:
    AssembledApp& app_;
    std::unique_ptr<testing::XEdgePanel> panel_;
    QRect area_;
};

struct ScreenCase {
    int width, height;
    std::optional<Edge> edge;
    std::string name() const {
        return std::to_string(width) + "x" + std::to_string(height) +
               (!edge                ? ""
                : *edge == Edge::top ? "-tray-top"
                                     : "-tray-bottom");
    }
};

// The window's whole frame lies on `area`.
inline bool onArea(Window id, const QRect& area) {
    const auto frame = XDesktop::wm->frame(id);
    return frame && area.contains(rectOf(*frame));
}

// What the log says after the last "pairing_stopped".
inline std::vector<std::string> after(const std::vector<std::string>& events,
                                      const std::string& event) {
    const auto last = std::find(events.rbegin(), events.rend(), event);
    if (last == events.rend()) return {};
    return {last.base(), events.end()};
}

// Minimised while it shows the code, or the hidden code, the window is seen by nobody: the
// watchdog stops the pairing, and neither that nor a change of the model meanwhile brings the
// window back or starts the pairing again. Restored by the person, it shows what is current and

}  // namespace duvela::wmtest
