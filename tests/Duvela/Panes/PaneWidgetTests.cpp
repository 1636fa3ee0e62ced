// The panes as widgets: accessibility texts equal to the view models', and the keyboard and
// confirmation flows.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTest>

#include "Duvela/Demo/DemoScenes.h"
#include "Duvela/Model/DemoData.h"
#include "Duvela/Pairing/PairingQRCode.h"
#include "Duvela/Panes/Core/DisplaySettingsModel.h"
#include "Duvela/Panes/Core/SettingsModels.h"
#include "Duvela/Panes/Widgets/PaneWidgets.h"
#include "DuvelaProtocol/PairingTicket.h"
#include "DuvelaUI/Core/Graphemes.h"
#include "DuvelaUI/Widgets/DuvelaShareLink.h"
#include "DuvelaUI/Widgets/Fonts.h"
#include "DuvelaUI/Widgets/PhraseTextWidget.h"
#include "DuvelaUI/Widgets/ProgressSpinner.h"
#include "Platform/Runtime/ManualQueue.h"
#include "Platform/Settings/MemorySettingsStore.h"
#include "tests/Duvela/Panes/FontFallbackLeakSuppression.h"
#include "tests/Duvela/Panes/PaneFixtures.h"
#include "tests/Duvela/Panes/ShownPane.h"
#include "tests/support/qt/ReaderWalk.h"

