// The application as `AppAssembly` puts it together, on the offscreen platform: the Add-iPhone
// window's pairing screen across a minimise, what counts as the screen being seen, the welcome's
// relaunch and main button, and the demo scenes that show the settings unfolded and a built
// report.
#include "app/AppAssembly.h"
#include "tests/app/AssemblyConfig.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <QWidget>

#include <cstdlib>

#include "Duvela/Demo/DemoScenes.h"
#include "Duvela/Lifecycle/NewInstance.h"
#include "Duvela/Model/DemoData.h"
#include "Duvela/Panel/Widgets/MenuPanel.h"
#include "Duvela/Windows/QtShellWindows.h"
#include "DuvelaCommon/KeychainStore.h"
#include "DuvelaUI/Widgets/DuvelaShareLink.h"
#include "DuvelaUI/Widgets/Motion.h"
#include "DuvelaUI/Widgets/PairHeroWidget.h"
#include "Platform/Runtime/ManualQueue.h"
#include "Platform/Secret/MemorySecretBackend.h"
#include "Platform/Settings/MemorySettingsStore.h"

namespace duvela {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t second = 1'000'000'000;

// $DISPLAY out of the way for the test's length: the assembly then opens no X connection of its
// own, and the windows stay on the offscreen platform.
class NoDisplay {
  public:
    NoDisplay() {
        if (const char* value = std::getenv("DISPLAY")) saved_ = value;
        ::unsetenv("DISPLAY");
    }
    ~NoDisplay() {
        if (saved_) ::setenv("DISPLAY", saved_->c_str(), 1);
    }

  private:
    std::optional<std::string> saved_;
};

struct AssemblyRig {
    explicit AssemblyRig(std::optional<std::string> demo = std::nullopt,
                         fs::path program = "/nonexistent/duvela",
                         std::vector<std::string> arguments = {},
                         std::shared_ptr<platform::MotionPreference> motion = nullptr) {
        auto config = testing::quietAssemblyConfig(main);
        config.arguments = std::move(arguments);
        config.program = std::move(program);
        config.demo = std::move(demo);
        config.quit = [this] { ++quits; };
        config.offerInstance = [this] { ++relaunchesStarted; };
        config.motion = std::move(motion);
        assembly = std::make_unique<AppAssembly>(std::move(config));
        if (auto scene = assembly->model()->demo()) DemoScenes::apply(*scene, *assembly->model());
        main->runUntilIdle();
    }
    ~AssemblyRig() {
        panel.reset();
        assembly.reset();
        main->runUntilIdle();
    }

    MacAppModel& model() { return *assembly->model(); }
    windows::QtShellWindows& windows() {
        return static_cast<windows::QtShellWindows&>(*assembly->windows());
    }
    bool windowRegistered() {
        return model().state().pairingScreens.viewers.contains(
            std::string(PairingScreens::windowScreen));
    }
    void settle() {
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
        main->runUntilIdle();
    }

