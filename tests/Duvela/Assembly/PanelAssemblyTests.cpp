// The panel with every pane registered as the application puts it together: each pane opens
// from the control that leads to it and Escape comes back; the height cap and the scroll; and
// pictures of the panel with its panes (build folder, "assembly-pictures") for a developer to
// look at.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include "Duvela/Assembly/PanelAssembly.h"
#include "Duvela/Demo/DemoScenes.h"
#include "Duvela/Panel/Widgets/DeviceCardWidget.h"
#include "Duvela/Panel/Widgets/PanelPieces.h"
#include "Duvela/Panel/Widgets/ScreenFittingScroll.h"
#include "DuvelaUI/Widgets/PhraseTextWidget.h"
#include "Platform/Runtime/ManualQueue.h"
#include "Platform/Settings/MemorySettingsStore.h"

namespace duvela {
namespace {

using panel::MenuPanel;
using panel::Pane;

struct AssembledPanel {
    std::shared_ptr<platform::ManualMainQueue> main = std::make_shared<platform::ManualMainQueue>();
    std::shared_ptr<MacAppModel> model;
    AssemblyParts parts;
    std::unique_ptr<MenuPanel> panel;
    std::vector<std::string> opened;

    explicit AssembledPanel(const std::string& scene, std::optional<double> screenHeight = {},
                            std::vector<std::string> desktopLanguages = {"ja"}) {
        MacAppModel::Services services;
        services.main = main;
        services.settings = std::make_shared<platform::MemorySettingsStore>();
        services.system.loginItemStatus = [] { return LoginItemStatus::notRegistered; };
        services.wallNow = [main = main] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)) +
                   std::chrono::nanoseconds(main->nowNs());
        };
        model = MacAppModel::make(std::move(services), scene);
        DemoScenes::apply(scene, *model);
        main->runUntilIdle();
        parts.model = model;
        // A demo's flow shows the demo's code and opens no listener.
        parts.pairing = PairingFlow::make(model, {});
        parts.shortVersion = "1.4";
        parts.buildNumber = "140";
        parts.demoScreenHeight = screenHeight;
        parts.preferredLanguages = std::move(desktopLanguages);
        parts.expandsSettings = scene.starts_with("settings-fit-expanded");
        parts.openInstallQR = [this](QWidget* anchor) {
            opened.push_back("install QR beside " + anchor->objectName().toStdString());
        };
        panel = makeMenuPanel(parts);
        panel->show();
        settle();
    }
    ~AssembledPanel() {
        panel.reset();
        QApplication::processEvents();
    }

    // Lets the layouts settle as a shown window would.
    void settle() {
        for (int round = 0; round < 4; ++round) {
            QApplication::processEvents();
            main->runUntilIdle();
        }
    }

    // The visible button whose accessible name or text is `name`, else the first that starts
    // with it.
    QAbstractButton* button(const QString& name) const {
        QAbstractButton* prefixed = nullptr;
        for (auto* b : panel->content()->findChildren<QAbstractButton*>()) {
            if (!b->isVisibleTo(panel.get())) continue;
            if (b->accessibleName() == name || b->text() == name) return b;
            if (!prefixed && (b->accessibleName().startsWith(name) || b->text().startsWith(name)))
                prefixed = b;
        }
        return prefixed;
    }
};

struct Route {
    std::vector<QString> clicks;
    Pane shown;
    // Where Escape leads from there.
    Pane back;
};

TEST(PanelAssembly, EveryPaneOpensFromItsControlAndEscapeComesBack) {
    const std::vector<Route> routes = {
        {{"設定"}, Pane::settings, Pane::main},
        {{"設定", "iPhone の画面"}, Pane::displaySettings, Pane::settings},
        {{"設定", "詳しい設定"}, Pane::moreSettings, Pane::settings},
        {{"設定", "登録した iPhone"}, Pane::devices, Pane::settings},
        {{"設定", "サポート"}, Pane::support, Pane::settings},
        {{"設定", "サポート", "不具合を報告"}, Pane::report, Pane::support},
        {{"iPhone を追加"}, Pane::pairing, Pane::main},
        {{"iPhone の画面の設定"}, Pane::displaySettings, Pane::main},
    };
    for (const auto& route : routes) {
        AssembledPanel rig("listening");
        std::string path;
        for (const auto& name : route.clicks) {
            path += " > " + name.toStdString();
            auto* b = rig.button(name);
            ASSERT_NE(b, nullptr) << path;
            b->click();
            rig.settle();
        }
        EXPECT_EQ(rig.panel->currentPane(), route.shown) << path;
        EXPECT_EQ(rig.panel->content()->objectName().toStdString(),
                  std::string(panel::paneName(route.shown)))
            << path;
        QTest::keyClick(rig.panel->content(), Qt::Key_Escape);
        rig.settle();
        EXPECT_EQ(rig.panel->currentPane(), route.back) << path;
    }
}

