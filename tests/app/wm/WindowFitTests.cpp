// The application's windows under a window manager (openbox) that frames and places them: every
// window's whole frame stays on its screen's work area as it grows, beside what it was opened
// from, on a short screen and through a change of the screen or of its work area.
#include "tests/app/wm/WmDesktop.h"

namespace duvela {
namespace {

using namespace wmtest;

// Opened from the panel at a tray near the bottom of the screen, the window grows when the code
// shows, and stays on the screen with its top level with the panel's as far as the screen lets it.
TEST(AddIPhoneWindowUnderAWindowManager, AWindowThatGrowsStaysOnTheScreen) {
    AssembledApp app;
    auto& wm = *XDesktop::wm;
    app.accepting();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // The pane's button, as the main pane's pair card leads there.
    auto* large = app.openPanelOnPairing();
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

}  // namespace
}  // namespace duvela
