// The application as the program puts it together, on the manual queue, over a throwaway HOME,
// with the desktop's sleep and session events scripted: everything else is the real assembly.
#include "app/AppAssembly.h"

#include <gtest/gtest.h>

#include <QAbstractButton>

#include "Duvela/Panes/Core/PairingPaneModel.h"
#include "Duvela/Windows/AddIPhoneWindow.h"
#include "Duvela/Windows/QtShellWindows.h"
#include "Platform/Display/SessionEvents.h"
#include "Platform/Runtime/ManualQueue.h"
#include "tests/app/AssembledApp.h"
#include "tests/support/LogLines.h"

namespace duvela {
namespace pairing_sleep_assembly_tests {

using testing::AssembledApp;

QAbstractButton* buttonTitled(QWidget& root, const QString& title) {
    for (auto* button : root.findChildren<QAbstractButton*>())
        if (button->text() == title && button->isVisibleTo(&root)) return button;
    return nullptr;
}

TEST(AppAssemblyPairing, TheScreensSleepingOrTheSessionLeavingExpiresAnOpenPairingWindow) {
    using platform::SessionEvent;
    const std::pair<SessionEvent, std::string> cases[] = {
        {SessionEvent::screensDidSleep, "screens_sleep"},
        {SessionEvent::willSleep, "screens_sleep"},
        {SessionEvent::sessionResignActive, "session_inactive"},
    };
    for (const auto& [event, reason] : cases) {
        SCOPED_TRACE(reason);
        AssembledApp app;
        app.accepting();
        app.windows().openPairingWindow(nullptr, false);
        app.main->runUntilIdle();
        auto* window = app.windows().pairingWindow();
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(app.assembly->pairing()->pairingServerRunning());

        app.sessionEvents->fire(event);
        app.main->runUntilIdle();

        // The window stays, on the expired view with its way to a new code; nothing listens.
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(window->view()->shownState(), windows::AddIPhoneState::expired);
        EXPECT_FALSE(app.assembly->pairing()->pairingServerRunning());
        EXPECT_EQ(panes::PairingPaneModel::of(app.model(), {}).state,
                  panes::PairingQRState::expired);
        const auto lines = testing::logLines(*app.logger, "pairing_expired");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["reason"], reason);

        // A second signal while expired says nothing more.
        app.sessionEvents->fire(event);
        app.main->runUntilIdle();
        EXPECT_EQ(testing::logLines(*app.logger, "pairing_expired").size(), 1u);

        auto* again = buttonTitled(*window, QString::fromUtf8("QR をもう一度出す"));
        ASSERT_NE(again, nullptr);
        again->click();
        app.main->runUntilIdle();
        EXPECT_FALSE(app.model().state().pairingScreens.expired);
        EXPECT_TRUE(app.assembly->pairing()->pairingServerRunning());
        EXPECT_NE(window->view()->shownState(), windows::AddIPhoneState::expired);
    }
}

// Minimised while its code shows, the window is seen by nobody: the watchdog closes every pairing
// screen. Restored, it opens its screen again, so the pairing runs for what it shows.
TEST(AppAssemblyPairing, ARestoredPairingWindowOpensItsScreenAgainAfterTheWatchdogClosedIt) {
    AssembledApp app;
    app.accepting();
    app.windows().openPairingWindow(nullptr, true);
    app.main->runUntilIdle();
    auto* window = app.windows().pairingWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(app.assembly->pairing()->pairingServerRunning());

    window->setWindowState(Qt::WindowMinimized);
    app.main->advance(static_cast<std::uint64_t>(PairingFlow::watchdogPeriodS * 1e9) + 1);
    ASSERT_EQ(testing::logLines(*app.logger, "pairing_closed_unnoticed").size(), 1u);
    ASSERT_TRUE(app.model().state().pairingScreens.viewers.empty());
    ASSERT_FALSE(app.assembly->pairing()->pairingServerRunning());

    window->setWindowState(Qt::WindowNoState);
    app.main->runUntilIdle();
    EXPECT_EQ(app.model().state().pairingScreens.viewers,
              std::set<std::string>{std::string(PairingScreens::windowScreen)});
    EXPECT_TRUE(app.assembly->pairing()->pairingServerRunning());
    // The code stays hidden until asked for: the hidden view with its button, not a wait.
    EXPECT_EQ(window->view()->shownState(), windows::AddIPhoneState::qrHidden);
    EXPECT_NE(buttonTitled(*window, QString::fromUtf8("QR を表示")), nullptr);
}

}  // namespace pairing_sleep_assembly_tests
}  // namespace duvela