namespace duvela::panes {
namespace {

TEST(PaneWidgets, TileAndRowLabelsAreTheViewModels) {
    auto shown = Shown::make<DisplaySettingsPaneWidget>("display-settings-streaming");
    const auto model = DisplaySettingsPaneModel::of(*shown->model);
    std::vector<std::string> expected;
    for (const auto* tiles : {&model.textSizeTiles, &model.qualityTiles, &model.placementTiles})
        for (const auto& tile : *tiles) expected.push_back(tile.accessibilityLabel);
    std::vector<std::string> shownLabels;
    for (const auto* tile : shown->pane->findChildren<QAbstractButton*>("optionTile")) {
        shownLabels.push_back(tile->accessibleName().toStdString());
    }
    EXPECT_EQ(shownLabels, expected);
    EXPECT_EQ(shown->find<QLabel>("blockTrailing")->text().toStdString(), model.resolution.value());
}

TEST(PaneWidgets, EscapeGoesBackToWhereTheDisplayPaneWasOpened) {
    for (const bool fromSettings : {false, true}) {
        auto shown = Shown::make<DisplaySettingsPaneWidget>("display-settings");
        if (fromSettings) {
            shown->model->set(&ModelState::showSettings, true);
            openDisplaySettingsFromSettings(*shown->model);
        }
        QTest::keyClick(shown->pane.get(), Qt::Key_Escape);
        EXPECT_FALSE(shown->model->state().showDisplaySettings);
        EXPECT_EQ(shown->model->state().showSettings, fromSettings);
    }
}

TEST(PaneWidgets, NicknameIsCutAtWholeCharactersAndShownLiterally) {
    auto shown = Shown::make<DevicesPaneWidget>("devices");
    const auto first = DevicesPaneModel::of(*shown->model, {}).rows.front();
    shown->button(QString::fromStdString(first.renameLabel))->click();
    auto* field = shown->find<QLineEdit>("nicknameField");
    ASSERT_NE(field, nullptr);
    const QString family = QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467");
    QString typed;
    for (int i = 0; i < 33; ++i) typed += family;
    field->setFocus();
    QInputMethodEvent input;
    input.setCommitString(typed);
    QApplication::sendEvent(field, &input);
    EXPECT_EQ(graphemes::split(field->text().toStdString()).size(), 32u);
    EXPECT_EQ(field->text(), typed.left(family.size() * 32));

    field->setText({});
    QTest::keyClicks(field, "<b>x</b>|y");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(shown->calls, (std::vector<std::string>{"nick " + first.id + " <b>x</b>|y"}));
    auto nicknames = shown->model->state().deviceNicknames;
    nicknames[first.id] = "<b>x</b>|y";
    shown->model->set(&ModelState::deviceNicknames, nicknames);
    auto* name = shown->pane->findChildren<QLabel*>("deviceName").front();
    EXPECT_EQ(name->text(), "<b>x</b>|y");
    EXPECT_EQ(name->textFormat(), Qt::PlainText);
    EXPECT_NE(shown->button("「<b>x</b>|y」の登録を消す"), nullptr);

    shown->button("「<b>x</b>|y」の呼び名を変える")->click();
    QTest::keyClick(shown->find<QLineEdit>("nicknameField"), Qt::Key_Escape);
    EXPECT_EQ(shown->find<QLineEdit>("nicknameField"), nullptr);
    EXPECT_EQ(shown->calls.size(), 1u);
}

// Pencil, typing, Return: the field has the keyboard as soon as the editor opens (also in the
// scene that opens it by itself), and keeps it when a change of the model rebuilds the pane.
TEST(PaneWidgets, TheNicknameFieldTakesTheKeyboardWhenTheEditorOpens) {
    auto shown = Shown::make<DevicesPaneWidget>("devices");
    QApplication::setActiveWindow(shown->pane.get());
    const auto first = DevicesPaneModel::of(*shown->model, {}).rows.front();
    shown->button(QString::fromStdString(first.renameLabel))->click();
    QCoreApplication::processEvents();
    ASSERT_NE(shown->find<QLineEdit>("nicknameField"), nullptr);
    EXPECT_EQ(QApplication::focusWidget(), shown->find<QLineEdit>("nicknameField"));
    shown->model->set(&ModelState::lingerSeconds, 120.0);
    shown->model->set(&ModelState::phase, ModelState::Phase::listening());
    QCoreApplication::processEvents();
    auto* typing = QApplication::focusWidget();
    ASSERT_EQ(typing, shown->find<QLineEdit>("nicknameField"));
    QTest::keyClicks(typing, "Kai");
    QTest::keyClick(typing, Qt::Key_Return);
    EXPECT_EQ(shown->calls, (std::vector<std::string>{"nick " + first.id + " Kai"}));

    auto scene = Shown::make<DevicesPaneWidget>("devices-nickname-edit");
    QApplication::setActiveWindow(scene->pane.get());
    QCoreApplication::processEvents();
    EXPECT_EQ(QApplication::focusWidget(), scene->find<QLineEdit>("nicknameField"));
}

TEST(PaneWidgets, PairingPaneNamesOnlyTheComputerAndCountsAsAScreenWhileShown) {
    auto shown = Shown::make<PairingPaneWidget>("pairing");
    auto* block = shown->find("qrBlock");
    ASSERT_NE(block, nullptr);
    const auto name = "「" + shown->model->state().computerName + "」を登録する QR コード";
    EXPECT_EQ(block->accessibleName().toStdString(), name);
    for (const auto* widget : shown->pane->findChildren<QWidget*>()) {
        EXPECT_FALSE(widget->toolTip().contains("://")) << widget->toolTip().toStdString();
        EXPECT_FALSE(widget->accessibleName().contains("://"));
    }
    shown->pane->hide();
    EXPECT_EQ(shown->calls, (std::vector<std::string>{"open menu", "close menu"}));
}

// While the code is being made, a small turning spinner holds the code's place and the text
// stands under it.
TEST(PaneWidgets, PairingPaneHoldsTheCodesPlaceWithASpinnerWhilePreparing) {
    PaneActions actions;
    actions.pairing.facts = [] { return PairingFacts{}; };
    auto shown = Shown::make<PairingPaneWidget>("pairing", actions);
    shown->model->set(&ModelState::pairingUnavailable, false);
    shown->layout();
    auto* spinner = shown->find<ui::ProgressSpinner>("preparingSpinner");
    ASSERT_NE(spinner, nullptr);
    EXPECT_TRUE(spinner->isVisible());
    EXPECT_TRUE(spinner->turning());
    EXPECT_EQ(spinner->size(), QSize(16, 16));
    const QWidget* place = spinner->parentWidget();
    EXPECT_EQ(place->size(), QSize(212, 212));
    EXPECT_EQ(spinner->geometry().center(), place->rect().center());
    const QRect placed(place->mapTo(shown->pane.get(), QPoint()), place->size());
    EXPECT_NEAR(placed.center().x(), shown->pane->width() / 2, 1);
    const QLabel* text = nullptr;
    for (const auto* label : shown->pane->findChildren<QLabel*>())
        if (label->isVisible() && label->text() == "QR を用意しています…") text = label;
    ASSERT_NE(text, nullptr);
    EXPECT_GT(text->mapTo(shown->pane.get(), QPoint()).y(), placed.bottom());
}

// The install popover opens by itself half a second after the pane shows, only in the scene
// named for it.
TEST(PaneWidgets, InstallQRSceneOpensThePopoverBesideItsButton) {
    for (const std::string scene : {"pairing-install-qr", "pairing"}) {
        std::vector<QWidget*> anchors;
        PaneActions actions;
        actions.pairing.openInstallQR = [&anchors](QWidget* anchor) { anchors.push_back(anchor); };
        auto shown = Shown::make<PairingPaneWidget>(scene, actions);
        shown->main->advance(400'000'000);
        EXPECT_TRUE(anchors.empty());
        shown->main->advance(100'000'000);
        if (scene == "pairing") {
            EXPECT_TRUE(anchors.empty());
            continue;
        }
        ASSERT_EQ(anchors.size(), 1u);
        EXPECT_EQ(anchors.front(), shown->find("installQR"));
    }
}

TEST(PaneWidgets, ReturnPressesAddPhoneOnTheFirstPairCard) {
    auto main = std::make_shared<platform::ManualMainQueue>();
    auto model = sceneModel("pairing-first", main);
    model->set(&ModelState::showPairing, false);
    PairCardWidget card(model, {}, [] { return true; });
    card.rebuild();
    card.show();
    QCoreApplication::processEvents();
    ASSERT_NE(card.findChild<QAbstractButton*>("addPhone"), nullptr);
    QTest::keyClick(&card, Qt::Key_Return);
    EXPECT_TRUE(model->state().showPairing);
}

// A host without a direct link shows neither the switch nor its pending note, even in the scene
// that holds a change pending.
TEST(PaneWidgets, MoreSettingsOffersNoDirectLinkTheHostLacks) {
    auto shown = Shown::make<MoreSettingsPaneWidget>("settings-direct-pending");
    EXPECT_NE(shown->button("開いたら接続を受け入れる"), nullptr);
    EXPECT_EQ(shown->button("Wi-Fi が無い場所でも直接つなぐ"), nullptr);
    EXPECT_EQ(shown->find("directConnectPendingNote"), nullptr);
}

// Nor does the report's list of what it holds name a direct link among the connection kinds.
TEST(PaneWidgets, TheReportsContentsNameOnlyConnectionKindsTheHostHas) {
    auto shown = Shown::make<ReportPaneWidget>("report-contents");
    std::string texts;
    for (const auto* text : shown->pane->findChildren<ui::PhraseTextWidget*>())
        texts += text->plainText().toStdString() + "\n";
    EXPECT_NE(texts.find("種類（Wi-Fi・有線・テザリングの別と数）"), std::string::npos) << texts;
    EXPECT_EQ(texts.find("直接"), std::string::npos) << texts;
}

// Without XTest nothing can grant touch: the row says what the X server lacks and its button
// only looks again.
TEST(PaneWidgets, TouchRowNamesTheMissingXTest) {
    auto shown = Shown::make<SettingsPaneWidget>("settings-pointer-needed");
    auto* again = shown->button("確かめ直す");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->objectName(), "pointerPermissionButton");
    // What a reader hears of the row, its texts read one by one.
    std::string row;
    for (const auto& part : testing::readTree(*again->parentWidget()).children)
        row += part.name + "\n";
    EXPECT_NE(row.find("XTest"), std::string::npos) << row;
    EXPECT_EQ(row.find("システム設定"), std::string::npos) << row;
}

TEST(PaneWidgets, CheckNowReachesTheUpdaterOnlyWhenOneRuns) {
    for (const bool controller : {false, true}) {
        int checks = 0;
        PaneActions actions;
        actions.support.checkForUpdates = [&checks] { ++checks; };
        auto shown = Shown::make<MoreSettingsPaneWidget>("settings-more", actions);
        auto& updater = shown->model->updater();
        updater.set(&AppUpdater::State::canCheck, true);
        updater.set(&AppUpdater::State::hasController, controller);
        updater.set(&AppUpdater::State::pendingVersion, std::optional<std::string>("2.0"));
        shown->pane->rebuild();
        auto* check = shown->button("今すぐ確認");
        ASSERT_NE(check, nullptr);
        check->click();
        EXPECT_EQ(checks, controller ? 1 : 0) << controller;
        // Nothing would look for the pending version again: it stays without an updater.
        EXPECT_EQ(updater.state().pendingVersion.has_value(), !controller) << controller;
    }
}

TEST(PaneWidgets, SupportFooterStacksTheRemoveButtonWhenNarrow) {
    auto shown = Shown::make<SupportPaneWidget>("settings-support");
    auto* remove = shown->find<QAbstractButton>("removeDuvela");
    auto* licenses = shown->button("ライセンス");
    shown->layout(480);
    save(*shown->pane, "support-wide");
    expectNothingCut(*shown->pane, "support-wide");
    EXPECT_EQ(remove->mapTo(shown->pane.get(), QPoint()).y(),
              licenses->mapTo(shown->pane.get(), QPoint()).y());
    shown->layout(panelWidth);
    save(*shown->pane, "support-narrow");
    expectNothingCut(*shown->pane, "support-narrow");
    EXPECT_GT(remove->mapTo(shown->pane.get(), QPoint()).y(),
              licenses->mapTo(shown->pane.get(), QPoint()).y());
    remove->click();
    EXPECT_EQ(shown->calls, (std::vector<std::string>{"confirm removal"}));
}

// The share row opens the site's popover to its left, pointing at the row; Escape, hiding the
// pane and showing it again all leave it closed.
TEST(PaneWidgets, SharePopoverPointsAtTheShareRowAndClosesWithThePane) {
    for (const int width : {panelWidth, 480}) {
        const std::string picture = width == panelWidth ? "support-share" : "support-share-wide";
        auto shown = Shown::make<SupportPaneWidget>("settings-support");
        auto& pane = static_cast<SupportPaneWidget&>(*shown->pane);
        pane.move(790 - width, 8);
        shown->layout(width);
        EXPECT_FALSE(pane.showsShareQR());
        auto* row = shown->find<QAbstractButton>("shareRow");
        ASSERT_NE(row, nullptr);
        row->click();
        ASSERT_TRUE(pane.showsShareQR()) << picture;
        auto* popover = pane.shareQRPopover();
        ASSERT_NE(popover, nullptr);
        QCoreApplication::processEvents();
        EXPECT_TRUE(popover->isVisible());
        EXPECT_EQ(popover->side(), ui::PopoverEdge::leading);
        const QPoint tip = popover->mapToGlobal(popover->arrowTip());
        const QPoint rowEdge = row->mapToGlobal(QPoint(0, row->height() / 2));
        EXPECT_NEAR(tip.x(), rowEdge.x(), ui::Popover::gap + 1) << picture;
        EXPECT_NEAR(tip.y(), rowEdge.y(), 1) << picture;
        EXPECT_NE(popover->findChild<QWidget*>("shareSiteQR"), nullptr);
        EXPECT_NE(popover->findChild<QWidget*>("shareLink"), nullptr);
        // A reader walking down from the application finds the open popover.
        auto* application = QAccessible::queryAccessibleInterface(qApp);
        auto* read = QAccessible::queryAccessibleInterface(popover);
        EXPECT_GE(application->indexOfChild(read), 0) << picture;
        EXPECT_EQ(testing::readerFaults(testing::readTree(*popover)), std::vector<std::string>{})
            << testing::readOut(testing::readTree(*popover));
        saveWithPopover(pane, *popover, picture);
        expectNothingCut(*popover->content(), picture);

        QTest::keyClick(popover, Qt::Key_Escape);
        EXPECT_FALSE(pane.showsShareQR()) << picture;
        row->click();
        ASSERT_TRUE(pane.showsShareQR());
        // A change of the model rebuilds the pane under the open popover.
        shown->model->set(&ModelState::removingDuvela, true);
        QCoreApplication::processEvents();
        EXPECT_TRUE(pane.showsShareQR());
        pane.hide();
        EXPECT_FALSE(pane.showsShareQR());
        EXPECT_EQ(pane.shareQRPopover(), nullptr);
        pane.show();
        EXPECT_FALSE(pane.showsShareQR());
    }

    // Without a code the popover still explains and offers the share link.
    PaneActions noCode;
    noCode.support.shareQRImage = [] { return std::optional<QImage>(); };
    auto shown = Shown::make<SupportPaneWidget>("settings-support", noCode);
    auto& pane = static_cast<SupportPaneWidget&>(*shown->pane);
    shown->find<QAbstractButton>("shareRow")->click();
    ASSERT_NE(pane.shareQRPopover(), nullptr);
    EXPECT_EQ(pane.shareQRPopover()->findChild<QWidget*>("shareSiteQR"), nullptr);
    EXPECT_NE(pane.shareQRPopover()->findChild<QWidget*>("shareLink"), nullptr);
    EXPECT_FALSE(pane.shareQRPopover()->findChildren<ui::PhraseTextWidget*>().isEmpty());
}

// The controls the toolkit draws wear the look: the nickname field empty (its placeholder) and
// focused, and the linger menu open over the pane; choosing from the list sets the value.
TEST(PaneWidgets, FieldAndMenuWearTheLook) {
    auto devices = Shown::make<DevicesPaneWidget>("devices-nickname-edit");
    auto* field = devices->find<QLineEdit>("nicknameField");
    ASSERT_NE(field, nullptr);
    devices->pane->activateWindow();
    field->setFocus();
    field->clear();
    QCoreApplication::processEvents();
    EXPECT_FALSE(field->placeholderText().isEmpty());
    EXPECT_EQ(field->palette().color(QPalette::PlaceholderText),
              ui::toQColor(Duvela::secondaryText));
    save(*devices->pane, "devices-editing-empty");

    auto more = Shown::make<MoreSettingsPaneWidget>("settings-more-expanded");
    auto* menu = more->find<QComboBox>("lingerMenu");
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->font().family(), ui::uiFont(13).family());
    menu->showPopup();
    QCoreApplication::processEvents();
    QWidget* list = menu->view()->window();
    ASSERT_TRUE(list->isVisible());
    EXPECT_EQ(menu->view()->font().family(), ui::uiFont(13).family());
    saveWithPopover(*more->pane, *list, "settings-more-menu-open");
    const int other = menu->currentIndex() == 0 ? 1 : 0;
    const double chosen = menu->itemData(other).toDouble();
    menu->hidePopup();
    menu->setCurrentIndex(other);
    emit menu->activated(other);
    EXPECT_EQ(more->model->state().lingerSeconds, chosen);
}

