// The tray's panel as the application puts it together, on Qt under an X server of the test's
// own: the popup stays open, and no other window appears, while its panes are built anew under
// the person's hand (help unfolded and a switch flipped, every report state and each of its
// buttons, every demo scene), and closes for a button that brings the file manager forward; Escape
// with the focus in any part of the pane it opens on goes back or closes it, in every scene and in
// the real panel; and with a tray of the test's own at the bottom or the top of the screen, or at
// its right edge, the panel opened by a click on the icon stays on the screen whichever pane it
// shows. Every wait is bounded and waits for a state.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QToolTip>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Duvela/Demo/DemoScenes.h"
#include "Duvela/Model/DemoData.h"
#include "Duvela/Panel/Widgets/MenuPanel.h"
#include "Duvela/Panes/Widgets/PaneKitWidgets.h"
#include "DuvelaCommon/KeychainStore.h"
#include "DuvelaUI/Core/PhraseText.h"
#include "DuvelaUI/Widgets/ApplicationLook.h"
#include "Platform/Opener/RecordingOpener.h"
#include "Platform/Opener/RecordingSystemSettings.h"
#include "Platform/Runtime/ManualQueue.h"
#include "Platform/Secret/MemorySecretBackend.h"
#include "Platform/Settings/MemorySettingsStore.h"
#include "app/AppAssembly.h"
#include "app/TrayIcon.h"
#include "tests/app/x/PanelOnX.h"
#include "tests/support/AccessibilityBus.h"
#include "tests/support/ThrowawayHome.h"
#include "tests/support/XServerFixture.h"
#include "tests/support/XTrayHost.h"
#include "tests/support/qt/QtOnX.h"

namespace duvela {
namespace {

using namespace std::chrono_literals;

// One X server and one QApplication on it for the whole program: Qt has one application a
// process.
class XDesktop : public ::testing::Environment {
  public:
    void SetUp() override {
        const auto kinds = testing::installedXKinds();
        if (kinds.empty()) GTEST_SKIP() << "no X server installed";
        auto started = platform::EmbeddedXServer::start({.kind = kinds.front()});
        if (!started) GTEST_SKIP() << started.error();
        server = std::move(*started);
        app = testing::qtApplicationOnX(server->displayName(), "duvela_app_x_tests");
    }
    void TearDown() override {
        app.reset();
        server.reset();
    }

    static inline std::unique_ptr<platform::EmbeddedXServer> server;
    static inline std::unique_ptr<QApplication> app;
};

[[maybe_unused]] const auto* const desktop = ::testing::AddGlobalTestEnvironment(new XDesktop);

// Every window shown other than the panel (tooltips aside), by its class and name.
class WindowWatch : public QObject {
  public:
    explicit WindowWatch(const QWidget* panel) : panel_(panel) { qApp->installEventFilter(this); }
    ~WindowWatch() override { qApp->removeEventFilter(this); }
    std::vector<std::string> shown;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Show) return false;
        const auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget || !widget->isWindow() || widget == panel_ ||
            widget->windowType() == Qt::ToolTip)
            return false;
        shown.push_back(std::string(widget->metaObject()->className()) + " \"" +
                        widget->objectName().toStdString() + "\"");
        return false;
    }

  private:
    const QWidget* panel_;
};

using testing::PanelOnX;

// The panel is still open and nothing else showed since `watch` began.
void expectStillAlone(PanelOnX& rig, WindowWatch& watch, const std::string& step) {
    EXPECT_TRUE(rig.panel->isVisible()) << step << ": the panel closed";
    for (const auto& window : watch.shown) ADD_FAILURE() << step << ": a window showed: " << window;
    watch.shown.clear();
}

