// The application's windows as the application puts them together, on Qt under an X server of the
// test's own with a window manager (openbox) that frames, places, minimises and restores them as a
// desktop does: a minimised Add-iPhone window stays down whatever the pairing and the model do
// meanwhile, and a window whose size changes stays on the screen beside what it was opened from.
// Every wait is bounded and waits for a state; virtual time drives the program's timers.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QScreen>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "Duvela/Model/DemoData.h"
#include "Duvela/Pairing/PairingFlow.h"
#include "Duvela/Panel/Widgets/MenuPanel.h"
#include "Duvela/Windows/AddIPhoneWindow.h"
#include "Duvela/Windows/QtShellWindows.h"
#include "Duvela/Windows/UpdateWindow.h"
#include "Platform/Runtime/ManualQueue.h"
#include "app/AppAssembly.h"
#include "tests/app/AssembledApp.h"
#include "tests/support/LogLines.h"
#include "tests/support/Openbox.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/XKeyboard.h"
#include "tests/support/XServerFixture.h"
#include "tests/support/qt/QtOnX.h"

namespace duvela {
namespace {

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

[[maybe_unused]] const auto* const desktop = ::testing::AddGlobalTestEnvironment(new XDesktop);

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
    // Settles until `done` holds, within a minute.
    bool settleUntil(const std::function<bool()>& done) {
        const auto deadline = Clock::now() + 60s;
        while (!done() && Clock::now() < deadline) settle();
        return done();
    }
    std::vector<std::string> events() const {
        std::vector<std::string> names;
        for (const auto& line : testing::logLines(*logger))
            names.push_back(line.value("event", ""));
        return names;
    }
};

QAbstractButton* buttonTitled(QWidget& root, const QString& title) {
    for (auto* button : root.findChildren<QAbstractButton*>())
        if ((button->text() == title || button->accessibleName() == title) &&
            button->isVisibleTo(&root) && button->isEnabled())
            return button;
    return nullptr;
}

std::string describe(const std::array<int, 4>& r) {
    std::ostringstream text;
    text << r[2] << "x" << r[3] << "+" << r[0] << "+" << r[1];
    return text.str();
}

// The screen as the person sees it, for a developer to look at.
void picture(const std::string& name) {
    std::filesystem::create_directories(DUVELA_WM_PICTURES_DIR);
    testing::runXTool(
        XDesktop::server->displayName(),
        {"import", "-window", "root", std::string(DUVELA_WM_PICTURES_DIR) + "/" + name});
}

QRect rectOf(const std::array<int, 4>& r) {
    return {r[0], r[1], r[2], r[3]};
}

// What the log says after the last "pairing_stopped".
std::vector<std::string> after(const std::vector<std::string>& events, const std::string& event) {
    const auto last = std::find(events.rbegin(), events.rend(), event);
    if (last == events.rend()) return {};
    return {last.base(), events.end()};
}

// Minimised while it shows the code, or the hidden code, the window is seen by nobody: the
// watchdog stops the pairing, and neither that nor a change of the model meanwhile brings the
// window back or starts the pairing again. Restored by the person, it shows what is current and
// opens its pairing again.
TEST(AddIPhoneWindowUnderAWindowManager, AMinimisedWindowStaysDownUntilThePersonRestoresIt) {
    for (const bool reveal : {true, false}) {
        SCOPED_TRACE(reveal ? "the code shown" : "the code hidden");
        AssembledApp app;
        auto& wm = *XDesktop::wm;
        app.accepting();
        app.windows().openPairingWindow(nullptr, reveal);
        auto* window = app.windows().pairingWindow();
        ASSERT_NE(window, nullptr);
        const Window id = window->winId();
        // On the screen with the code or its placeholder, the pairing listening: nothing is on
        // its way to the window when the person minimises it.
        const auto listening = [&] {
            const auto events = app.events();
            return std::find(events.begin(), events.end(), "pairing_listening") != events.end();
        };
        const auto shown =
            reveal ? windows::AddIPhoneState::qrShown : windows::AddIPhoneState::qrHidden;
        ASSERT_TRUE(app.settleUntil([&] {
            return wm.viewable(id) && wm.wmState(id) == 1 && listening() &&
                   window->view()->shownState() == shown;
        }));
        ASSERT_TRUE(app.assembly->pairing()->pairingServerRunning());
        app.settle();

        wm.minimise(id);
        ASSERT_TRUE(app.settleUntil([&] { return window->isMinimized() && wm.iconic(id); }));
        app.main->advance(static_cast<std::uint64_t>(PairingFlow::watchdogPeriodS * 1e9) + 1);
        app.settle();
        const auto events = app.events();
        ASSERT_NE(std::find(events.begin(), events.end(), "pairing_closed_unnoticed"),
                  events.end());
        EXPECT_TRUE(wm.iconic(id)) << "the watchdog's stop brought the window back";
        EXPECT_FALSE(app.assembly->pairing()->pairingServerRunning());

        // The model changes while nobody sees the window: turned off, then on again.
        app.model().set(&ModelState::accepting, false);
        app.settle();
        app.accepting();
        app.settle();
        EXPECT_TRUE(wm.iconic(id)) << "a change of the model brought the window back";
        EXPECT_TRUE(window->isMinimized());
        for (const auto& event : after(app.events(), "pairing_stopped"))
            EXPECT_NE(event, "pairing_listening") << "the pairing started again unseen";
        EXPECT_FALSE(app.assembly->pairing()->pairingServerRunning());

        wm.restore(id);
        ASSERT_TRUE(app.settleUntil([&] { return !window->isMinimized() && wm.viewable(id); }));
        EXPECT_TRUE(app.model().state().pairingScreens.viewers.contains(
            std::string(PairingScreens::windowScreen)));
        EXPECT_TRUE(app.assembly->pairing()->pairingServerRunning());
        EXPECT_EQ(window->view()->shownState(), windows::AddIPhoneState::qrHidden);
        app.windows().closePairingWindow();
        app.settle();
    }
}

// Opened from the panel at a tray near the bottom of the screen, the window grows when the code
// shows, and stays on the screen with its top level with the panel's as far as the screen lets it.
TEST(AddIPhoneWindowUnderAWindowManager, AWindowThatGrowsStaysOnTheScreen) {
    AssembledApp app;
    auto& wm = *XDesktop::wm;
    app.accepting();
    app.panel = app.assembly->makePanel();
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen->availableGeometry();
    app.panel->placeAt(QRect(1100, area.bottom() + 1 - 24, 24, 24), area);
    app.panel->show();
    app.settle();
    // The pane's button, as the main pane's pair card leads there.
    app.model().set(&ModelState::showPairing, true);
    app.settle();
    auto* large = buttonTitled(*app.panel, QStringLiteral("大きく表示"));
    ASSERT_NE(large, nullptr);
    const QRect panelFrame = app.panel->frameGeometry();
    large->click();
    auto* window = app.windows().pairingWindow();
    ASSERT_NE(window, nullptr);
    const Window id = window->winId();
    ASSERT_TRUE(app.settleUntil([&] { return wm.viewable(id) && wm.frame(id).has_value(); }));
    const auto before = *wm.frame(id);
    EXPECT_TRUE(area.contains(rectOf(before))) << describe(before);

    auto* show = buttonTitled(*window, QStringLiteral("QR を表示"));
    ASSERT_NE(show, nullptr);
    show->click();
    ASSERT_TRUE(app.settleUntil([&] { return wm.frame(id).value_or(before)[3] > before[3]; }));
    // Placed again once the new size has gone out.
    app.settle();
    const auto grown = *wm.frame(id);
    EXPECT_TRUE(area.contains(rectOf(grown))) << describe(grown) << " on " << area.height();
    // Beside the panel still, the bottom on the screen's edge.
    EXPECT_EQ(grown[0] + grown[2] + 12, panelFrame.left()) << describe(grown);
    EXPECT_EQ(grown[1] + grown[3], area.bottom() + 1) << describe(grown);
    EXPECT_TRUE(wm.viewable(id));
    picture("add-iphone-grown-beside-the-panel.png");
}

// Minimised, then asked for again from the tray's panel with the keyboard ("大きく表示"): the
// panel closes first and the window comes forward with the keys, on its default control; its
// Escape then closes it, the panel staying closed.
TEST(AddIPhoneWindowUnderAWindowManager, BroughtForwardFromThePanelItTakesTheKeysAtOnce) {
    AssembledApp app;
    auto& wm = *XDesktop::wm;
    testing::XKeyboard keys(XDesktop::server->displayName());
    ASSERT_TRUE(keys.ok());
    app.accepting();
    app.windows().openPairingWindow(nullptr, false);
    const QPointer<QWidget> window = app.windows().pairingWindow();
    ASSERT_NE(window, nullptr);
    const Window id = window->winId();
    ASSERT_TRUE(app.settleUntil([&] { return wm.viewable(id) && wm.wmState(id) == 1; }));
    wm.minimise(id);
    ASSERT_TRUE(app.settleUntil([&] { return window->isMinimized() && wm.iconic(id); }));

    app.panel = app.assembly->makePanel();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    app.panel->placeAt(QRect(1100, area.bottom() + 1 - 24, 24, 24), area);
    app.panel->show();
    app.panel->activateWindow();
    app.settle();
    app.model().set(&ModelState::showPairing, true);
    app.settle();
    auto* large = buttonTitled(*app.panel, QStringLiteral("大きく表示"));
    ASSERT_NE(large, nullptr);
    // Space on the button, as the panel takes it from the keyboard.
    large->setFocus(Qt::TabFocusReason);
#pragma push_macro("KeyPress")
#pragma push_macro("KeyRelease")
#undef KeyPress
#undef KeyRelease
    for (const auto type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        QKeyEvent key(type, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
        QApplication::sendEvent(large, &key);
    }
#pragma pop_macro("KeyRelease")
#pragma pop_macro("KeyPress")
    ASSERT_TRUE(app.settleUntil([&] {
        return window && !window->isMinimized() && wm.viewable(id) && wm.activeWindow() == id &&
               QApplication::activeWindow() == window;
    }));
    EXPECT_FALSE(app.panel->isVisible()) << "the panel stayed open over the window";
    QWidget* focused = QApplication::focusWidget();
    EXPECT_TRUE(focused && window->isAncestorOf(focused))
        << "the keys go to " << (focused ? focused->metaObject()->className() : "nothing");
    picture("add-iphone-brought-forward-from-the-panel.png");

    keys.press(XK_Escape);
    EXPECT_TRUE(app.settleUntil([&] { return !window || !window->isVisible(); }));
    EXPECT_FALSE(app.model().state().pairingScreens.viewers.contains(
        std::string(PairingScreens::windowScreen)));
    EXPECT_FALSE(app.panel->isVisible());
}

// A window that opens gives the keys to its default control: the welcome's main button, the
// Add-iPhone window's "QR を表示" while the code is hidden. Tab then goes round every button of
// the window and stops at nothing else.
TEST(ShellWindowsUnderAWindowManager, AWindowThatOpensHasTheFocusOnItsDefaultControl) {
    testing::XKeyboard keys(XDesktop::server->displayName());
    ASSERT_TRUE(keys.ok());
    struct Opening {
        const char* name;
        std::function<QWidget*(AssembledApp&)> open;
        QString focus;
    };
    const std::vector<Opening> openings = {
        {"welcome",
         [](AssembledApp& app) -> QWidget* {
             app.windows().makeWelcome([] {}, [] {});
             app.windows().raiseWelcome(true);
             return app.windows().welcomeWindow();
         },
         QStringLiteral("welcomePrimary")},
        {"Add-iPhone",
         [](AssembledApp& app) -> QWidget* {
             app.accepting();
             return app.windows().openPairingWindow(nullptr, false);
         },
         QStringLiteral("QR を表示")},
    };
    for (const auto& opening : openings) {
        SCOPED_TRACE(opening.name);
        AssembledApp app;
        auto& wm = *XDesktop::wm;
        QWidget* window = opening.open(app);
        ASSERT_NE(window, nullptr);
        const Window id = window->winId();
        ASSERT_TRUE(app.settleUntil([&] {
            return wm.viewable(id) && wm.activeWindow() == id &&
                   QApplication::activeWindow() == window;
        }));
        QWidget* focused = QApplication::focusWidget();
        EXPECT_TRUE(
            focused && window->isAncestorOf(focused) &&
            (focused->objectName() == opening.focus || focused->accessibleName() == opening.focus))
            << "the focus is on " << (focused ? focused->objectName().toStdString() : "nothing")
            << " " << (focused ? focused->accessibleName().toStdString() : "");

        std::set<QWidget*> buttons;
        for (auto* button : window->findChildren<QAbstractButton*>())
            if (button->isVisibleTo(window) && button->isEnabled() &&
                button->focusPolicy() != Qt::NoFocus)
                buttons.insert(button);
        std::set<QWidget*> reached;
        for (std::size_t i = 0; i < buttons.size() + 1; ++i) {
            keys.press(XK_Tab);
            app.settle();
            QWidget* stop = QApplication::focusWidget();
            EXPECT_TRUE(buttons.contains(stop))
                << "Tab " << i + 1 << " stopped at "
                << (stop
                        ? stop->metaObject()->className() + (" " + stop->objectName().toStdString())
                        : std::string("nothing"));
            reached.insert(stop);
        }
        for (auto* button : buttons)
            EXPECT_TRUE(reached.contains(button)) << button->accessibleName().toStdString();
        app.windows().closePairingWindow();
        app.windows().closeWelcome();
        app.settle();
    }
}

// The first window beside the welcome lines up with it by the frames the window manager gave
// them: tops level, 12 apart.
TEST(AddIPhoneWindowUnderAWindowManager, TheFirstOpeningBesideTheWelcomeLinesUpByTheFrames) {
    AssembledApp app;
    auto& wm = *XDesktop::wm;
    app.accepting();
    app.windows().makeWelcome([] {}, [] {});
    app.windows().raiseWelcome(false);
    auto* welcome = app.windows().welcomeWindow();
    ASSERT_NE(welcome, nullptr);
    const Window welcomeId = welcome->winId();
    ASSERT_TRUE(app.settleUntil([&] { return wm.viewable(welcomeId); }));
    const auto anchor = *wm.frame(welcomeId);

    app.windows().openPairingWindow(welcome, true);
    auto* window = app.windows().pairingWindow();
    ASSERT_NE(window, nullptr);
    const Window id = window->winId();
    ASSERT_TRUE(app.settleUntil([&] { return wm.viewable(id); }));
    const auto placed = *wm.frame(id);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(area.contains(rectOf(placed))) << describe(placed);
    const bool left = placed[0] + placed[2] + 12 == anchor[0];
    const bool right = placed[0] == anchor[0] + anchor[2] + 12;
    EXPECT_TRUE(left || right) << describe(placed) << " beside " << describe(anchor);
    EXPECT_EQ(placed[1], std::min(std::max(anchor[1], area.top()), area.bottom() + 1 - placed[3]))
        << describe(placed) << " beside " << describe(anchor);
    picture("add-iphone-beside-the-welcome.png");
}

// The reopen window holds the whole panel: going from pane to pane changes its size, and it
// stays on the screen with its top where it was, as far as the screen lets it.
TEST(ShellWindowsUnderAWindowManager, TheReopenWindowStaysOnTheScreenFromPaneToPane) {
    AssembledApp app;
    auto& wm = *XDesktop::wm;
    app.model().set(&ModelState::devices, DemoData::devices());
    app.windows().showReopenWindow();
    auto* window = app.windows().reopenWindow();
    ASSERT_NE(window, nullptr);
    const Window id = window->winId();
    ASSERT_TRUE(app.settleUntil([&] { return wm.viewable(id); }));
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    for (bool ModelState::*pane : {&ModelState::showSettings, &ModelState::showDevices,
                                   &ModelState::showReport, &ModelState::showPairing}) {
        const auto before = *wm.frame(id);
        for (bool ModelState::*flag : {&ModelState::showSettings, &ModelState::showDevices,
                                       &ModelState::showReport, &ModelState::showPairing})
            app.model().set(flag, flag == pane);
        app.settle();
        const auto after = *wm.frame(id);
        EXPECT_TRUE(area.contains(rectOf(after))) << describe(after);
        if (after[3] + before[1] <= area.bottom() + 1) {
            EXPECT_EQ(after[1], before[1]);
        }
    }
    // Moved by the person, it keeps that place as the pane changes, inside the screen.
    wm.drag(id, 100, 100);
    ASSERT_TRUE(app.settleUntil([&] { return (*wm.frame(id))[0] == 100; }));
    for (bool ModelState::*flag : {&ModelState::showSettings, &ModelState::showDevices,
                                   &ModelState::showReport, &ModelState::showPairing})
        app.model().set(flag, flag == &ModelState::showDevices);
    app.settle();
    const auto moved = *wm.frame(id);
    EXPECT_EQ(moved[0], 100) << describe(moved);
    EXPECT_EQ(moved[1], 100) << describe(moved);
    app.model().set(&ModelState::showDevices, false);
    app.settle();
    EXPECT_EQ((*wm.frame(id))[1], 100) << describe(*wm.frame(id));
}

// A minimised welcome is no window on the screen: opening Duvela again finds none showing, and
// the welcome it raises comes back from the task bar.
TEST(ShellWindowsUnderAWindowManager, AMinimisedWelcomeComesBackWhenDuvelaIsOpenedAgain) {
    AssembledApp app;
    auto& wm = *XDesktop::wm;
    app.windows().makeWelcome([] {}, [] {});
    app.windows().raiseWelcome(false);
    auto* welcome = app.windows().welcomeWindow();
    ASSERT_NE(welcome, nullptr);
    const Window id = welcome->winId();
    ASSERT_TRUE(app.settleUntil([&] { return wm.viewable(id) && wm.wmState(id) == 1; }));
    app.settle();
    EXPECT_TRUE(app.assembly->ownWindowShows());

    wm.minimise(id);
    ASSERT_TRUE(app.settleUntil([&] { return welcome->isMinimized() && wm.iconic(id); }));
    EXPECT_FALSE(app.assembly->ownWindowShows());
    app.windows().raiseWelcome(true);
    EXPECT_TRUE(app.settleUntil([&] { return wm.viewable(id) && wm.wmState(id) == 1; }));
    EXPECT_TRUE(app.assembly->ownWindowShows());
}

// Minimised, the reopen window stays down while the panel in it follows the model; restored, it
// shows the pane the model asks for.
TEST(ShellWindowsUnderAWindowManager, AMinimisedReopenWindowStaysDownWhileItsPanelFollows) {
    AssembledApp app;
    auto& wm = *XDesktop::wm;
    app.windows().showReopenWindow();
    auto* window = app.windows().reopenWindow();
    ASSERT_NE(window, nullptr);
    const Window id = window->winId();
    ASSERT_TRUE(app.settleUntil([&] { return wm.viewable(id) && wm.wmState(id) == 1; }));
    app.settle();
    wm.minimise(id);
    ASSERT_TRUE(app.settleUntil([&] { return window->isMinimized() && wm.iconic(id); }));
    app.model().set(&ModelState::devices, DemoData::devices());
    app.model().set(&ModelState::showSettings, true);
    app.model().set(&ModelState::showDevices, true);
    app.settle();
    EXPECT_TRUE(wm.iconic(id)) << "the panel's change brought the window back";

    wm.restore(id);
    ASSERT_TRUE(app.settleUntil([&] { return !window->isMinimized() && wm.viewable(id); }));
    auto* panel = window->findChild<panel::MenuPanel*>();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->currentPane(), panel::Pane::devices);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(area.contains(rectOf(*wm.frame(id)))) << describe(*wm.frame(id));
}

// Minimised during the download, the update window stays down through the download's progress
// and its next step; brought back, it shows where the update is now.
TEST(ShellWindowsUnderAWindowManager, AMinimisedUpdateWindowStaysDownThroughTheDownload) {
    auto& wm = *XDesktop::wm;
    windows::QtUpdateWindows windows;
    UpdateWindowState state;
    state.kind = UpdateWindowState::Kind::downloading;
    state.version = "1.5";
    state.runningVersion = "1.4";
    state.total = 48'000'000;
    state.received = 4'800'000;
    windows.show(state);
    QWidget* window = windows.window();
    ASSERT_NE(window, nullptr);
    const Window id = window->winId();
    const auto settle = [&] {
        for (int round = 0; round < 3; ++round) {
            QApplication::processEvents();
            QGuiApplication::sync();
            EXPECT_TRUE(wm.caughtUp());
        }
        QApplication::processEvents();
    };
    const auto settleUntil = [&](const std::function<bool()>& done) {
        const auto deadline = Clock::now() + 60s;
        while (!done() && Clock::now() < deadline) settle();
        return done();
    };
    ASSERT_TRUE(settleUntil([&] { return wm.viewable(id) && wm.wmState(id) == 1; }));
    settle();

    wm.minimise(id);
    ASSERT_TRUE(settleUntil([&] { return window->isMinimized() && wm.iconic(id); }));
    for (const std::uint64_t received : {24'000'000u, 48'000'000u}) {
        state.received = received;
        windows.show(state);
        settle();
        EXPECT_TRUE(wm.iconic(id)) << "the progress brought the window back";
    }
    state.kind = UpdateWindowState::Kind::ready;
    windows.show(state);
    settle();
    EXPECT_TRUE(wm.iconic(id)) << "the next step brought the window back";
    EXPECT_EQ(buttonTitled(*window, QStringLiteral("インストールして開き直す")), nullptr);

    wm.restore(id);
    ASSERT_TRUE(settleUntil([&] { return !window->isMinimized() && wm.viewable(id); }));
    EXPECT_NE(buttonTitled(*window, QStringLiteral("インストールして開き直す")), nullptr);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(area.contains(rectOf(*wm.frame(id)))) << describe(*wm.frame(id));
}

}  // namespace
}  // namespace duvela