TEST(PaneWidgets, EraseAllThroughConfirmingAndBack) {
    auto shown = Shown::make<DevicesPaneWidget>("devices");
    shown->pane->activateWindow();
    shown->button("すべての登録を消す")->click();
    ASSERT_NE(shown->find("eraseQuestion"), nullptr);
    // The question takes the focus, and gives it back to the button that asked it.
    EXPECT_EQ(shown->pane->focusWidget(), shown->find("eraseQuestion"));
    shown->button("やめる")->click();
    EXPECT_EQ(shown->find("eraseQuestion"), nullptr);
    EXPECT_EQ(shown->pane->focusWidget(), shown->button("すべての登録を消す"));
    EXPECT_TRUE(shown->calls.empty());
    shown->button("すべての登録を消す")->click();
    shown->button("すべて消す")->click();
    EXPECT_EQ(shown->calls, (std::vector<std::string>{"rotate"}));

    // While the application removes itself nothing destructive can be pressed.
    shown->model->set(&ModelState::removingDuvela, true);
    EXPECT_FALSE(shown->button("すべての登録を消す")->isEnabled());
    for (auto* b : shown->pane->findChildren<QAbstractButton*>("removeButton"))
        EXPECT_FALSE(b->isEnabled());
    for (auto* b : shown->pane->findChildren<QAbstractButton*>("renameButton"))
        EXPECT_FALSE(b->isEnabled());
}