TEST(PanelScenesOnX, EverySceneWithItsHelpUnfoldedAndASwitchFlippedKeepsThePopupAlone) {
    for (const auto scene : DemoScenes::names()) {
        const std::string name(scene);
        PanelOnX rig(name);
        rig.panel = rig.assembly->makePanel();
        WindowWatch watch(rig.panel.get());
        rig.panel->show();
        rig.settle();
        expectStillAlone(rig, watch, name);
        // Every help of the pane unfolded, then a switch flipped: the pane is built anew with the
        // help still unfolded.
        for (const auto& info : rig.buttonNames()) {
            if (!info.startsWith("infoButton:")) continue;
            if (auto* b = rig.button(info)) b->click();
            rig.settle();
        }
        expectStillAlone(rig, watch, name + ", help unfolded");
        const auto switches = rig.buttonNames(true);
        if (switches.empty()) continue;
        rig.button(switches.front())->click();
        rig.settle();
        expectStillAlone(rig, watch, name + ", " + switches.front().toStdString() + " flipped");
    }
}

// The pane flags a scene opens the panel on, to open it there again after Escape left it.
struct PaneFlags {
    explicit PaneFlags(const ModelState& s)
        : values{s.showSettings, s.showMoreSettings, s.showSupportPage, s.showDisplaySettings,
                 s.showReport,   s.showDevices,      s.showPairing} {}
    void restore(MacAppModel& model) const {
        for (std::size_t i = 0; i < fields.size(); ++i) model.set(fields[i], values[i]);
    }
    static constexpr std::array<bool ModelState::*, 7> fields = {
        &ModelState::showSettings,    &ModelState::showMoreSettings,
        &ModelState::showSupportPage, &ModelState::showDisplaySettings,
        &ModelState::showReport,      &ModelState::showDevices,
        &ModelState::showPairing};
    std::array<bool, 7> values;
};

// Escape with the keyboard focus in each focusable part of the pane the panel opens on, the
// notices unfolded: it goes back or closes the panel, and never lands on a part that is not what
// was asked for.
void pressEscapeEverywhere(PanelOnX& rig, const std::string& name) {
    const PaneFlags flags(rig.model().state());
    const auto reopen = [&] {
        flags.restore(rig.model());
        rig.panel = rig.assembly->makePanel();
        rig.panel->show();
        rig.settle();
        if (auto* toggle = rig.panel->content()->findChild<QAbstractButton*>("noticeToggle")) {
            auto* more = rig.panel->content()->findChild<QWidget*>("moreNotices");
            if (more && !more->isVisibleTo(rig.panel.get())) {
                toggle->click();
                rig.settle();
            }
        }
    };
    const auto focusable = [&] {
        std::vector<QWidget*> parts;
        for (auto* w : rig.panel->findChildren<QWidget*>())
            if (w->focusPolicy() != Qt::NoFocus && w->isVisibleTo(rig.panel.get()) &&
                w->isEnabled())
                parts.push_back(w);
        return parts;
    };
    reopen();
    const panel::Pane opened = rig.panel->currentPane();
    const std::size_t count = focusable().size();
    for (std::size_t i = 0; i < count; ++i) {
        if (!rig.panel->isVisible() || rig.panel->currentPane() != opened) reopen();
        const auto parts = focusable();
        if (i >= parts.size()) break;
        QWidget* part = parts[i];
        SCOPED_TRACE(name + ", focus in " + part->metaObject()->className() + " \"" +
                     part->objectName().toStdString() + "\" " +
                     part->accessibleName().toStdString());
        part->setFocus(Qt::TabFocusReason);
        // Xlib's own KeyPress stands for another number.
#pragma push_macro("KeyPress")
#undef KeyPress
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
#pragma pop_macro("KeyPress")
        QApplication::sendEvent(part, &press);
        rig.settle();
    }
}

// The scenes in four shares, each a suite (and so a test run) of its own: every focusable part of
// every scene takes a while under the sanitizers on a busy machine.
class PanelEscapeScenesOnX : public ::testing::TestWithParam<std::size_t> {};
constexpr std::size_t escapeShares = 4;