// On a desktop in another language (LANG=C.UTF-8) the texts stay Japanese, and so do the dates
// and times inside them.
TEST(PanelAssembly, DatesInsideTheTextsAreInTheTextsLanguage) {
    AssembledPanel rig("devices", {}, {"en-US", "en"});
    ASSERT_EQ(rig.panel->currentPane(), Pane::devices);
    const QRegularExpression japanese(
        QStringLiteral("^最後の接続 \\d{1,2}月\\d{1,2}日 \\d{1,2}:\\d\\d$"));
    int dates = 0;
    for (const auto* label : rig.panel->content()->findChildren<QLabel*>()) {
        const QString text =
            label->accessibleName().isEmpty() ? label->text() : label->accessibleName();
        if (!text.startsWith(QStringLiteral("最後の接続"))) continue;
        ++dates;
        EXPECT_TRUE(japanese.match(text).hasMatch()) << text.toStdString();
    }
    EXPECT_GT(dates, 0);
}

// Rows give way instead of running over each other: a long name ends in "…" beside its buttons,
// and right after a removal the row left keeps every wrapped text at its full height.
TEST(PanelAssembly, DeviceRowsNeitherOverlapNorCutAfterARemoval) {
    AssembledPanel rig("devices");
    auto devices = rig.model->state().devices;
    ASSERT_EQ(devices.size(), 2u);
    devices.back().name = "とても長い名前を付けた iPhone 17 Pro Max のテスト機";
    rig.model->set(&ModelState::devices, devices);
    rig.settle();
    const auto expectWhole = [&rig](const std::string& when) {
        QWidget* content = rig.panel->content();
        for (const auto* text : content->findChildren<ui::PhraseTextWidget*>()) {
            if (!text->isVisibleTo(content)) continue;
            EXPECT_GE(text->height(), text->heightForWidth(text->width()))
                << when << ": " << text->plainText().toStdString();
        }
        for (const auto* label : content->findChildren<QLabel*>()) {
            if (!label->isVisibleTo(content) || label->wordWrap() || label->text().isEmpty())
                continue;
            EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width() + 1)
                << when << ": " << label->text().toStdString();
        }
        for (const auto* button : content->findChildren<QAbstractButton*>("removeButton"))
            EXPECT_LE(button->mapTo(content, QPoint(button->width(), 0)).x(), content->width() - 18)
                << when;
    };
    expectWhole("long name");
    auto* name = rig.panel->content()->findChildren<QLabel*>("deviceName").back();
    EXPECT_TRUE(name->text().endsWith(QStringLiteral("…"))) << name->text().toStdString();
    EXPECT_EQ(name->accessibleName().toStdString(), devices.back().name);

    // Removed as a person removes it: "登録を消す", then "消す".
    QTest::mouseClick(rig.panel->content()->findChildren<QAbstractButton*>("removeButton").front(),
                      Qt::LeftButton);
    rig.settle();
    auto* confirm = rig.panel->content()->findChild<QAbstractButton*>("confirmRemove");
    ASSERT_NE(confirm, nullptr);
    QTest::mouseClick(confirm, Qt::LeftButton);
    rig.settle();
    ASSERT_EQ(rig.model->state().devices.size(), 1u);
    expectWhole("after the removal");
}

TEST(PanelAssembly, APaneKeepsItsOwnStateWhileTheModelChanges) {
    AssembledPanel rig("listening");
    rig.button("iPhone を追加")->click();
    rig.settle();
    QWidget* pane = rig.panel->content();
    ASSERT_EQ(rig.panel->currentPane(), Pane::pairing);
    rig.model->set(&ModelState::computerName, std::string("Another Mac"));
    rig.settle();
    EXPECT_EQ(rig.panel->content(), pane);
    // The install QR opens beside its own button.
    auto* install = rig.button("入手の QR");
    ASSERT_NE(install, nullptr);
    install->click();
    EXPECT_EQ(rig.opened, std::vector<std::string>{"install QR beside installQR"});
    // Closing the panel hides the pane, which closes its pairing screen: the model change that
    // follows must not rebuild the pane inside the window being torn down.
    rig.panel.reset();
    QApplication::processEvents();
    EXPECT_TRUE(rig.model->state().pairingScreens.viewers.empty());
}

struct HeightCase {
    std::string scene;
    std::optional<double> screenHeight;
    double limit;
    bool scrolls;
    bool atBottom;
};