// What the desktop holds changes behind the application's back (the autostart entry removed, the
// input permission granted): the settings pane reads both again each time it shows, and when the
// application comes back to the front while it is shown.
TEST(PaneWidgets, SettingsReadTheLoginItemAndThePointerPermissionAgainWhenShown) {
    auto main = std::make_shared<platform::ManualMainQueue>();
    bool registered = true;
    bool postable = false;
    MacAppModel::Services services;
    services.main = main;
    services.settings = std::make_shared<platform::MemorySettingsStore>();
    services.system.loginItemStatus = [&registered] {
        return registered ? LoginItemStatus::enabled : LoginItemStatus::notRegistered;
    };
    services.system.mayPostEvents = [&postable] { return postable; };
    services.system.accessibilityTrusted = [] { return false; };
    services.system.lowPowerMode = [] { return false; };
    auto model = MacAppModel::make(std::move(services), std::nullopt);
    main->runUntilIdle();
    model->set(&ModelState::acceptTouchInput, true);
    PaneActions actions;
    actions.setLaunchAtLogin = [](bool) {};
    SettingsPaneWidget pane(model, actions);
    pane.rebuild();
    const auto loginSwitchOn = [&pane] {
        for (auto* b : pane.findChildren<QAbstractButton*>())
            if (b->accessibleName() == "ログイン時に開く" && b->isCheckable())
                return b->isChecked();
        ADD_FAILURE() << "no login switch";
        return false;
    };
    registered = false;
    pane.show();
    EXPECT_FALSE(loginSwitchOn());

    registered = true;
    pane.hide();
    pane.show();
    EXPECT_TRUE(loginSwitchOn());

    registered = false;
    postable = true;
    emit qApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_FALSE(loginSwitchOn());
    EXPECT_TRUE(model->state().pointerPermitted);

    // Hidden, it leaves the desktop alone.
    pane.hide();
    registered = true;
    emit qApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(model->state().loginItemStatus, LoginItemStatus::notRegistered);
}