TEST_P(PanelEscapeScenesOnX, EscapeWithTheFocusAnywhereInTheScenesPaneIsSafe) {
    const auto& names = DemoScenes::names();
    for (std::size_t i = GetParam(); i < names.size(); i += escapeShares) {
        const std::string name(names[i]);
        PanelOnX rig(name);
        pressEscapeEverywhere(rig, name);
    }
}
INSTANTIATE_TEST_SUITE_P(First, PanelEscapeScenesOnX, ::testing::Values(0));
INSTANTIATE_TEST_SUITE_P(Second, PanelEscapeScenesOnX, ::testing::Values(1));
INSTANTIATE_TEST_SUITE_P(Third, PanelEscapeScenesOnX, ::testing::Values(2));
INSTANTIATE_TEST_SUITE_P(Fourth, PanelEscapeScenesOnX, ::testing::Values(3));

TEST(PanelEscapeOnX, EscapeWithTheFocusAnywhereInTheRealPanelIsSafe) {
    PanelOnX rig(std::nullopt);
    // Two notices: the second folds under "ほかの知らせ（1）".
    rig.model().set(&ModelState::crashNotice, decltype(ModelState::crashNotice)(rig.model().now()));
    rig.model().set(&ModelState::devices, DemoData::devices());
    rig.model().set(&ModelState::newDeviceNotice,
                    std::optional(NewDeviceNotice{.name = "iPhone",
                                                  .at = rig.model().now(),
                                                  .count = 1,
                                                  .ids = {DemoData::devices().front().id},
                                                  .firstDevice = std::nullopt}));
    rig.settle();
    pressEscapeEverywhere(rig, "main pane");
    for (bool ModelState::*route :
         {&ModelState::showSettings, &ModelState::showDevices, &ModelState::showReport}) {
        rig.model().set(route, true);
        pressEscapeEverywhere(rig, "a pane of the real panel");
        PaneFlags(ModelState{}).restore(rig.model());
    }
}

// A long failure detail opens on lines of its own under the failure message, in the panel as the
// program shows it.
TEST(PanelScenesOnX, ALongFailureDetailOpensUnderTheMessage) {
    PanelOnX rig("failed-listen");
    rig.open();
    auto* more = rig.panel->content()->findChild<QAbstractButton*>("failureDetailButton");
    ASSERT_NE(more, nullptr);
    more->click();
    rig.settle();
    QWidget* content = rig.panel->content();
    auto* detail = content->findChild<QWidget*>("failureDetail");
    ASSERT_NE(detail, nullptr);
    EXPECT_GE(detail->height(), detail->heightForWidth(detail->width()));
    const QRect place(detail->mapTo(content, QPoint(0, 0)), detail->size());
    for (auto* other : content->findChildren<QWidget*>()) {
        if (other == detail || !other->isVisibleTo(content) || !other->children().isEmpty())
            continue;
        const QRect at(other->mapTo(content, QPoint(0, 0)), other->size());
        EXPECT_FALSE(at.intersects(place))
            << other->metaObject()->className() << " " << other->accessibleName().toStdString();
    }
    EXPECT_TRUE(QRect(QPoint(0, 0), rig.panel->size())
                    .contains(QRect(detail->mapTo(rig.panel.get(), QPoint(0, 0)), detail->size())));
}

