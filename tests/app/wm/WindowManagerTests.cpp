// The application's windows under a window manager (openbox) that minimises and restores them
// as a desktop does: a minimised window stays down whatever the pairing and the model do
// meanwhile and keeps its pane through a restore, and a window that opens or is brought forward
// takes the keys at once.
#include "tests/app/wm/WmDesktop.h"

namespace duvela {
namespace {

using namespace wmtest;

// Qt has one application a process: the desktop is set up once for the whole program.
[[maybe_unused]] const auto* const desktop = ::testing::AddGlobalTestEnvironment(new XDesktop);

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

        ASSERT_TRUE(app.minimiseOpened(window, id));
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
    ASSERT_TRUE(app.minimiseOpened(window, id));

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
    ASSERT_TRUE(app.minimiseOpened(window, id));

    auto* large = app.openPanelOnPairing();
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

    ASSERT_TRUE(app.minimiseOpened(welcome, id));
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
    ASSERT_TRUE(app.minimiseOpened(window, id));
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

    ASSERT_TRUE(app.minimiseOpened(window, id));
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
        app.minimiseOpened(welcome, id);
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