// Where the width runs short, the display settings' summary shrinks a little before it is cut:
// nothing is cut and nothing runs past the pane's edge.
TEST(PaneWidgets, NarrowPanesShrinkTheDisplaySettingsSummary) {
    for (const int width : {panelWidth, 230, 170}) {
        const std::string at = " at " + std::to_string(width);
        auto row = Shown::make<DisplaySettingsRowWidget>("display-settings-reduced");
        row->layout(width);
        save(*row->pane, "display-settings-row-" + std::to_string(width));
        auto* summary = row->find<QLabel>("displaySummary");
        ASSERT_NE(summary, nullptr);
        EXPECT_LE(summary->fontMetrics().horizontalAdvance(summary->text()), summary->width() + 1)
            << summary->text().toStdString() << at;
        EXPECT_LE(summary->mapTo(row->pane.get(), QPoint(summary->width(), 0)).x(), width) << at;
        EXPECT_GE(summary->font().pixelSize(), ui::uiFont(11 * 0.85).pixelSize()) << at;
        const bool whole = !summary->text().endsWith(QStringLiteral("…"));
        if (width == panelWidth) {
            EXPECT_TRUE(whole) << at;
        }
    }
}

// The ready report's two buttons stand side by side where both fit and one under the other where
// they do not: each keeps its whole title, inside the pane, with neither over the other.
TEST(PaneWidgets, TheReadyReportsButtonsStackWhereTheyDoNotFitSideBySide) {
    for (const int width : {panelWidth, 230}) {
        const std::string at = " at " + std::to_string(width);
        auto shown = Shown::make<ReportPaneWidget>("report-ready");
        shown->layout(width);
        save(*shown->pane, "report-ready-" + std::to_string(width));
        auto* reveal = shown->button("ファイルマネージャーで表示");
        auto* copy = shown->find<QAbstractButton>("saveReportCopy");
        ASSERT_NE(reveal, nullptr) << at;
        ASSERT_NE(copy, nullptr) << at;
        const auto frame = [&shown](QWidget* w) {
            return QRect(w->mapTo(shown->pane.get(), QPoint(0, 0)), w->size());
        };
        for (auto* button : {reveal, copy}) {
            EXPECT_GE(button->width(), button->sizeHint().width()) << at;
            EXPECT_GT(button->height(), 0) << at;
            EXPECT_LE(frame(button).right(), width) << at;
        }
        EXPECT_FALSE(frame(reveal).intersects(frame(copy))) << at;
        auto* explanation = shown->find("readyExplanation");
        ASSERT_NE(explanation, nullptr) << at;
        EXPECT_LE(frame(explanation).bottom(), frame(reveal).top()) << at;
        EXPECT_GE(explanation->height(), explanation->heightForWidth(explanation->width())) << at;
        const bool stacked = frame(copy).top() >= frame(reveal).bottom();
        const int across = reveal->sizeHint().width() + 14 + copy->sizeHint().width();
        EXPECT_EQ(stacked, across > reveal->parentWidget()->width()) << at;
    }
}