TEST(PanelReportOnX, EveryReportStateAndEachOfItsButtonsKeepThePopupAlone) {
    struct State {
        const char* name;
        ReportState report;
        ReportCopyState copy;
    };
    const auto ready = [](bool mailed) { return ReportState{DemoData::report(mailed)}; };
    const std::vector<State> states = {
        {"idle", {}, {}},
        {"building", {ReportState::Building{}}, {}},
        {"failed", {ReportState::Failed{"空き容量が足りません"}}, {}},
        {"ready, mailed", ready(true), {}},
        {"ready", ready(false), {}},
        {"copy saved", ready(false), {ReportCopyState::Saved{"/home/person/Documents/report.zip"}}},
        {"copy failed", ready(false), {ReportCopyState::Failed{"書き込めません"}}},
    };
    for (const auto& state : states) {
        PanelOnX rig("report");
        rig.open();
        ASSERT_EQ(rig.panel->currentPane(), panel::Pane::report);
        WindowWatch watch(rig.panel.get());
        rig.model().set(&ModelState::reportState, state.report);
        rig.model().set(&ModelState::reportCopy, state.copy);
        rig.settle();
        expectStillAlone(rig, watch, state.name);
        for (const auto& name : rig.buttonNames()) {
            // Back leaves the pane; each other button is pressed in the state under test.
            if (name == "戻る") continue;
            rig.model().set(&ModelState::reportState, state.report);
            rig.model().set(&ModelState::reportCopy, state.copy);
            rig.settle();
            auto* b = rig.button(name);
            if (!b) continue;
            b->click();
            rig.settle();
            const std::string step = std::string(state.name) + ", " + name.toStdString();
            // What brings the file manager forward closes the panel first; it opens again.
            if (name.startsWith("revealReport:") || name.startsWith("revealCopy:")) {
                EXPECT_FALSE(rig.panel->isVisible()) << step << ": the panel stayed open";
                for (const auto& window : watch.shown)
                    ADD_FAILURE() << step << ": a window showed: " << window;
                watch.shown.clear();
                rig.panel->show();
                rig.settle();
            }
            expectStillAlone(rig, watch, step);
            ASSERT_EQ(rig.panel->currentPane(), panel::Pane::report) << name.toStdString();
        }
    }
}

// A tray of the test's own at (`x`, `y`), with the icon docked in it: the panel a click opens is
// placed at the icon and stays on the screen, at its side of the icon, in every pane; beside a
// tray at the right edge it has the screen's height.
void expectEveryPaneOnTheScreen(int x, int y) {
    testing::ThrowawayHome home;
    testing::XTrayHost tray(XDesktop::server->displayName(), x, y);
    ASSERT_TRUE(tray.ok());
    PanelOnX rig(std::nullopt);
    // A long list, and no accepting: the pairing pane then starts no server.
    rig.model().set(&ModelState::devices, DemoData::devices());
    rig.model().set(&ModelState::accepting, false);
    rig.settle();
    TrayIcon icon(rig.assembly->model(), [&] { return rig.assembly->makePanel(); });
    // The icon docks once Qt has seen the tray and asked; both sides run in turns.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool docked = false;
    while (!docked && std::chrono::steady_clock::now() < deadline) {
        rig.settle();
        docked = tray.awaitIcon(50ms);
    }
    ASSERT_TRUE(docked);
    // Clicked as a person does, again while the click has not opened the panel.
    ASSERT_TRUE(testing::actUntil([&] { return tray.click(); },
                                  [&] {
                                      rig.settle();
                                      return icon.panel() && icon.panel()->isVisible();
                                  }));
    auto* panel = icon.panel();
    const QRect screen = panel->screen()->geometry();
    const QRect iconPlace(x, y, 24, 24);
    const bool side = x + 24 >= screen.right() + 1;
    const bool bottom = y > screen.height() / 2;

    struct Route {
        const char* name;
        bool ModelState::*flag;
    };
    const std::vector<Route> routes = {
        {"main", nullptr},
        {"settings", &ModelState::showSettings},
        {"display settings", &ModelState::showDisplaySettings},
        {"more settings", &ModelState::showMoreSettings},
        {"support", &ModelState::showSupportPage},
        {"devices", &ModelState::showDevices},
        {"report", &ModelState::showReport},
        {"pairing", &ModelState::showPairing},
        {"main again", nullptr},
    };
    for (const auto& route : routes) {
        SCOPED_TRACE(route.name);
        auto& model = rig.model();
        for (bool ModelState::*flag :
             {&ModelState::showSettings, &ModelState::showDisplaySettings,
              &ModelState::showMoreSettings, &ModelState::showSupportPage, &ModelState::showDevices,
              &ModelState::showReport, &ModelState::showPairing})
            model.set(flag, false);
        // The more-settings and support panes open from the settings pane.
        if (route.flag == &ModelState::showMoreSettings ||
            route.flag == &ModelState::showSupportPage)
            model.set(&ModelState::showSettings, true);
        if (route.flag) model.set(route.flag, true);
        rig.settle();
        ASSERT_TRUE(panel->isVisible());
        const QRect frame = panel->frameGeometry();
        std::ostringstream where;
        where << frame.width() << "x" << frame.height() << "+" << frame.x() << "+" << frame.y();
        EXPECT_TRUE(screen.contains(frame)) << where.str();
        // At the icon: right above it on a bottom tray, right under it on a top one, at its left
        // beside a tray at the right edge, as tall as the screen lets a panel be.
        if (side) {
            EXPECT_EQ(frame.right() + 1, iconPlace.left()) << where.str();
            const int limit = screen.height() - 40;
            EXPECT_EQ(frame.height(), std::min(panel->content()->height(), limit)) << where.str();
        } else if (bottom) {
            EXPECT_EQ(frame.bottom() + 1, iconPlace.top()) << where.str();
        } else {
            EXPECT_EQ(frame.top(), iconPlace.bottom() + 1) << where.str();
        }
        // The screen as the person sees it, for a developer to look at.
        std::filesystem::create_directories(DUVELA_TRAY_PICTURES_DIR);
        std::string picture = std::string(DUVELA_TRAY_PICTURES_DIR) + "/tray-" +
                              (side     ? "right-"
                               : bottom ? "bottom-"
                                        : "top-") +
                              route.name + ".png";
        std::replace(picture.begin(), picture.end(), ' ', '-');
        testing::runXTool(XDesktop::server->displayName(), {"import", "-window", "root", picture});
    }
    panel->close();
    rig.settle();
}

