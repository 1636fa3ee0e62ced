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
    long logged(const std::string& event) const { return std::ranges::count(events(), event); }
    // Runs the pairing watchdog's next look.
    void watchdogLooks() {
        main->advance(static_cast<std::uint64_t>(PairingFlow::watchdogPeriodS * 1e9) + 1);
        settle();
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
bool onArea(Window id, const QRect& area) {
    const auto frame = XDesktop::wm->frame(id);
    return frame && area.contains(rectOf(*frame));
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

// Minimised while it asks for accepting, the window is open but seen by nobody: accepting turned on
// meanwhile starts no pairing for it, and the window stays down. Restored, it starts the pairing.
TEST(AddIPhoneWindowUnderAWindowManager, AMinimisedWindowStartsNoPairingUntilRestored) {
    AssembledApp app;
    auto& wm = *XDesktop::wm;
    app.windows().openPairingWindow(nullptr, false);
    auto* window = app.windows().pairingWindow();
    ASSERT_NE(window, nullptr);
    const Window id = window->winId();
    ASSERT_TRUE(app.settleUntil([&] {
        return wm.viewable(id) && wm.wmState(id) == 1 &&
               window->view()->shownState() == windows::AddIPhoneState::acceptingOff;
    }));
    // Its activation answered: the window manager does not bring it back for it.
    app.settle();
    wm.minimise(id);
    ASSERT_TRUE(app.settleUntil([&] { return window->isMinimized() && wm.iconic(id); }));

    // Accepting comes on from elsewhere (the tray panel's switch), and its start asks for the
    // pairing as the last of its steps.
    app.accepting();
    app.assembly->pairing()->startPairingServer();
    app.settle();
    EXPECT_FALSE(app.assembly->pairing()->pairingServerRunning());
    EXPECT_EQ(app.logged("pairing_listening"), 0);
    EXPECT_TRUE(app.model().state().pairingScreens.viewers.contains(
        std::string(PairingScreens::windowScreen)));
    EXPECT_TRUE(wm.iconic(id)) << "accepting brought the window back";

    wm.restore(id);
    ASSERT_TRUE(app.settleUntil([&] { return !window->isMinimized() && wm.viewable(id); }));
    EXPECT_TRUE(app.assembly->pairing()->pairingServerRunning());
    EXPECT_TRUE(app.settleUntil(
        [&] { return window->view()->shownState() == windows::AddIPhoneState::qrHidden; }));
    app.windows().closePairingWindow();
    app.settle();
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

// Opened beside the reopen window on a short screen, the window with the code shown keeps its
// title bar and "閉じる" on the work area, and the whole code in view: the code is smaller there.
TEST(AddIPhoneWindowUnderAWindowManager, TheWindowWithTheCodeShownFitsAShortScreen) {
    for (const ScreenCase& c : std::vector<ScreenCase>{{1280, 720, Edge::bottom},
                                                       {1280, 720, Edge::top},
                                                       {1024, 768, Edge::bottom},
                                                       {1024, 768, Edge::top},
                                                       {1440, 900, Edge::bottom}}) {
        SCOPED_TRACE(c.name());
        AssembledApp app;
        auto& wm = *XDesktop::wm;
        ScreenSetup screen(app);
        ASSERT_TRUE(screen.set(c.width, c.height, c.edge));
        app.accepting();
        app.windows().showReopenWindow();
        auto* reopen = app.windows().reopenWindow();
        ASSERT_NE(reopen, nullptr);
        ASSERT_TRUE(app.settleUntil([&] { return wm.viewable(reopen->winId()); }));
        app.windows().openPairingWindow(reopen, true);
        auto* window = app.windows().pairingWindow();
        ASSERT_NE(window, nullptr);
        const Window id = window->winId();
        ASSERT_TRUE(app.settleUntil([&] {
            return wm.viewable(id) &&
                   window->view()->shownState() == windows::AddIPhoneState::qrShown;
        }));
        EXPECT_TRUE(app.settleUntil([&] { return onArea(id, screen.area()); }))
            << describe(*wm.frame(id));
        const auto globalRect = [](QWidget* widget) {
            return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
        };
        auto* close = buttonTitled(*window, QStringLiteral("閉じる"));
        ASSERT_NE(close, nullptr);
        EXPECT_TRUE(screen.area().contains(globalRect(close)));
        auto* code = window->findChild<QWidget*>("qrBlock");
        auto* body = window->findChild<QScrollArea*>("pairingBody");
        ASSERT_NE(code, nullptr);
        ASSERT_NE(body, nullptr);
        EXPECT_TRUE(globalRect(body->viewport()).contains(globalRect(code)));
        EXPECT_TRUE(screen.area().contains(globalRect(code)));
        picture("add-iphone-code-" + c.name() + ".png");
        app.windows().closePairingWindow();
        app.settle();
    }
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

// With the checks card open the reopen window holds more than a short screen has room for: the
// panel in it scrolls, and the window, its note and its frame stay on the work area, with the
// tray at the bottom or the top, as the resolution changes under it.
TEST(ShellWindowsUnderAWindowManager, TheReopenWindowWithTheChecksOpenFitsEveryWorkArea) {
    AssembledApp app;
    auto& wm = *XDesktop::wm;
    ScreenSetup screen(app);
    (void)app.settings->set("hasPairedOnce", true);
    app.accepting();
    app.model().set(&ModelState::devices, DemoData::devices());
    app.windows().showReopenWindow();
    auto* window = app.windows().reopenWindow();
    ASSERT_NE(window, nullptr);
    const Window id = window->winId();
    ASSERT_TRUE(app.settleUntil([&] { return wm.viewable(id) && wm.wmState(id) == 1; }));
    // Listening with a phone paired before: the main pane offers the checks.
    app.model().set(&ModelState::hasScreenCapture, true);
    app.model().setPhase(ModelState::Phase::listening());
    app.settle();
    auto* checks = buttonTitled(*window, QStringLiteral("つながらないとき"));
    ASSERT_NE(checks, nullptr);
    checks->click();
    app.settle();
    ASSERT_TRUE(app.model().state().showConnectionChecks);
    auto* panel = window->findChild<panel::MenuPanel*>();
    ASSERT_NE(panel, nullptr);
    for (const ScreenCase& c : std::vector<ScreenCase>{{1440, 900, std::nullopt},
                                                       {1440, 900, Edge::bottom},
                                                       {1280, 720, Edge::bottom},
                                                       {1280, 720, Edge::top},
                                                       {1024, 768, Edge::top},
                                                       {1024, 768, Edge::bottom}}) {
        SCOPED_TRACE(c.name());
        ASSERT_TRUE(screen.set(c.width, c.height, c.edge));
        EXPECT_TRUE(app.settleUntil([&] { return onArea(id, screen.area()); }))
            << describe(*wm.frame(id)) << " on " << c.name();
        EXPECT_TRUE(panel->scroll()->scrolls());
        EXPECT_TRUE(wm.viewable(id));
        picture("reopen-checks-" + c.name() + ".png");
    }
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

// Opened again while the tray's panel is open over the welcome: the panel closes and the welcome
// comes forward with the keys, where the panel would otherwise have kept them.
TEST(ShellWindowsUnderAWindowManager, OpenedAgainWithThePanelOpenTheWindowTakesTheKeys) {
    AssembledApp app;
    auto& wm = *XDesktop::wm;
    app.windows().makeWelcome([] {}, [] {});
    app.windows().raiseWelcome(true);
    QWidget* welcome = app.windows().welcomeWindow();
    ASSERT_NE(welcome, nullptr);
    const Window id = welcome->winId();
    ASSERT_TRUE(app.settleUntil([&] { return wm.viewable(id) && wm.activeWindow() == id; }));

    app.panel = app.assembly->makePanel();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    app.panel->placeAt(QRect(1100, area.bottom() + 1 - 24, 24, 24), area);
    app.panel->show();
    app.panel->activateWindow();
    ASSERT_TRUE(
        app.settleUntil([&] { return QApplication::activePopupWidget() == app.panel.get(); }));

    app.assembly->bringOwnWindowsForward();
    EXPECT_TRUE(app.settleUntil([&] {
        return !app.panel->isVisible() && wm.activeWindow() == id &&
               QApplication::activeWindow() == welcome;
    })) << "the panel stayed open over the window";
    QWidget* focused = QApplication::focusWidget();
    EXPECT_TRUE(focused && welcome->isAncestorOf(focused));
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

// A restore is no opening: the reopen window comes back on the pairing pane it was minimised on,
// with its pairing. Left down until the watchdog ended the pairing unseen, the pane is still there
// when restored, and opens its pairing again.
TEST(ShellWindowsUnderAWindowManager, ARestoredReopenWindowKeepsItsPairingPane) {
    AssembledApp app;
    auto& wm = *XDesktop::wm;
    app.accepting();
    app.windows().showReopenWindow();
    auto* window = app.windows().reopenWindow();
    ASSERT_NE(window, nullptr);
    const Window id = window->winId();
    ASSERT_TRUE(app.settleUntil([&] { return wm.viewable(id) && wm.wmState(id) == 1; }));
    // Listening, with the screen allowed (the opening read it from a machine with no screen).
    app.model().set(&ModelState::hasScreenCapture, true);
    app.model().set(&ModelState::phase, ModelState::Phase::listening());
    app.settle();
    auto* panel = window->findChild<panel::MenuPanel*>();
    ASSERT_NE(panel, nullptr);
    auto* add = buttonTitled(*window, QStringLiteral("iPhone を追加"));
    ASSERT_NE(add, nullptr);
    add->click();
    const auto& pairing = app.assembly->pairing();
    const auto menuOpen = [&] {
        return app.model().state().pairingScreens.viewers.contains("menu");
    };
    // On the pane with the hidden code: nothing is on its way to the window when the person
    // minimises it.
    ASSERT_TRUE(app.settleUntil([&] {
        return panel->currentPane() == panel::Pane::pairing &&
               app.logged("pairing_listening") == 1 && app.model().state().pairingPort.has_value();
    }));
    app.settle();

    wm.minimise(id);
    ASSERT_TRUE(app.settleUntil([&] { return window->isMinimized() && wm.iconic(id); }));
    EXPECT_TRUE(pairing->pairingServerRunning()) << "the minimise ended the pairing";
    wm.restore(id);
    ASSERT_TRUE(app.settleUntil([&] { return !window->isMinimized() && wm.viewable(id); }));
    EXPECT_EQ(panel->currentPane(), panel::Pane::pairing);
    EXPECT_TRUE(menuOpen());
    EXPECT_TRUE(pairing->pairingServerRunning());
    EXPECT_EQ(app.logged("pairing_stopped"), 0);
    EXPECT_EQ(app.logged("pairing_listening"), 1);

    wm.minimise(id);
    ASSERT_TRUE(app.settleUntil([&] { return window->isMinimized() && wm.iconic(id); }));
    app.watchdogLooks();
    ASSERT_EQ(app.logged("pairing_closed_unnoticed"), 1);
    EXPECT_FALSE(pairing->pairingServerRunning());
    EXPECT_TRUE(wm.iconic(id)) << "the watchdog's stop brought the window back";
    wm.restore(id);
    ASSERT_TRUE(app.settleUntil([&] { return !window->isMinimized() && wm.viewable(id); }));
    EXPECT_EQ(panel->currentPane(), panel::Pane::pairing);
    EXPECT_TRUE(menuOpen());
    EXPECT_TRUE(pairing->pairingServerRunning());
    EXPECT_TRUE(app.settleUntil([&] { return app.logged("pairing_listening") == 2; }));
}

// The welcome as the shell shows it, minimised: open, but not on the screen.
struct MinimisedWelcome {
    AssembledApp app;
    std::shared_ptr<AppDelegate> delegate;
    windows::WelcomeWindow* welcome = nullptr;
    Window id = 0;

    MinimisedWelcome() {
        auto& wm = *XDesktop::wm;
        AppDelegate::Parts parts;
        parts.model = app.assembly->model();
        parts.windows = app.assembly->windows();
        delegate = AppDelegate::make(std::move(parts));
        delegate->showWelcome();
        welcome = app.windows().welcomeWindow();
        if (!welcome) return;
        id = welcome->winId();
        if (!app.settleUntil([&] { return wm.viewable(id) && wm.wmState(id) == 1; })) return;
        // Its activation answered: the window manager does not bring it back for it.
        app.settle();
        wm.minimise(id);
        app.settleUntil([&] { return welcome->isMinimized() && wm.iconic(id); });
    }
    bool down() const { return welcome && welcome->isMinimized() && XDesktop::wm->iconic(id); }
};

// The first connection finishes a minimised welcome as it finishes a shown one: it is still open.
TEST(ShellWindowsUnderAWindowManager, AMinimisedWelcomeStillFinishesAfterTheFirstConnection) {
    MinimisedWelcome w;
    ASSERT_TRUE(w.down());
    auto& app = w.app;
    // Nothing holds the window open for the login suggestion.
    app.model().set(&ModelState::loginSuggestionDismissed, true);
    ReceiverPeer peer;
    peer.clientName = "iPhone";
    app.model().set(&ModelState::phase, ModelState::Phase::streaming(peer));
    app.settle();
    app.main->advance(windows::WelcomeAutoClose::delayNs + 1);
    EXPECT_TRUE(
        app.settleUntil([&] { return !w.welcome->isVisible() && !XDesktop::wm->iconic(w.id); }));
    EXPECT_TRUE(app.model().state().didShowWelcome);
    EXPECT_FALSE(app.model().state().welcomeShowing);
}

// Screen recording allowed while the welcome is minimised: it stays in the task bar.
TEST(ShellWindowsUnderAWindowManager, AMinimisedWelcomeIsNotBroughtForwardByItself) {
    MinimisedWelcome w;
    ASSERT_TRUE(w.down());
    w.delegate->welcomeFront();
    w.app.settle();
    EXPECT_TRUE(w.down()) << "the welcome came forward by itself";
    EXPECT_EQ(w.app.logged("welcome_front"), 0);
}

// Every window follows a change of its screen as it shows: the resolution falling from 1440 x 900
// to 1280 x 720 and 1024 x 768, a panel appearing at the bottom or the top and going. Each time
// every window has its whole frame on the new work area, and the welcome keeps its picture only
// on a screen 900 high.
TEST(ShellWindowsUnderAWindowManager, EveryWindowFollowsAChangeOfItsScreen) {
    AssembledApp app;
    auto& wm = *XDesktop::wm;
    ScreenSetup screen(app);
    app.accepting();
    app.windows().makeWelcome([] {}, [] {});
    app.windows().raiseWelcome(false);
    auto* welcome = app.windows().welcomeWindow();
    ASSERT_NE(welcome, nullptr);
    ASSERT_TRUE(app.settleUntil([&] { return wm.viewable(welcome->winId()); }));
    app.windows().openPairingWindow(welcome, true);
    windows::QtUpdateWindows updates;
    UpdateWindowState update;
    update.kind = UpdateWindowState::Kind::found;
    update.version = "1.5";
    update.runningVersion = "1.4";
    update.releaseNotes = "https://duvela.app/release-notes/#v1.5";
    updates.show(update);
    const std::vector<std::pair<std::string, QWidget*>> shown = {
        {"welcome", welcome},
        {"Add-iPhone", app.windows().pairingWindow()},
        {"update", updates.window()}};
    for (const auto& [name, window] : shown) {
        ASSERT_NE(window, nullptr) << name;
        ASSERT_TRUE(app.settleUntil([&] { return wm.viewable(window->winId()); })) << name;
    }
    EXPECT_TRUE(welcome->view()->shown().showsHero);

    for (const ScreenCase& c : std::vector<ScreenCase>{{1280, 720, std::nullopt},
                                                       {1280, 720, Edge::bottom},
                                                       {1024, 768, Edge::top},
                                                       {1440, 900, Edge::bottom},
                                                       {1440, 900, std::nullopt}}) {
        SCOPED_TRACE(c.name());
        ASSERT_TRUE(screen.set(c.width, c.height, c.edge));
        for (const auto& [name, window] : shown) {
            const Window id = window->winId();
            EXPECT_TRUE(app.settleUntil([&] { return onArea(id, screen.area()); }))
                << name << " " << describe(*wm.frame(id));
            EXPECT_TRUE(wm.viewable(id)) << name;
        }
        EXPECT_EQ(welcome->view()->shown().showsHero, screen.area().height() >= 900);
        picture("every-window-" + c.name() + ".png");
    }
    app.windows().closePairingWindow();
    app.settle();
}

// The tray's panel, open at its icon, is placed again when the screen under it changes: a smaller
// resolution, or a panel that takes a strip of it, leaves the open panel whole on the new work
// area, still open.
TEST(ShellWindowsUnderAWindowManager, TheOpenTrayPanelFollowsAChangeOfItsScreen) {
    AssembledApp app;
    ScreenSetup screen(app);
    testing::XTrayHost tray(XDesktop::server->displayName(), 1100, 900 - 24);
    ASSERT_TRUE(tray.ok());
    // A long list: the panel is tall.
    app.model().set(&ModelState::devices, DemoData::devices());
    app.model().set(&ModelState::showDevices, true);
    app.settle();
    TrayIcon icon(app.assembly->model(), [&] { return app.assembly->makePanel(); });
    const auto deadline = Clock::now() + 60s;
    bool docked = false;
    while (!docked && Clock::now() < deadline) {
        app.settle();
        docked = tray.awaitIcon(50ms);
    }
    ASSERT_TRUE(docked);
    // Clicked as a person does, again while the click has not opened the panel.
    const auto open = [&] { return icon.panel() && icon.panel()->isVisible(); };
    const auto clicking = Clock::now() + 60s;
    while (!open() && Clock::now() < clicking) {
        tray.click();
        for (int round = 0; round < 10 && !open(); ++round) app.settle();
    }
    ASSERT_TRUE(open());
    auto* panel = icon.panel();
    // At the icon, it reaches below where the smaller screen's work area ends.
    ASSERT_GE(panel->geometry().bottom(), 720 - ScreenSetup::panelThickness);

    for (const ScreenCase& c : std::vector<ScreenCase>{
             {1280, 720, Edge::bottom}, {1024, 768, Edge::top}, {1440, 900, std::nullopt}}) {
        SCOPED_TRACE(c.name());
        ASSERT_TRUE(screen.set(c.width, c.height, c.edge));
        EXPECT_TRUE(app.settleUntil([&] { return screen.area().contains(panel->geometry()); }))
            << panel->geometry().x() << "," << panel->geometry().y() << " "
            << panel->geometry().width() << "x" << panel->geometry().height();
        EXPECT_EQ(icon.panel(), panel);
        EXPECT_TRUE(panel->isVisible());
        picture("tray-panel-" + c.name() + ".png");
    }
    panel->close();
    app.settle();
}

// The drag-try window, dragged by the person to the bottom of the screen, grows there by the
// first-setup choices: it keeps its place as far as the work area lets it, its whole frame on it.
TEST(ShellWindowsUnderAWindowManager, TheDragTryWindowThatGrowsStaysOnTheScreen) {
    AssembledApp app;
    auto& wm = *XDesktop::wm;
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    auto state = std::make_shared<windows::DragTryState>();
    auto* window = new windows::DragTryQtWindow(
        new windows::DragTryView(state, PhoneSide::right, app.assembly->model(), [] {}), [] {},
        [] {});
    windows::QtDragTryWindow dragTry(window);
    dragTry.fittingSize();
    dragTry.showAt(100, 100);
    const Window id = window->winId();
    ASSERT_TRUE(app.settleUntil([&] { return wm.viewable(id) && wm.frame(id).has_value(); }));
    const auto before = *wm.frame(id);
    const int bottomY = area.bottom() + 1 - before[3];
    wm.drag(id, 300, bottomY);
    // The window has seen where the person left it, as it has by the end of a drag.
    ASSERT_TRUE(app.settleUntil([&] {
        return wm.frame(id).value_or(before)[1] == bottomY &&
               window->frameGeometry().topLeft() == QPoint(300, bottomY);
    }));

    // Done on the screen it was dragged to: the choices come, and the window fits them.
    state->markDone();
    dragTry.fitContent();
    ASSERT_TRUE(app.settleUntil([&] { return wm.frame(id).value_or(before)[3] > before[3]; }));
    EXPECT_TRUE(app.settleUntil([&] { return onArea(id, area); })) << describe(*wm.frame(id));
    const auto grown = *wm.frame(id);
    // Where the person put it, moved up only as far as it grew.
    EXPECT_EQ(grown[0], 300) << describe(grown);
    EXPECT_EQ(grown[1] + grown[3], area.bottom() + 1) << describe(grown);
    picture("drag-try-grown-at-the-bottom.png");
}

// A window whose content decides its size is titled, closable and minimisable, and nothing more:
// it asks for no maximise button (the Motif hints every window manager reads), and the window
// manager offers no maximise, which could not change its size.
TEST(ShellWindowsUnderAWindowManager, FixedSizeWindowsOfferNoMaximise) {
    AssembledApp app;
    auto& wm = *XDesktop::wm;
    app.accepting();
    app.windows().makeWelcome([] {}, [] {});
    app.windows().raiseWelcome(false);
    app.windows().showReopenWindow();
    app.windows().openPairingWindow(nullptr, false);
    windows::QtUpdateWindows updates;
    UpdateWindowState update;
    update.kind = UpdateWindowState::Kind::upToDate;
    update.runningVersion = "1.4";
    updates.show(update);
    windows::DragTryQtWindow dragTry(
        new windows::DragTryView(std::make_shared<windows::DragTryState>(), PhoneSide::right,
                                 nullptr, [] {}),
        [] {}, [] {});
    dragTry.fitContent();
    dragTry.show();
    const std::vector<std::pair<std::string, QWidget*>> shown = {
        {"welcome", app.windows().welcomeWindow()},
        {"reopen", app.windows().reopenWindow()},
        {"Add-iPhone", app.windows().pairingWindow()},
        {"update", updates.window()},
        {"drag-try", &dragTry}};
    for (const auto& [name, window] : shown) {
        SCOPED_TRACE(name);
        ASSERT_NE(window, nullptr);
        const Window id = window->winId();
        ASSERT_TRUE(app.settleUntil([&] { return wm.viewable(id) && wm.wmState(id) == 1; }));
        const auto actions = wm.allowedActions(id);
        const auto allows = [&](const std::string& action) {
            return std::find(actions.begin(), actions.end(), action) != actions.end();
        };
        std::string all;
        for (const auto& action : actions) all += action + " ";
        EXPECT_TRUE(allows("MINIMIZE")) << all;
        EXPECT_TRUE(allows("CLOSE")) << all;
        EXPECT_TRUE(allows("MOVE")) << all;
        EXPECT_FALSE(allows("MAXIMIZE_HORZ") || allows("MAXIMIZE_VERT")) << all;
        // flags, functions, decorations, ...
        const auto motif = wm.cardinals(id, "_MOTIF_WM_HINTS");
        ASSERT_GE(motif.size(), 3u);
        constexpr long functionMinimise = 8, functionMaximise = 16, functionClose = 32;
        constexpr long decorTitle = 8, decorMinimise = 32, decorMaximise = 64;
        EXPECT_EQ(motif[1] & (functionMinimise | functionMaximise | functionClose),
                  functionMinimise | functionClose);
        EXPECT_EQ(motif[2] & (decorTitle | decorMinimise | decorMaximise),
                  decorTitle | decorMinimise);
    }
    app.windows().closePairingWindow();
    app.settle();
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