// A long folder or file name is cut in its middle: the saved line keeps its check and its
// "」に保存しました", the ready line its size, both on one line inside the pane.
TEST(PaneWidgets, TheReportsFileLinesKeepTheirEndsWhenCutInTheMiddle) {
    const std::string folder = "a-very-long-folder-name-for-the-copies-of-reports-kept-for-later";
    auto shown = Shown::make<ReportPaneWidget>("report-copy-saved");
    auto ready = std::get<ReportState::Ready>(shown->model->state().reportState.value);
    ready.url = "/home/demo/Duvela-report-with-a-name-longer-than-the-panel-is-wide-20261218.zip";
    shown->model->set(&ModelState::reportState, ReportState{ready});
    shown->model->set(&ModelState::reportCopy,
                      ReportCopyState{ReportCopyState::Saved{"/home/demo/" + folder + "/r.zip"}});
    shown->layout();
    save(*shown->pane, "report-copy-saved-long-folder");
    struct Line {
        const char* name;
        QString start, end;
    };
    for (const auto& line : {Line{"copyLine", "「a-very", "」に保存しました"},
                             Line{"readyLine", "Duvela-report", "）"}}) {
        auto* label = shown->find<QLabel>(line.name);
        ASSERT_NE(label, nullptr) << line.name;
        const QString text = label->text();
        EXPECT_TRUE(text.startsWith(line.start)) << text.toStdString();
        EXPECT_TRUE(text.endsWith(line.end)) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("…"))) << text.toStdString();
        EXPECT_LE(label->mapTo(shown->pane.get(), QPoint(label->width(), 0)).x(), panelWidth);
    }
    // The check stands before the saved line, which a screen reader hears once, whole.
    auto* savedLine = shown->find("copySavedLine");
    ASSERT_NE(savedLine, nullptr);
    EXPECT_NE(savedLine->findChild<SymbolBox*>(), nullptr);
    auto* element = QAccessible::queryAccessibleInterface(savedLine);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->text(QAccessible::Name).toStdString(), "「" + folder + "」に保存しました");
    EXPECT_EQ(element->childCount(), 0);
}