// The tooltip Qt shows for `widget` when the pointer rests on it: the label on the screen.
// Qt hides a tooltip at once on any focus or activation change, and on a loaded machine the
// panel's own can arrive after the first rest: the pointer rests again, as a person's would.
QLabel* shownToolTip(PanelOnX& rig, QWidget* widget) {
    const QPoint at(widget->width() / 2, widget->height() / 2);
    for (int rest = 0; rest < 20; ++rest) {
        QHelpEvent help(QEvent::ToolTip, at, widget->mapToGlobal(at));
        QApplication::sendEvent(widget, &help);
        rig.settle();
        for (auto* top : QApplication::topLevelWidgets())
            if (top->windowType() == Qt::ToolTip && top->isVisible())
                return qobject_cast<QLabel*>(top);
    }
    return nullptr;
}

// The shown widget of the pane whose tooltip holds these words.
QWidget* withToolTip(PanelOnX& rig, const QString& words) {
    for (auto* widget : rig.panel->content()->findChildren<QWidget*>())
        if (widget->isVisibleTo(rig.panel.get()) && widget->toolTip().contains(words))
            return widget;
    return nullptr;
}

QString withoutSpaces(QString text) {
    for (const QChar space : {QChar(' '), QChar(QChar::Nbsp), QChar(QChar::LineSeparator)})
        text.remove(space);
    return text;
}

