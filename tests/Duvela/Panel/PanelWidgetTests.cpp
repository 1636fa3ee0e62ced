/*
 * Drives the menu panel as a user would and checks what it shows, what it changes in the model and
 * what it asks of the outside. Each test builds a PanelRig for a named scene, shows the panel,
 * lets it settle, then finds widgets by object name or accessible name and clicks them. Results
 * are read from the model's state, the panel's current pane or rig.effects, a list of strings for
 * the operations requested. Showing the panel records effects of its own, so tests that compare
 * the list clear it just before the step they check. A model change can replace widgets, so they
 * are mostly looked up again after settling rather than kept.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <QAbstractButton>
#include <QDir>
#include <QLabel>
#include <QTest>
#include <QVariantAnimation>

#include "Duvela/Panel/Core/ConnectionChecksCard.h"
#include "Duvela/Panel/Core/MainPaneModel.h"
#include "DuvelaUI/Widgets/ProgressSpinner.h"
#include "tests/Duvela/Panel/PanelRig.h"

namespace duvela::panel {
namespace {

using K = PanelAction::Kind;
using S = ModelState;

// Null when the panel has no content or nothing below it has that name. Hidden widgets are found
// too, so a null result means the widget does not exist, not merely that it is out of sight.
template <class W = QWidget>
W* named(MenuPanel& panel, const QString& name) {
    return panel.content() ? panel.content()->findChild<W*>(name) : nullptr;
}

// Matches on the accessible name and on real visibility, so the panel must have been shown first;
// before that it finds nothing. Unlike named(), it needs a panel that has content.
QAbstractButton* buttonTitled(MenuPanel& panel, const QString& title) {
    for (auto* b : panel.content()->findChildren<QAbstractButton*>())
        if (b->accessibleName() == title && b->isVisible()) return b;
    return nullptr;
}

// The cards shown; the folded ones wait hidden below the first.
std::size_t noticeCards(MenuPanel& panel) {
    // Visibility is taken relative to the content, so a card under a hidden fold drops out of the
    // count. The hyphen in the prefix keeps "noticeToggle" from being counted as a card.
    std::size_t count = 0;
    for (auto* w : panel.content()->findChildren<QWidget*>())
        if (w->objectName().startsWith("notice-") && w->isVisibleTo(panel.content())) ++count;
    return count;
}

TEST(MenuPanelWidget, ConnectionHelpButtonOpensTheChecksCard) {
    PanelRig rig("listening");
    rig.panel->show();
    rig.settle();
    auto* help = named<QAbstractButton>(*rig.panel, "connectionChecksButton");
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->accessibleName(), "つながらないとき");
    // Showing the panel may already have asked for checks; with the list emptied, the exact
    // comparison below speaks for the click alone.
    rig.effects.clear();
    QTest::mouseClick(help, Qt::LeftButton);
    rig.settle();
    EXPECT_TRUE(rig.model->state().showConnectionChecks);
    EXPECT_EQ(rig.effects, std::vector<std::string>{"firewall"});
    // Once the card is open the button that opened it is gone altogether, not just disabled.
    EXPECT_EQ(named(*rig.panel, "connectionChecksButton"), nullptr);
    ASSERT_NE(buttonTitled(*rig.panel, "閉じる"), nullptr);
    QTest::mouseClick(buttonTitled(*rig.panel, "閉じる"), Qt::LeftButton);
    EXPECT_FALSE(rig.model->state().showConnectionChecks);
}

TEST(MenuPanelWidget, NoticeToggleExpandsCollapsesAndKeepsItsStateAcrossAModelChange) {
    PanelRig rig("notices-many");
    // The fold lands at once: what is asserted is the state, not the motion.
    rig.panel->setReduceMotion(true);
    rig.panel->show();
    rig.settle();
    // The expected count comes from the same ordering function on the model's present input, so
    // the test holds no number of its own for the scene.
    const auto total = orderedNotices(PanelInput::of(*rig.model, rig.model->now())).size();
    // With three notices one card shows and the toggle announces the other 2. Should the flip
    // further down take one away, two remain and there is still something to fold.
    ASSERT_GE(total, 3u);
    EXPECT_EQ(noticeCards(*rig.panel), 1u);
    auto* toggle = named<QAbstractButton>(*rig.panel, "noticeToggle");
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->accessibleName(),
              QString::fromStdString(fmt::format("ほかの知らせ（{}）", total - 1)));
    QTest::mouseClick(toggle, Qt::LeftButton);
    // The notice area built anew for the toggle shows once the event loop has run.
    rig.settle();
    EXPECT_EQ(noticeCards(*rig.panel), total);
    EXPECT_EQ(named<QAbstractButton>(*rig.panel, "noticeToggle")->accessibleName(),
              "知らせをたたむ");

    // Flipping the flag, rather than setting it, guarantees a change whatever value the scene
    // starts with.
    rig.model->set(&S::relaunchFailed, !rig.model->state().relaunchFailed);
    rig.settle();
    const auto after = orderedNotices(PanelInput::of(*rig.model, rig.model->now())).size();
    // Proves that the flip really altered the list; otherwise the expanded state would have been
    // kept across nothing.
    ASSERT_NE(after, total);
    EXPECT_TRUE(rig.panel->noticesExpanded());
    EXPECT_EQ(noticeCards(*rig.panel), after);

    // Looked up afresh, since the model change may have replaced the toggle found earlier.
    QTest::mouseClick(named<QAbstractButton>(*rig.panel, "noticeToggle"), Qt::LeftButton);
    rig.settle();
    EXPECT_EQ(noticeCards(*rig.panel), 1u);
}

// A settings button shows only where the desktop has a program for its topic; where it shows, it
// opens that topic.
TEST(MenuPanelWidget, ASettingsButtonShowsOnlyWhereTheDesktopHasItsProgram) {
    struct Case {
        std::string scene;
        std::function<void(MacAppModel&)> prepare;
        std::string topic;
        QString button;
    };
    const std::vector<Case> cases{
        {"firewall-blocked", [](MacAppModel&) {}, "firewall", "ファイアウォールの設定を開く"},
    };
    for (const auto& c : cases) {
        for (const bool offered : {true, false}) {
            PanelRig rig(c.scene);
            // The topic is withheld after the rig has been built, as is whatever prepare() does to
            // the model, so rebuild() has to follow both for the content to reflect them.
            if (!offered) rig.settingsMissing.insert(c.topic);
            c.prepare(*rig.model);
            rig.panel->rebuild();
            rig.panel->show();
            rig.settle();
            rig.effects.clear();
            auto* button = buttonTitled(*rig.panel, c.button);
            SCOPED_TRACE(c.scene + (offered ? " offered" : " not offered"));
            if (!offered) {
                EXPECT_EQ(button, nullptr);
                continue;
            }
            ASSERT_NE(button, nullptr);
            QTest::mouseClick(button, Qt::LeftButton);
            // For the topic "firewall" the click must yield the single effect "systemSettings
            // firewall" and nothing beside it.
            EXPECT_EQ(rig.effects, std::vector<std::string>{"systemSettings " + c.topic});
        }
    }
}

// Motion is left on here, so the fold has an animation to inspect. The test sets the animation's
// time by hand instead of waiting, which keeps it independent of how fast the machine runs.
TEST(MenuPanelWidget, TheNoticesFoldOverAFifteenthOfASecond) {
    PanelRig rig("notices-many");
    rig.panel->show();
    rig.settle();
    QTest::mouseClick(named<QAbstractButton>(*rig.panel, "noticeToggle"), Qt::LeftButton);
    auto* more = named<QWidget>(*rig.panel, "moreNotices");
    ASSERT_NE(more, nullptr);
    // Only a direct child counts: an animation of the same name deeper inside one of the cards
    // must not be taken for the fold's own.
    auto* fold = more->findChild<QVariantAnimation*>("disclosure", Qt::FindDirectChildrenOnly);
    ASSERT_NE(fold, nullptr);
    EXPECT_EQ(fold->duration(), 150);
    fold->setCurrentTime(0);
    EXPECT_EQ(more->maximumHeight(), 0);
    fold->setCurrentTime(150);
    // QWIDGETSIZE_MAX is Qt's value for no limit. Ending there, and not at a measured height, lets
    // the opened area grow later without being clipped.
    EXPECT_EQ(more->maximumHeight(), QWIDGETSIZE_MAX);
    EXPECT_FALSE(more->isHidden());
}

TEST(MenuPanelWidget, FailureActionsCallTheNamedOperations) {
    struct Case {
        EngineFailure::Kind kind;
        QString button;
        std::string effect;
    };
    // The same button title leads to a different support topic for each kind of failure, so the
    // kind and the title together decide the effect.
    const std::vector<Case> cases{
        {EngineFailure::Kind::permission, "サポート",
         "open https://duvela.example/support/#screen-recording"},
        {EngineFailure::Kind::unsupported, "アップデートを確認", "checkForUpdates"},
        {EngineFailure::Kind::unsupported, "サポート",
         "open https://duvela.example/support/#macos-update"},
        {EngineFailure::Kind::setup, "Duvela を開き直す", "relaunch"},
        {EngineFailure::Kind::setup, "サポート", "open https://duvela.example/support/#mac-failed"},
    };
    for (const auto& c : cases) {
        PanelRig rig("failed");
        // The update check is offered only with a controller present, so the flag is set for all
        // cases, including those that press another button.
        rig.model->updater().set(&AppUpdater::State::hasController, true);
        rig.model->setPhase(S::Phase::failed({c.kind, "detail"}));
        rig.panel->show();
        rig.settle();
        rig.effects.clear();
        auto* button = buttonTitled(*rig.panel, c.button);
        ASSERT_NE(button, nullptr) << c.button.toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
        // Must stop the test here: back() on an empty vector is undefined behaviour.
        ASSERT_FALSE(rig.effects.empty()) << c.button.toStdString();
        EXPECT_EQ(rig.effects.back(), c.effect);
    }
    // Without an updater the check is not offered at all: a button that did nothing.
    PanelRig noUpdater("failed");
    noUpdater.model->setPhase(S::Phase::failed({EngineFailure::Kind::unsupported, "detail"}));
    noUpdater.panel->show();
    noUpdater.settle();
    EXPECT_EQ(buttonTitled(*noUpdater.panel, "アップデートを確認"), nullptr);
    // The support button shows that the failure card itself is there, so the missing check above
    // is not just an empty panel.
    EXPECT_NE(buttonTitled(*noUpdater.panel, "サポート"), nullptr);

    // A refused screen read is tried again as any other failure: no settings page changes what
    // the X server allows.
    for (const bool permission : {false, true}) {
        SCOPED_TRACE(permission);
        // The first round keeps the failure the scene comes with; the second replaces it with a
        // permission failure. Both must offer the same retry.
        PanelRig retry("failed");
        if (permission)
            retry.model->setPhase(S::Phase::failed({EngineFailure::Kind::permission, "detail"}));
        retry.panel->show();
        retry.settle();
        auto* again = buttonTitled(*retry.panel, "もう一度");
        ASSERT_NE(again, nullptr);
        QTest::mouseClick(again, Qt::LeftButton);
        // Read with no settling in between: the click itself has to switch accepting on and bring
        // the phase back to listening.
        EXPECT_TRUE(retry.model->state().accepting);
        EXPECT_TRUE(retry.model->state().phase.is(PhaseKind::listening));
    }

    PanelRig rig("failed");
    rig.panel->show();
    rig.settle();
    QTest::mouseClick(buttonTitled(*rig.panel, "不具合を報告"), Qt::LeftButton);
    EXPECT_TRUE(rig.model->state().showReport);
    EXPECT_EQ(rig.panel->currentPane(), Pane::report);
}

// The update banner acts as its "アップデート" button does; with no button shown (no updater
// behind it) a click on the card does nothing at all.
TEST(MenuPanelWidget, TheUpdateBannerActsOnlyThroughAShownButton) {
    for (const bool updater : {false, true}) {
        SCOPED_TRACE(updater);
        PanelRig rig("update-available");
        rig.model->updater().set(&AppUpdater::State::hasController, updater);
        rig.panel->show();
        rig.settle();
        auto* banner = named(*rig.panel, "notice-update");
        ASSERT_NE(banner, nullptr);
        EXPECT_EQ(buttonTitled(*rig.panel, "アップデート") != nullptr, updater);
        rig.effects.clear();
        // The click is delivered to the banner widget itself, 6 pixels from its left edge at half
        // height, and not to the button, so it tests the card's own handling.
        QTest::mouseClick(banner, Qt::LeftButton, {}, QPoint(6, banner->height() / 2));
        rig.settle();
        // With an updater, other effects may stand beside the check, so it is searched for;
        // without one, the list must be entirely empty.
        const bool checked = std::find(rig.effects.begin(), rig.effects.end(), "checkForUpdates") !=
                             rig.effects.end();
        EXPECT_EQ(checked, updater);
        if (!updater) {
            EXPECT_TRUE(rig.effects.empty());
        }
        EXPECT_FALSE(rig.model->state().showSettings);
        // The pointer has to agree with the behaviour: a hand only where a click on the card does
        // something.
        EXPECT_EQ(banner->cursor().shape(), updater ? Qt::PointingHandCursor : Qt::ArrowCursor);
    }
}

// The detail opens under the failure message with the height of all its lines: a long one
// wraps, and nothing of the panel lies over it.
TEST(MenuPanelWidget, FailureDetailOpensOnceAskedForAtItsFullHeight) {
    const std::pair<const char*, const char*> cases[] = {
        {"failed", "仮想ディスプレイの解像度が決まりませんでした"},
        {"failed-listen",
         "待ち受けを開始できませんでした（このポートはほかのプログラムが使っています）"},
    };
    for (const auto& [scene, text] : cases) {
        SCOPED_TRACE(scene);
        PanelRig rig(scene);
        rig.panel->show();
        rig.settle();
        // Absent, not hidden: the detail label is created only when asked for.
        EXPECT_EQ(named(*rig.panel, "failureDetail"), nullptr);
        QTest::mouseClick(named<QAbstractButton>(*rig.panel, "failureDetailButton"),
                          Qt::LeftButton);
        // Each text claims its height once it knows its width; the panel grows in turns.
        for (int round = 0; round < 5; ++round) rig.settle();
        auto* detail = named<QLabel>(*rig.panel, "failureDetail");
        ASSERT_NE(detail, nullptr);
        EXPECT_EQ(detail->text(), text);
        EXPECT_EQ(detail->textFormat(), Qt::PlainText);
        // heightForWidth() gives the height the wrapped text needs at the label's present width;
        // anything less would cut off its last lines.
        EXPECT_GE(detail->height(), detail->heightForWidth(detail->width()));
        QWidget* content = rig.panel->content();
        // Both rectangles are taken in the content's coordinates, because widgets with different
        // parents cannot be compared by their own positions.
        const QRect place(detail->mapTo(content, QPoint(0, 0)), detail->size());
        for (auto* other : content->findChildren<QWidget*>()) {
            // Only visible widgets without child objects are compared. Ancestors enclose the
            // detail by nature, and other containers may span its area without drawing over it;
            // what they hold is checked leaf by leaf.
            if (other == detail || !other->isVisibleTo(content) || other->isAncestorOf(detail) ||
                other->children().size() > 0)
                continue;
            const QRect at(other->mapTo(content, QPoint(0, 0)), other->size());
            EXPECT_FALSE(at.intersects(place))
                << other->metaObject()->className() << " " << other->accessibleName().toStdString();
        }
        // Saving an image does not create missing directories. The pictures are for looking at,
        // one per scene; no expectation depends on them.
        QDir().mkpath(DUVELA_PANEL_PICTURES_DIR);
        rig.panel->grab().save(QString(DUVELA_PANEL_PICTURES_DIR "/failure-detail-") + scene +
                               ".png");
    }
}

TEST(MenuPanelWidget, QuitIsDisabledAndRefusedWhileRemoving) {
    PanelRig rig("streaming");
    rig.panel->show();
    rig.settle();
    EXPECT_TRUE(named(*rig.panel, "quitButton")->isEnabled());
    rig.model->set(&S::removingDuvela, true);
    rig.settle();
    EXPECT_FALSE(named(*rig.panel, "quitButton")->isEnabled());
    EXPECT_FALSE(buttonTitled(*rig.panel, "接続を切る")->isEnabled());
    rig.effects.clear();
    // Dispatching directly goes around the disabled buttons, so this shows that the dispatcher
    // refuses both actions by itself, whatever the widgets allow.
    rig.panel->dispatcher().dispatch(PanelAction::of(K::quit));
    rig.panel->dispatcher().dispatch(PanelAction::of(K::disconnect));
    EXPECT_TRUE(rig.effects.empty());
    EXPECT_TRUE(rig.model->state().phase.is(PhaseKind::streaming));
}

// While the removal waits for the report, its card's indicator turns.
TEST(MenuPanelWidget, TheRemovalWaitsWithATurningIndicator) {
    PanelRig rig("listening");
    rig.model->set(&S::removalWaitingForReport, true);
    rig.panel->show();
    rig.settle();
    std::vector<ui::ProgressSpinner*> shown;
    // The indicator declares no meta-object of its own: it is told from other widgets by its type.
    for (auto* widget : rig.panel->findChildren<QWidget*>())
        if (auto* spinner = dynamic_cast<ui::ProgressSpinner*>(widget);
            spinner && spinner->isVisible())
            shown.push_back(spinner);
    // An assertion, not an expectation, because front() below needs an element.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown.front()->turning());
}

TEST(MenuPanelWidget, ThePanelWindowSlotNamesOnlyTheVisibleHost) {
    PanelRig rig("listening");
    EXPECT_EQ(menuPanelWindow(), nullptr);
    rig.panel->show();
    EXPECT_EQ(menuPanelWindow(), rig.panel.get());
    rig.panel->hide();
    EXPECT_EQ(menuPanelWindow(), nullptr);
    rig.panel->show();
    EXPECT_EQ(menuPanelWindow(), rig.panel.get());
    // The panel is destroyed while still shown, with no hide() before it; the slot must be emptied
    // then too, or it would keep a dangling pointer.
    rig.panel.reset();
    EXPECT_EQ(menuPanelWindow(), nullptr);
}

TEST(MenuPanelWidget, ShowingRechecksAndLeavesThePairingPaneOutsideDemoMode) {
    PanelRig rig("pairing");
    rig.effects.clear();
    rig.panel->show();
    // Compared right after show(), without settling: both checks are requested during the call, in
    // this order.
    EXPECT_EQ(rig.effects, (std::vector<std::string>{"screenCapture", "firewall"}));
    // A demo scene keeps its pairing pane.
    EXPECT_TRUE(rig.model->state().showPairing);
    EXPECT_EQ(rig.panel->currentPane(), Pane::pairing);
}

TEST(MenuPanelWidget, LingerCountdownStepsOnceASecondOnlyWhileShown) {
    PanelRig rig("lingering");
    // Finds the widget anew at each call. A missing countdown reads as "none", which fails the
    // comparison instead of dereferencing null.
    auto text = [&] {
        auto* countdown = named<ui::PhraseTextWidget>(*rig.panel, "lingerCountdown");
        return countdown ? countdown->plainText().toStdString() : std::string("none");
    };
    EXPECT_TRUE(text().starts_with("24 秒後に"));
    // The rig's clock is advanced in nanoseconds, here by 3 seconds. The hidden text stays at 24,
    // yet the time still counts.
    rig.main->advance(3'000'000'000);
    EXPECT_TRUE(text().starts_with("24 秒後に")) << "no timer runs while hidden";
    rig.panel->show();
    rig.settle();
    rig.main->advance(1'000'000'000);
    // 24 less the 3 hidden seconds and the 1 shown gives 20: the figure follows from the clock,
    // not from the number of ticks seen.
    EXPECT_TRUE(text().starts_with("20 秒後に")) << text();
    // 30 seconds is more than the 20 left, so the count must stop at 0 and not turn negative.
    rig.main->advance(30'000'000'000);
    EXPECT_TRUE(text().starts_with("0 秒後に")) << text();
    // The accessible name carries no seconds, so it does not change as the count runs.
    EXPECT_EQ(named(*rig.panel, "lingerCountdown")->accessibleName(),
              "しばらく画面を残します。それまでにつなぎ直せば、ウインドウの配置はそのままです");
}

TEST(MenuPanelWidget, RegisteredPanesAndMainPartsPlugIntoTheRouter) {
    PanelRig rig("listening");
    // The factory returns a widget without a parent; the panel places it under its content, which
    // is how named() can find it below.
    rig.panel->registerMainPart(MenuPanel::MainPart::acceptRow, [](MenuPanel&) {
        auto* w = new QLabel("accept");
        w->setObjectName("acceptRow");
        return w;
    });
    rig.panel->registerPane(Pane::settings, [](MenuPanel&) {
        auto* w = new QLabel("settings");
        w->setObjectName("settingsPane");
        return w;
    });
    rig.panel->show();
    rig.settle();
    EXPECT_NE(named(*rig.panel, "acceptRow"), nullptr);
    QTest::mouseClick(buttonTitled(*rig.panel, "設定"), Qt::LeftButton);
    EXPECT_EQ(rig.panel->currentPane(), Pane::settings);
    // The content goes by the pane's name, not by "settingsPane", the name the factory gave its
    // own widget.
    EXPECT_EQ(rig.panel->content()->objectName(), "settings");
}

}  // namespace
}  // namespace duvela::panel

namespace duvela::panel {
namespace {

TEST(MenuPanelWidget, OutsideTextStaysTextInLabelsAndTooltips) {
    PanelRig rig("streaming");
    // A copy is edited and the phase then set as a whole, so the panel sees one complete change.
    // The streaming scene supplies the peer that is dereferenced here.
    ReceiverPeer peer = *rig.model->state().phase.peer();
    peer.clientName = "<b>Aya</b>|x";
    peer.systemVersion = "<i>27</i>";
    rig.model->setPhase(ModelState::Phase::streaming(peer));
    rig.panel->show();
    rig.settle();
    bool sawName = false;
    for (auto* label : rig.panel->content()->findChildren<QLabel*>()) {
        // A QLabel left at its default guesses the format and would render the tags in the name as
        // markup.
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        sawName |= label->accessibleName() == "<b>Aya</b>|x に表示しています";
    }
    EXPECT_TRUE(sawName);
    QWidget* info = nullptr;
    for (auto* w : rig.panel->content()->findChildren<QWidget*>())
        if (w->accessibleName() == "接続の情報") info = w;
    ASSERT_NE(info, nullptr);
    // A tooltip has no format setting and Qt guesses from its text, so here the outside text must
    // be escaped: "<i>" has to arrive as "&lt;i&gt;".
    EXPECT_TRUE(info->toolTip().contains("iOS &lt;i&gt;27&lt;/i&gt;"))
        << info->toolTip().toStdString();
    EXPECT_FALSE(info->toolTip().contains("<i>"));
}

// The name line at the panel's width: the state it tells is never cut, the info button follows
// the text and keeps clear of the menu button.
TEST(MenuPanelWidget, TheDeviceNameLineTellsItsStateWholeBesideItsInfoButton) {
    struct Case {
        std::string name;
        bool paused;
        // The whole line at the full size / somewhat smaller; else the name is cut.
        bool fullSize;
        bool whole;
    };
    // The paused ending is the longer one, so "Aya の iPhone" still fits whole in smaller type
    // while streaming but loses part of the name when paused. No case is at full size and cut.
    const Case cases[] = {
        {"iPhone", false, true, true},
        {"iPhone", true, false, true},
        {"Aya の iPhone", false, false, true},
        {"Aya の iPhone", true, false, false},
        {"リビングに置いてある古い方の iPhone 15", false, false, false},
        {"リビングに置いてある古い方の iPhone 15", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + (c.paused ? " (paused)" : ""));
        PanelRig rig("streaming");
        ReceiverPeer peer = *rig.model->state().phase.peer();
        peer.clientName = c.name;
        rig.model->setPhase(ModelState::Phase::streaming(peer));
        rig.model->set(&S::userPaused, c.paused);
        rig.panel->show();
        rig.settle();
        auto* line = named<QLabel>(*rig.panel, "deviceNameLine");
        auto* info = named(*rig.panel, "deviceInfoButton");
        auto* more = named(*rig.panel, "moreActionsButton");
        ASSERT_TRUE(line && info && more);
        const std::string state = c.paused ? " への表示を止めています" : " に表示しています";
        const QString shown = line->text();
        EXPECT_EQ(line->accessibleName().toStdString(), c.name + state);
        EXPECT_TRUE(shown.endsWith(QString::fromStdString(state))) << shown.toStdString();
        // The accessible name keeps the full device name, so the two texts match exactly when
        // nothing was cut.
        EXPECT_EQ(shown == line->accessibleName(), c.whole) << shown.toStdString();
        EXPECT_EQ(line->font().pixelSize() == 14, c.fullSize);
        // Shrinking stops at 12 pixels; past that the name is shortened instead.
        EXPECT_GE(line->font().pixelSize(), 12);
        const auto at = [&](QWidget* w) { return w->mapTo(rig.panel->content(), QPoint()).x(); };
        // Measured from the glyphs, since the label may be wider than its text and its right edge
        // would hide a gap.
        const int textEnd = at(line) + line->fontMetrics().horizontalAdvance(shown);
        EXPECT_LE(textEnd, at(line) + line->width());
        EXPECT_GE(at(info), textEnd + 4);
        if (c.fullSize) {
            // At full size the gap is pinned to 4 or 5 pixels: text ending at 200 puts the button
            // at 204 or 205. For smaller type only the lower bound is held.
            EXPECT_LE(at(info), textEnd + 5);
        }
        EXPECT_LE(at(info) + info->width(), at(more));
    }
}

}  // namespace
}  // namespace duvela::panel