// A restart left out because the keyring could not be read: the pending note says so, instead of
// sending the person to close an Add-iPhone screen that is not open.
TEST(PaneWidgets, TheDirectConnectionNoteSaysWhyTheChangeWaits) {
    auto shown = Shown::make<MoreSettingsPaneWidget>("settings-direct-pending");
    // Only a host that offers a direct link shows the switch and its note.
    shown->model->set(&ModelState::directLinkOffered, true);
    shown->model->set(&ModelState::phase, ModelState::Phase::listening());
    const auto says = [&shown](const QString& text) {
        auto* note = shown->find("directConnectPendingNote");
        if (!note) return false;
        for (auto* part : note->findChildren<QWidget*>())
            if (part->accessibleName() == text) return true;
        return false;
    };
    EXPECT_TRUE(says("「iPhone を追加」を閉じると切り替わります。"));
    shown->model->set(&ModelState::listenerRestartSkipped, true);
    EXPECT_TRUE(says("キーリングの鍵を読めなかったため、まだ切り替わっていません。"));
    EXPECT_FALSE(says("「iPhone を追加」を閉じると切り替わります。"));
}

// The text-size tiles' "あ" is drawn at its size between whole pixels (14.5, 10.5), not at the
// nearest whole one.
TEST(PaneWidgets, TileGlyphsKeepSizesBetweenWholePixels) {
    const auto inkWidth = [](double points) {
        QImage image(160, 160, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        QPainter painter(&image);
        painter.scale(4, 4);
        textGlyph("あ", points)(painter, QRectF(0, 0, 40, 40), Qt::white, false);
        painter.end();
        int left = image.width(), right = -1;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qGray(image.pixel(x, y)) > 128) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
        return (right - left + 1) / 4.0;
    };
    for (const auto& [size, whole] :
         std::vector<std::pair<double, double>>{{14.5, 15}, {10.5, 11}}) {
        const double ratio = inkWidth(size) / inkWidth(whole);
        EXPECT_NEAR(ratio, size / whole, 0.012) << size;
    }
}

