// The notice windows on Qt under an X server of the test's own, with the real engine streaming to
// a simulated phone: the drag-try window opens inside the virtual display's monitor, moving it to
// the main screen marks it done once, and the first-connect notice takes the top-right corner of
// the screen beside the phone. Real time: every wait is bounded and waits for a state.
#include <gtest/gtest.h>

#include <QApplication>
#include <QRegularExpression>
#include <QScreen>
#include <QWindow>

#include "Duvela/Windows/DragTryWindow.h"
#include "Duvela/Windows/FirstConnectPanel.h"
#include "Duvela/Windows/QtUiHooks.h"
#include "Duvela/Windows/ScreenDirectoryQt.h"
#include "Platform/QtLoop/QtMainQueue.h"
#include "Platform/Settings/MemorySettingsStore.h"
#include "tests/DuvelaMacCore/Engine/EngineXRig.h"

namespace duvela::testing {
namespace {

using namespace windows;

// A monitor's rectangle in root pixels, from `xrandr --listmonitors`.
std::optional<QRect> listedMonitor(const std::string& listing, const std::string& name) {
    static const QRegularExpression size(R"((\d+)/\d+x(\d+)/\d+\+(-?\d+)\+(-?\d+))");
    for (const auto& line : QString::fromStdString(listing).split(QLatin1Char('\n'))) {
        if (!line.contains(QString::fromStdString(name))) continue;
        const auto m = size.match(line);
        if (m.hasMatch())
            return QRect(m.captured(3).toInt(), m.captured(4).toInt(), m.captured(1).toInt(),
                         m.captured(2).toInt());
    }
    return std::nullopt;
}

// Runs Qt's events until the condition holds; bounded only against a hang.
bool qtEventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

class NoticeWindowsX : public EngineXRig {};

TEST_P(NoticeWindowsX, DragTryOnThePhonesMonitorDoneOnceOnTheMainScreenAndTheNoticeBeside) {
    startEngine();
    ASSERT_FALSE(HasFatalFailure());
    auto simulator = connectPhone(phone);
    ASSERT_TRUE(phaseBecomes(PhaseKind::streaming));
    const std::uint32_t displayID = onMain([&] { return engine->virtualDisplayID(); }).value_or(0);
    ASSERT_NE(displayID, 0u);

    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("DISPLAY", QByteArray::fromStdString(server->displayName()));
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    static int argc = 1;
    static char name[] = "duvela_windows_x_tests";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    auto connection = platform::LinuxX11Connection::open(server->displayName());
    ASSERT_TRUE(connection);
    auto screens =
        std::make_shared<QtScreenDirectory>(QtScreenDirectory::displayMapOn(*connection));
    ASSERT_TRUE(qtEventually([&] { return screenForDisplayID(*screens, displayID).has_value(); }))
        << monitors();
    const auto listing = monitors();
    const auto phoneScreen = *screenForDisplayID(*screens, displayID);
    const auto phoneRect = listedMonitor(listing, phoneScreen.name);
    ASSERT_TRUE(phoneRect) << listing;
    const auto mainID = screens->mainDisplayID();
    ASSERT_TRUE(mainID);
    const auto mainScreen = screenForDisplayID(*screens, *mainID);
    ASSERT_TRUE(mainScreen) << listing;

    auto main = std::make_shared<platform::QtMainQueue>();
    {
        // The model whose run log takes the window's report and whose choices the window offers.
        TemporaryDirectory logFolder;
        auto windowLog = *RunLogger::create(logFolder.path(), "duvela-mac", false, {});
        MacAppModel::Services services;
        services.main = main;
        services.settings = std::make_shared<platform::MemorySettingsStore>();
        services.makeLogger = [windowLog] { return windowLog; };
        const auto model = MacAppModel::make(std::move(services), std::nullopt);
        QtUiHooks hooks(screens, main);
        hooks.attachModel(model);
        hooks.openDragTryWindow(displayID, UiHooks::Side::right);
        ASSERT_EQ(hooks.dragTryWindowDisplay(), std::optional<std::uint32_t>(displayID));
        auto* window = static_cast<QtDragTryWindow*>(hooks.dragTry().window())->widget();
        ASSERT_TRUE(qtEventually([&] { return window->windowHandle() && window->isVisible(); }));
        const QRect placed = window->geometry();
        EXPECT_TRUE(phoneRect->contains(placed))
            << listing << " window " << placed.x() << "," << placed.y() << " " << placed.width()
            << "x" << placed.height();
        EXPECT_FALSE(hooks.dragTry().state()->done());

        int dones = 0;
        hooks.dragTry().state()->observe([&] { ++dones; });
        const auto mainRect = mainScreen->available;
        window->move(static_cast<int>(mainRect.x + 40), static_cast<int>(mainRect.y + 40));
        ASSERT_TRUE(qtEventually([&] { return hooks.dragTry().state()->done(); }));
        // The done content with its choices is taller: the window grows from its top-left corner,
        // where the move put it once the X server has told of both.
        const QPoint movedTo(static_cast<int>(mainRect.x + 40), static_cast<int>(mainRect.y + 40));
        EXPECT_TRUE(qtEventually([&] {
            return window->height() > placed.height() && window->geometry().topLeft() == movedTo;
        })) << window->geometry().x()
            << "," << window->geometry().y() << " " << window->height();
        // Back onto the phone and out again, each move once the window is there: still the one
        // report.
        window->move(placed.topLeft());
        ASSERT_TRUE(qtEventually(
            [&] { return window->screen()->name().toStdString() == phoneScreen.name; }));
        window->move(static_cast<int>(mainRect.x + 60), static_cast<int>(mainRect.y + 60));
        ASSERT_TRUE(qtEventually(
            [&] { return window->screen()->name().toStdString() != phoneScreen.name; }));
        EXPECT_EQ(dones, 1);
        EXPECT_EQ(logLines(*windowLog, "drag_try_done").size(), 1u);
        EXPECT_TRUE(hooks.dragTryWindowDisplay());

        const auto shownOn = hooks.showFirstConnectNotice(UiHooks::Side::right, true, displayID);
        const auto beside = neighbourScreen(*screens, displayID);
        ASSERT_TRUE(beside) << listing;
        EXPECT_EQ(shownOn, beside->displayID);
        auto* panel = static_cast<QtFirstConnectPanel*>(hooks.firstConnect().panel())->widget();
        ASSERT_TRUE(qtEventually([&] { return panel->isVisible() && panel->windowHandle(); }));
        const auto& area = beside->available;
        EXPECT_EQ(panel->pos(), QPoint(static_cast<int>(area.maxX()) - panel->width() - 16,
                                       static_cast<int>(area.minY()) + 12));
        EXPECT_TRUE(panel->windowHandle()->flags().testFlag(Qt::WindowTransparentForInput));
        hooks.closeDragTryWindow();
        EXPECT_FALSE(hooks.dragTryWindowDisplay());
    }
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    main.reset();
    screens.reset();
}

INSTANTIATE_TEST_SUITE_P(Servers, NoticeWindowsX, ::testing::ValuesIn(testing::installedXKinds()),
                         testing::xKindTestName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(NoticeWindowsX);

}  // namespace
}  // namespace duvela::testing