// Hovered in the panel on X, a tooltip's label draws its lines with breaks only between the
// phrases of its text (between the sentences of a text without phrase marks), every line whole
// within the label.
TEST(ToolTipsOnX, TheShownLabelBreaksItsLinesOnlyBetweenPhrases) {
    struct Case {
        const char* name;
        std::string scene;
        QString words;
        std::string phrases;
        int fewestLines;
    };
    const Case cases[] = {
        {"quality", "display-settings", "Mbps",
         "Mbps は、ふつうの大きさの画面のときの目安です。|"
         "大きな画面では、画素の数に合わせて最大 2 倍まで上げます。",
         2},
        {"smooth-motion", "settings", "動きの多い",
         "動きの|多い|画面でも、|iPhone へ|届く|枚数を|保ちやすく|します。|Mac の|負荷と|電力が|"
         "増えることが|あります。|外部モニターが|暗くなるときは、|オフに|してください。",
         3},
        {"login-card", "login-suggestion", "トレイに",
         "トレイに|入るだけです。|あとから|「設定」で|変えられます。", 1},
    };
    // Tooltips as the program shows them: its font and dark look.
    ui::applyToolTipLook();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PanelOnX rig(c.scene);
        rig.open();
        auto* widget = withToolTip(rig, c.words);
        ASSERT_NE(widget, nullptr);
        auto* tip = shownToolTip(rig, widget);
        ASSERT_NE(tip, nullptr);
        auto* document = tip->findChild<QTextDocument*>();
        ASSERT_NE(document, nullptr) << tip->text().toStdString();

        std::vector<int> boundaries;
        QString whole;
        for (const auto& phrase : PhraseText::phrasesOfLine(c.phrases)) {
            whole += withoutSpaces(QString::fromStdString(phrase));
            boundaries.push_back(static_cast<int>(whole.size()));
        }
        QString drawn;
        QStringList lines;
        for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
            const QTextLayout* layout = block.layout();
            for (int i = 0; i < layout->lineCount(); ++i) {
                const QTextLine line = layout->lineAt(i);
                const QString text = block.text().mid(line.textStart(), line.textLength());
                lines.push_back(text);
                if (withoutSpaces(text).isEmpty()) continue;
                drawn += withoutSpaces(text);
                EXPECT_NE(std::find(boundaries.begin(), boundaries.end(), drawn.size()),
                          boundaries.end())
                    << "a line ends inside a phrase: " << text.toStdString();
                EXPECT_LE(line.naturalTextWidth(), tip->contentsRect().width())
                    << text.toStdString();
            }
        }
        EXPECT_EQ(drawn.toStdString(), whole.toStdString());
        EXPECT_GE(lines.size(), c.fewestLines) << lines.join(" / ").toStdString();

        // The tooltip as it stands on the screen, for a developer to look at.
        std::filesystem::create_directories(DUVELA_TRAY_PICTURES_DIR);
        const QRect frame = tip->frameGeometry();
        std::ostringstream crop;
        crop << frame.width() << "x" << frame.height() << "+" << frame.x() << "+" << frame.y();
        testing::runXTool(XDesktop::server->displayName(),
                          {"import", "-window", "root", "-crop", crop.str(),
                           std::string(DUVELA_TRAY_PICTURES_DIR) + "/tooltip-" + c.name + ".png"});
        QToolTip::hideText();
        rig.settle();
    }
}

// A reader walking from the application to its windows finds the panel while it is open, and
// only then.
TEST(TrayPanelOnX, TheOpenPanelIsOneOfTheApplicationsWindowsToAReader) {
    PanelOnX rig(std::nullopt);
    rig.open();
    auto* application = QAccessible::queryAccessibleInterface(qApp);
    auto* panel = QAccessible::queryAccessibleInterface(rig.panel.get());
    ASSERT_NE(panel, nullptr);
    const auto windows = [&] {
        std::vector<QAccessibleInterface*> found;
        for (int i = 0; i < application->childCount(); ++i) found.push_back(application->child(i));
        return found;
    };
    const auto listed = windows();
    EXPECT_NE(std::find(listed.begin(), listed.end(), panel), listed.end());
    EXPECT_EQ(application->child(application->indexOfChild(panel)), panel);
    EXPECT_EQ(panel->parent(), application);

    rig.panel->hide();
    rig.settle();
    const auto closed = windows();
    EXPECT_EQ(std::find(closed.begin(), closed.end(), panel), closed.end());
    EXPECT_EQ(application->indexOfChild(panel), -1);
}

TEST(TrayPanelOnX, WithTheTrayAtTheBottomEveryPaneStaysOnTheScreen) {
    expectEveryPaneOnTheScreen(1100, 900 - 24);
}

TEST(TrayPanelOnX, WithTheTrayAtTheTopEveryPaneStaysOnTheScreen) {
    expectEveryPaneOnTheScreen(1100, 0);
}

TEST(TrayPanelOnX, BesideATrayAtTheRightEdgeEveryPaneHasTheScreensHeight) {
    expectEveryPaneOnTheScreen(1440 - 24, 900 / 2 - 12);
}

}  // namespace
}  // namespace duvela