// A change the model refuses leaves the switch as the model is, not as it was clicked.
TEST(PaneWidgets, SwitchesShowTheModelAfterARefusedChange) {
    // An ordinary run whose launch has not finished refuses to start accepting.
    testing::PaneRig rig(false);
    rig.with(&ModelState::hasScreenCapture, true);
    PaneActions actions;
    // The desktop refused the login item: its status stays as it was.
    actions.setLaunchAtLogin = [](bool) {};
    AcceptRowWidget accept(rig.model, actions);
    SettingsPaneWidget settings(rig.model, actions);
    const std::vector<std::pair<ModelPane*, QString>> cases = {
        {&accept, "iPhone からの接続を受け入れる"}, {&settings, "ログイン時に開く"}};
    for (const auto& [pane, name] : cases) {
        pane->rebuild();
        pane->show();
        QAbstractButton* toggle = nullptr;
        for (auto* b : pane->findChildren<QAbstractButton*>())
            if (b->accessibleName() == name && b->isCheckable()) toggle = b;
        ASSERT_NE(toggle, nullptr) << name.toStdString();
        ASSERT_FALSE(toggle->isChecked());
        toggle->click();
        QApplication::processEvents();
        EXPECT_FALSE(toggle->isChecked()) << name.toStdString();
    }
    EXPECT_FALSE(rig.state().accepting);

    // A row with help holds the help's button before its switch: the switch is the one that
    // follows the model.
    std::unique_ptr<QWidget> row(settingToggle(
        "テストの設定", std::nullopt, std::string("説明の|文です。"), false, [](bool) {}, false));
    followModelAfterToggle(row.get(), [] { return false; });
    row->show();
    QAbstractButton* toggle = nullptr;
    for (auto* b : row->findChildren<QAbstractButton*>())
        if (dynamic_cast<SwitchButton*>(b)) toggle = b;
    ASSERT_NE(toggle, nullptr);
    toggle->click();
    QApplication::processEvents();
    EXPECT_FALSE(toggle->isChecked());
}

}  // namespace
}  // namespace duvela::panes