    NoDisplay noDisplay;
    std::shared_ptr<platform::ManualMainQueue> main = std::make_shared<platform::ManualMainQueue>();
    std::unique_ptr<AppAssembly> assembly;
    std::unique_ptr<panel::MenuPanel> panel;
    int quits = 0;
    int relaunchesStarted = 0;
};

template <class T>
T* findIn(QWidget* root, const char* name) {
    return root ? root->findChild<T*>(QString::fromLatin1(name)) : nullptr;
}

TEST(AppAssemblyWindows, AMinimisedAddIPhoneWindowKeepsItsScreenButIsNotSeen) {
    AssemblyRig rig;
    auto* window = static_cast<QWidget*>(rig.windows().openPairingWindow(nullptr, false));
    ASSERT_NE(window, nullptr);
    rig.settle();
    ASSERT_TRUE(rig.windowRegistered());
    EXPECT_TRUE(rig.assembly->pairing()->pairingScreenVisible());

    window->setWindowState(Qt::WindowMinimized);
    rig.settle();
    EXPECT_TRUE(rig.windowRegistered()) << "minimising ended the pairing screen";
    EXPECT_FALSE(rig.assembly->pairing()->pairingScreenVisible());

    // The menu panel open on its main pane shows no pairing: it makes nothing visible.
    rig.panel = rig.assembly->makePanel();
    rig.panel->show();
    rig.settle();
    ASSERT_EQ(panel::menuPanelWindow(), rig.panel.get());
    EXPECT_FALSE(rig.model().state().showPairing);
    EXPECT_FALSE(rig.assembly->pairing()->pairingScreenVisible());
    rig.panel->hide();

    window->setWindowState(Qt::WindowNoState);
    rig.settle();
    EXPECT_TRUE(rig.windowRegistered());
    EXPECT_TRUE(rig.assembly->pairing()->pairingScreenVisible());

    // Closing it for good still ends its screen.
    window->close();
    rig.settle();
    EXPECT_FALSE(rig.windowRegistered());
    EXPECT_FALSE(rig.assembly->pairing()->pairingScreenVisible());
}

// Sharing the site offers mail or the link in a menu drawn in the panel's dark look.
TEST(AppAssemblyWindows, TheShareMenuWearsThePanelsLook) {
    AssemblyRig rig;
    ui::DuvelaShareLink link(new QLabel(QStringLiteral("共有")));
    QStringList items;
    std::optional<QColor> fill;
    const auto closeMenus = [&] {
        for (auto* widget : QApplication::topLevelWidgets()) {
            auto* menu = qobject_cast<QMenu*>(widget);
            if (!menu || !menu->isVisible()) continue;
            for (auto* action : menu->actions()) items << action->text();
            const QImage picture = menu->grab().toImage();
            QDir().mkpath(DUVELA_SHELL_PICTURES_DIR);
            picture.save(QStringLiteral(DUVELA_SHELL_PICTURES_DIR "/share-menu.png"));
            fill = picture.pixelColor(picture.width() - 6, picture.height() / 2);
            menu->close();
        }
    };
    QTimer::singleShot(0, closeMenus);
    // Should the menu not come up at once, it is closed all the same before long.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, closeMenus);
    guard.start(60'000);
    link.click();
    EXPECT_EQ(items, (QStringList{QStringLiteral("メール"), QStringLiteral("リンクをコピー")}));
    ASSERT_TRUE(fill);
    EXPECT_LT(fill->lightness(), 100) << fill->name().toStdString();
}

TEST(AppAssemblyWindows, TheWelcomesRelaunchRunsOnceHoweverOftenPressed) {
    // A copy that never reports itself ready keeps the relaunch running until the limit.
    AssemblyRig rig(std::nullopt, "/bin/sleep", {"30"});
    rig.model().set(&ModelState::hasScreenCapture, false);
    rig.model().set(&ModelState::requestedScreenCapture, true);
    rig.windows().makeWelcome([] {}, [] {});
    rig.windows().raiseWelcome(false);
    rig.settle();
    QWidget* welcome = rig.windows().welcomeWindow();
    ASSERT_NE(welcome, nullptr);

    auto* relaunch = findIn<QAbstractButton>(welcome, "relaunch");
    ASSERT_NE(relaunch, nullptr);
    EXPECT_EQ(relaunch->text().toStdString(), "Duvela を開き直す");
    for (int press = 0; press < 3; ++press) {
        relaunch = findIn<QAbstractButton>(welcome, "relaunch");
        ASSERT_NE(relaunch, nullptr);
        relaunch->click();
        QApplication::processEvents();
    }
    EXPECT_EQ(rig.relaunchesStarted, 1);
    EXPECT_TRUE(rig.model().state().relaunching);
    relaunch = findIn<QAbstractButton>(welcome, "relaunch");
    ASSERT_NE(relaunch, nullptr);
    EXPECT_EQ(relaunch->text().toStdString(), "開き直しています…");

    // The copy never came up: at the limit it is ended and the button is offered again.
    rig.main->advance(
        static_cast<std::uint64_t>(std::chrono::nanoseconds(NewInstance::readyLimit).count()) +
        second);
    rig.settle();
    EXPECT_FALSE(rig.model().state().relaunching);
    EXPECT_EQ(rig.quits, 0);
}

TEST(AppAssemblyWindows, TheWelcomesMainButtonIsAsWideAsItsColumn) {
    AssemblyRig rig;
    for (const bool permission : {false, true}) {
        rig.model().set(&ModelState::hasScreenCapture, permission);
        rig.windows().makeWelcome([] {}, [] {});
        rig.windows().raiseWelcome(false);
        rig.settle();
        QWidget* welcome = rig.windows().welcomeWindow();
        auto* bottom = findIn<QWidget>(welcome, "welcomeBottom");
        auto* primary = findIn<QAbstractButton>(welcome, "welcomePrimary");
        ASSERT_NE(bottom, nullptr);
        ASSERT_NE(primary, nullptr);
        EXPECT_EQ(primary->width(), bottom->width()) << primary->text().toStdString();
        EXPECT_EQ(primary->x(), 0);
    }
}

TEST(AppAssemblyDemo, TheExpandedScenesShowTheirSettingsUnfolded) {
    for (const std::string scene :
         {"settings-fit-expanded", "settings-fit-expanded-bottom", "settings-more-expanded"}) {
        AssemblyRig rig(scene);
        rig.panel = rig.assembly->makePanel();
        rig.settle();
        const auto helps = rig.panel->content()->findChildren<QWidget*>("toggleHelp");
        ASSERT_FALSE(helps.isEmpty()) << scene;
        for (const QWidget* help : helps) EXPECT_FALSE(help->isHidden()) << scene;
    }
    AssemblyRig folded("settings-more");
    folded.panel = folded.assembly->makePanel();
    folded.settle();
    for (const QWidget* help : folded.panel->content()->findChildren<QWidget*>("toggleHelp"))
        EXPECT_TRUE(help->isHidden());
}

// The program as assembled offers no direct connection: the scene holding a change pending
// shows neither the switch nor the note, and the model says the host has no direct link.
TEST(AppAssemblyDemo, TheProgramOffersNoDirectLink) {
    AssemblyRig rig("settings-direct-pending");
    rig.panel = rig.assembly->makePanel();
    rig.settle();
    EXPECT_FALSE(rig.model().state().directLinkOffered);
    EXPECT_EQ(findIn<QWidget>(rig.panel->content(), "directConnectPendingNote"), nullptr);
    for (const auto* toggle : rig.panel->content()->findChildren<QAbstractButton*>())
        EXPECT_NE(toggle->accessibleName(), "Wi-Fi が無い場所でも直接つなぐ");
    ASSERT_NE(findIn<QWidget>(rig.panel->content(), "lingerMenu"), nullptr);
}

// The installer card shows as a person meets it, with its eject button; pressing it in a demo
// changes nothing.
TEST(AppAssemblyDemo, TheInstallerSceneOffersToEject) {
    AssemblyRig rig("installer-volume");
    rig.panel = rig.assembly->makePanel();
    rig.settle();
    QAbstractButton* eject = nullptr;
    for (auto* button : rig.panel->content()->findChildren<QAbstractButton*>())
        if (button->accessibleName() == "取り出す") eject = button;
    ASSERT_NE(eject, nullptr);
    const auto before = rig.model().state().installerVolume;
    eject->click();
    rig.settle();
    EXPECT_EQ(rig.model().state().installerVolume, before);
    EXPECT_EQ(rig.model().state().installerEjectError, std::nullopt);
}

TEST(AppAssemblyDemo, TheReportScenesShowTheFixedDemoReport) {
    for (const std::string scene : {"report-ready", "report-copy-saved"}) {
        AssemblyRig rig(scene);
        const auto* ready = std::get_if<ReportState::Ready>(&rig.model().state().reportState.value);
        ASSERT_NE(ready, nullptr) << scene;
        EXPECT_EQ(ready->url, fs::path("/tmp/Duvela-Mac-report-20260927-2150.zip")) << scene;
        EXPECT_EQ(ready->bytes, 1'234'567) << scene;
        EXPECT_TRUE(ready->mailOpened) << scene;
        EXPECT_EQ(*ready, DemoData::report(true));
        const bool saved =
            std::holds_alternative<ReportCopyState::Saved>(rig.model().state().reportCopy.value);
        EXPECT_EQ(saved, scene == "report-copy-saved");
    }
}

TEST(AppAssemblyMotion, ThePanelFollowsTheDesktopsMotionSetting) {
    for (const bool reduces : {false, true}) {
        AssemblyRig rig(std::nullopt, "/nonexistent/duvela", {},
                        std::make_shared<platform::FixedMotionPreference>(reduces));
        rig.panel = rig.assembly->makePanel();
        rig.settle();
        EXPECT_EQ(ui::reducesMotion(rig.panel.get()), reduces);
        auto* hero = findIn<ui::PairHeroWidget>(rig.panel->content(), "hero");
        ASSERT_NE(hero, nullptr);
        hero->setSizes(hero->macWidth() - 20, hero->phoneWidth() - 6);
        EXPECT_EQ(hero->sizeAnimation().state() == QAbstractAnimation::Running, !reduces);
    }
}

}  // namespace
}  // namespace duvela