TEST(PanelAssembly, ThePanelIsAsTallAsItsPaneUpToTheScreenAndScrollsBeyond) {
    const std::vector<HeightCase> cases = {
        // Demo pictures are never cut, whatever the screen.
        {"settings", 300, 4000, false, false},
        {"settings-fit", 500, 460, true, false},
        {"settings-fit", 300, 400, true, false},
        {"settings-fit", 1117, 1077, false, false},
        {"settings-fit-expanded-bottom", 500, 460, true, true},
    };
    for (const auto& c : cases) {
        AssembledPanel rig(c.scene, c.screenHeight);
        const std::string label = c.scene + " at " + std::to_string(*c.screenHeight);
        auto* scroll = rig.panel->scroll();
        EXPECT_EQ(rig.panel->heightLimit(), c.limit) << label;
        EXPECT_EQ(scroll->scrolls(), c.scrolls) << label;
        const int content = rig.panel->content()->height();
        EXPECT_EQ(scroll->height(), c.scrolls ? static_cast<int>(c.limit) : content) << label;
        EXPECT_EQ(rig.panel->height(), scroll->height()) << label;
        EXPECT_EQ(rig.panel->width(), MenuPanel::panelWidth) << label;
        EXPECT_EQ(scroll->indicator()->isVisible(), c.scrolls) << label;
        const auto* bar = scroll->verticalScrollBar();
        if (c.scrolls) {
            EXPECT_EQ(bar->maximum(), content - static_cast<int>(c.limit)) << label;
            EXPECT_EQ(bar->value(), c.atBottom ? bar->maximum() : 0) << label;
        }
    }
}

TEST(PanelAssemblyPictures, ThePanelWithItsPanes) {
    struct Shot {
        std::string scene;
        std::optional<double> screenHeight;
    };
    const std::vector<Shot> shots = {
        {"listening", {}},
        {"streaming", {}},
        {"settings-pointer-needed", {}},
        {"settings-fit", 500},
        {"pairing", {}},
        {"pairing-hidden", {}},
        {"devices", {}},
        {"settings-support", {}},
        {"settings-direct-pending", {}},
        {"settings-smooth-next", {}},
        {"settings-support-waiting", {}},
    };
    QDir().mkpath(DUVELA_ASSEMBLY_PICTURES_DIR);
    for (const auto& shot : shots) {
        AssembledPanel rig(shot.scene, shot.screenHeight);
        const QSize size = rig.panel->size();
        EXPECT_EQ(size.width(), MenuPanel::panelWidth) << shot.scene;
        QImage image(size * 2, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(2);
        image.fill(Qt::magenta);
        rig.panel->render(&image);
        // Black at the panel's edge: nothing is left unpainted under the panes.
        EXPECT_EQ(image.pixelColor(4, image.height() / 2), QColor(Qt::black)) << shot.scene;
        EXPECT_EQ(image.pixelColor(4, image.height() - 4), QColor(Qt::black)) << shot.scene;
        ASSERT_TRUE(image.save(QString(DUVELA_ASSEMBLY_PICTURES_DIR "/") +
                               QString::fromStdString(shot.scene) + ".png"));
    }
}

// While a phone streams the model changes every second; here a value no view depends on for its
// shape (the engine's figures of the second) changes every 100 ms. What the person is doing
// must outlive each change.
struct Ticking {
    AssembledPanel& rig;
    platform::Timer timer;
    double mbps = 10;

    explicit Ticking(AssembledPanel& r) : rig(r) {
        constexpr std::uint64_t tenth = 100'000'000;
        timer = rig.main->postRepeating(tenth, tenth, [this] {
            EngineLive live = rig.model->state().live;
            mbps += 0.7;
            live.mbps = mbps;
            live.sentPerSec = static_cast<std::int64_t>(mbps * 3);
            live.latencyP50Ms = 20 + mbps / 10;
            rig.model->set(&ModelState::live, live);
        });
    }
    ~Ticking() { timer.cancel(); }

    // `count` changes, each with the events that follow it.
    void changes(int count) {
        for (int i = 0; i < count; ++i) {
            rig.main->advance(100'000'000);
            QApplication::processEvents();
            // What was let go goes now, as it would on the way back to the event loop.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
};

TEST(PanelFollowsTheModel, TheMainPaneKeepsItsMenuAndAClickAcrossAChange) {
    AssembledPanel rig("streaming");
    Ticking ticking(rig);
    const auto before = rig.model->state().live.sentPerSec;
    ticking.changes(1);
    ASSERT_NE(rig.model->state().live.sentPerSec, before);

    QPointer<QAbstractButton> more = rig.button("その他の操作");
    ASSERT_TRUE(more);
    auto* toolButton = qobject_cast<QToolButton*>(more.data());
    ASSERT_NE(toolButton, nullptr);
    QPointer<QMenu> menu = toolButton->menu();
    ASSERT_TRUE(menu);
    menu->popup(more->mapToGlobal(QPoint(0, more->height())));
    QApplication::processEvents();
    ticking.changes(10);
    ASSERT_TRUE(menu) << "the menu was made again";
    EXPECT_TRUE(menu->isVisible());
    menu->hide();

    // Pressed before a change, released after it: one click, which pauses the display.
    QPointer<QAbstractButton> pause = rig.button("表示を一時停止");
    ASSERT_TRUE(pause);
    int clicks = 0;
    QObject::connect(pause, &QAbstractButton::clicked, [&clicks] { ++clicks; });
    QTest::mousePress(pause, Qt::LeftButton, {}, pause->rect().center());
    ticking.changes(3);
    ASSERT_TRUE(pause) << "the button under the press was made again";
    QTest::mouseRelease(pause, Qt::LeftButton, {}, pause->rect().center());
    rig.settle();
    EXPECT_EQ(clicks, 1);
    EXPECT_TRUE(rig.model->state().userPaused);
}

TEST(PanelFollowsTheModel, ARoutedPaneKeepsUnfoldedHelpAndItsScrollPosition) {
    AssembledPanel rig("settings-fit", 500);
    Ticking ticking(rig);
    auto* scroll = rig.panel->scroll();
    ASSERT_TRUE(scroll->scrolls());
    QPointer<QAbstractButton> info = rig.button("「なめらかさを優先」の詳しい説明");
    ASSERT_TRUE(info);
    info->click();
    rig.settle();
    const auto unfolded = [&rig] {
        for (auto* help : rig.panel->content()->findChildren<QWidget*>("toggleHelp"))
            if (help->isVisibleTo(rig.panel.get())) return true;
        return false;
    };
    ASSERT_TRUE(unfolded());
    scroll->verticalScrollBar()->setValue(37);
    ticking.changes(10);
    EXPECT_TRUE(unfolded());
    EXPECT_EQ(scroll->verticalScrollBar()->value(), 37);

    // Its own switch changes the model: the help it explains stays open.
    rig.model->set(&ModelState::smoothMotion, !rig.model->state().smoothMotion);
    rig.settle();
    EXPECT_TRUE(unfolded());
}

TEST(PanelFollowsTheModel, TheNicknameFieldKeepsTextCursorAndComposition) {
    AssembledPanel rig("devices-nickname-edit");
    Ticking ticking(rig);
    QPointer<QLineEdit> field = rig.panel->content()->findChild<QLineEdit*>("nicknameField");
    ASSERT_TRUE(field);
    field->setText("仕事用");
    field->setCursorPosition(2);
    QInputMethodEvent composing("の", {});
    QApplication::sendEvent(field, &composing);
    ticking.changes(10);
    ASSERT_TRUE(field) << "the field was made again";
    EXPECT_TRUE(field->isVisibleTo(rig.panel.get()));
    EXPECT_EQ(field->text(), QString("仕事用"));
    EXPECT_EQ(field->cursorPosition(), 2);
    // The composition is still there to be committed where it began.
    QInputMethodEvent commit;
    commit.setCommitString("の");
    QApplication::sendEvent(field, &commit);
    EXPECT_EQ(field->text(), QString("仕事の用"));
}

TEST(PanelFollowsTheModel, EscapeInARoutedPaneGoesBackWhateverHasFocus) {
    AssembledPanel rig("settings");
    ASSERT_EQ(rig.panel->currentPane(), Pane::settings);
    if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
    // With nothing focused the popup itself gets the key.
    QTest::keyClick(rig.panel.get(), Qt::Key_Escape);
    rig.settle();
    EXPECT_EQ(rig.panel->currentPane(), Pane::main);
    EXPECT_TRUE(rig.panel->isVisible());
}

TEST(PanelFollowsTheModel, TheInfoButtonTogglesItsPopover) {
    AssembledPanel rig("streaming");
    // Room above the card for the popover.
    rig.panel->move(0, 500);
    rig.settle();
    auto* card = rig.panel->content()->findChild<panel::DeviceCardWidget*>();
    ASSERT_NE(card, nullptr);
    auto* info = rig.button("接続の情報");
    ASSERT_NE(info, nullptr);
    info->click();
    rig.settle();
    QPointer<QWidget> popover = card->infoPopover();
    ASSERT_TRUE(popover);
    EXPECT_TRUE(popover->isVisible());
    // It opens above its button.
    EXPECT_LT(popover->geometry().bottom(), info->mapToGlobal(QPoint(0, 0)).y());
    info->click();
    rig.settle();
    ASSERT_TRUE(popover);
    EXPECT_FALSE(popover->isVisible());
    // Opened again, it is the same popover.
    info->click();
    rig.settle();
    EXPECT_EQ(card->infoPopover(), popover.data());
    EXPECT_TRUE(popover->isVisible());
}

}  // namespace
}  // namespace duvela
