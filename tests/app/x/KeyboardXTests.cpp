// The tray's panel from the keyboard alone, as the application puts it together, on Qt under the X
// server of the test program, with the keys sent through that server as a keyboard sends them:
// Tab stops at every part a person acts on in every pane and at nothing else; after Tab, Space,
// Return and Escape the focus is where a person expects it, also when the key changed the model
// and the pane was built anew; an Escape that closes a pop-up list closes only the list; each part
// shows its focus in the panel's accent for the keyboard and looks as before for the mouse; the
// share menu opens at its button. Every wait is bounded and waits for a state.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QEventLoop>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "Duvela/Model/DemoData.h"
#include "Duvela/Panes/Widgets/PaneWidgets.h"
#include "Duvela/Windows/QtShellWindows.h"
#include "DuvelaUI/Core/Theme.h"
#include "DuvelaUI/Widgets/Buttons.h"
#include "tests/app/x/PanelOnX.h"
#include "tests/support/XKeyboard.h"

namespace duvela {
namespace {

using testing::PanelOnX;

// The keyboard of the program's X server.
struct Keyboard : testing::XKeyboard {
    Keyboard() : XKeyboard(qgetenv("DISPLAY").toStdString()) {}
};

// A part as a test names it: its object name with its accessible name, else the accessible name.
QString nameOf(const QWidget* part) {
    if (!part) return QStringLiteral("(nothing)");
    const QString name = part->accessibleName().isEmpty() ? part->property("text").toString()
                                                          : part->accessibleName();
    return part->objectName().isEmpty() ? name : part->objectName() + ":" + name;
}

bool named(const QWidget* part, const QString& name) {
    return part &&
           (nameOf(part) == name || part->objectName() == name || part->accessibleName() == name);
}

// What a person acts on: a button, a pop-up menu, a text field, shown and enabled.
bool actsOn(const QWidget* part) {
    return (qobject_cast<const QAbstractButton*>(part) || qobject_cast<const QComboBox*>(part) ||
            qobject_cast<const QLineEdit*>(part)) &&
           part->focusPolicy() != Qt::NoFocus;
}

// Settles until `done` holds, within ten seconds: a key sent through the X server reaches the
// program in its own time.
bool settleUntil(PanelOnX& rig, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) rig.settle();
    rig.settle();
    return done();
}

std::vector<QWidget*> controls(const QWidget* content) {
    std::vector<QWidget*> parts;
    for (auto* part : content->findChildren<QWidget*>())
        if (actsOn(part) && part->isVisibleTo(content) && part->isEnabled()) parts.push_back(part);
    return parts;
}

struct Route {
    const char* name;
    std::vector<bool ModelState::*> flags;
    panel::Pane pane;
};

const std::vector<Route>& routes() {
    static const std::vector<Route> all = {
        {"main", {}, panel::Pane::main},
        {"settings", {&ModelState::showSettings}, panel::Pane::settings},
        {"display settings", {&ModelState::showDisplaySettings}, panel::Pane::displaySettings},
        {"more settings",
         {&ModelState::showSettings, &ModelState::showMoreSettings},
         panel::Pane::moreSettings},
        {"support",
         {&ModelState::showSettings, &ModelState::showSupportPage},
         panel::Pane::support},
        {"devices", {&ModelState::showDevices}, panel::Pane::devices},
        {"report", {&ModelState::showReport}, panel::Pane::report},
        {"pairing", {&ModelState::showPairing}, panel::Pane::pairing},
    };
    return all;
}

// The real panel, opened at the top right as the tray opens it, on the pane of `route`, with two
// phones registered and no accepting (the pairing pane then starts no server).
void openOn(PanelOnX& rig, const Route& route) {
    rig.model().set(&ModelState::devices, DemoData::devices());
    rig.model().set(&ModelState::accepting, false);
    rig.open();
    rig.panel->activateWindow();
    for (auto flag : route.flags) rig.model().set(flag, true);
    rig.settle();
    ASSERT_EQ(rig.panel->currentPane(), route.pane);
}

// Whether `b` comes after `a` as the pane reads: below it, or beside it to its right.
bool readsAfter(const QWidget* a, const QWidget* b) {
    const QRect ra(a->mapToGlobal(QPoint(0, 0)), a->size());
    const QRect rb(b->mapToGlobal(QPoint(0, 0)), b->size());
    if (rb.top() > ra.bottom()) return true;
    if (rb.bottom() < ra.top()) return false;
    return rb.left() > ra.left();
}

// Tab goes round the pane's parts in the order the pane reads, also once the model has changed
// under it (accepting turned on and off again): it stops at each part a person acts on, and at
// nothing else (no container, nothing hidden), before it comes round again.
TEST(PanelKeyboardOnX, TabStopsAtEveryControlOfEveryPaneInReadingOrderAndAtNothingElse) {
    Keyboard keys;
    ASSERT_TRUE(keys.ok());
    for (const auto& route : routes()) {
        SCOPED_TRACE(route.name);
        PanelOnX rig(std::nullopt);
        openOn(rig, route);
        for (const bool on : {true, false}) rig.model().set(&ModelState::accepting, on);
        rig.settle();
        QWidget* content = rig.panel->content();
        std::set<QWidget*> wanted;
        for (auto* part : controls(content)) wanted.insert(part);
        ASSERT_FALSE(wanted.empty());
        std::set<QWidget*> reached;
        std::vector<QWidget*> visits;
        for (std::size_t i = 0; i < 2 * wanted.size() + 1; ++i) {
            QWidget* before = QApplication::focusWidget();
            keys.press(XK_Tab);
            settleUntil(rig, [&] { return QApplication::focusWidget() != before; });
            QWidget* focused = QApplication::focusWidget();
            const bool inPane = focused && content->isAncestorOf(focused);
            EXPECT_TRUE(inPane && actsOn(focused) && focused->isVisible())
                << "Tab " << i + 1 << " stopped at "
                << (focused ? focused->metaObject()->className() : "") << " "
                << nameOf(focused).toStdString();
            if (inPane) reached.insert(focused);
            visits.push_back(focused);
        }
        for (auto* part : wanted)
            EXPECT_TRUE(reached.contains(part)) << "never reached: " << nameOf(part).toStdString();
        // One round, from the part that reads first.
        const auto top = std::find_if(visits.begin(), visits.end(), [&](QWidget* part) {
            return wanted.contains(part) &&
                   std::none_of(wanted.begin(), wanted.end(), [part](QWidget* other) {
                       return other != part && readsAfter(other, part);
                   });
        });
        ASSERT_NE(top, visits.end());
        EXPECT_EQ(top, visits.begin())
            << "the first Tab went to " << nameOf(visits.front()).toStdString();
        for (std::size_t i = 1; i < wanted.size(); ++i) {
            QWidget* a = *(top + static_cast<std::ptrdiff_t>(i - 1));
            QWidget* b = *(top + static_cast<std::ptrdiff_t>(i));
            EXPECT_TRUE(readsAfter(a, b))
                << nameOf(b).toStdString() << " came after " << nameOf(a).toStdString();
        }
    }
}

// A pop-up list is open: the focus is in its list.
const QString listOpen = QStringLiteral("(the list)");

// The key, then the part with the focus (none given: the part the case starts on) and the pane.
struct Step {
    KeySym key;
    QString focus;
    panel::Pane pane;
};

struct KeyCase {
    const char* name;
    Route route;
    // The part the focus starts on.
    std::function<QWidget*(QWidget* content)> start;
    std::vector<Step> steps;
};

std::function<QWidget*(QWidget*)> part(const QString& name) {
    return [name](QWidget* content) -> QWidget* {
        for (auto* part : controls(content))
            if (named(part, name)) return part;
        return nullptr;
    };
}

std::function<QWidget*(QWidget*)> tile(std::size_t index) {
    return [index](QWidget* content) -> QWidget* {
        const auto tiles = content->findChildren<QAbstractButton*>("optionTile");
        return index < static_cast<std::size_t>(tiles.size()) ? tiles[static_cast<int>(index)]
                                                              : nullptr;
    };
}

// Where the focus is after each key, in every pane, through the changes of the model those keys
// make: the pane built anew gives the focus back to the same part, a part that is gone leaves it
// on the part a person expects, a pane left and come back to gives it to the part that led on.
TEST(PanelKeyboardOnX, TheFocusIsWhereAPersonExpectsItAfterEachKey) {
    Keyboard keys;
    ASSERT_TRUE(keys.ok());
    const auto& r = routes();
    const auto main = r[0], settings = r[1], display = r[2], more = r[3], devices = r[5],
               report = r[6];
    using P = panel::Pane;
    const std::vector<KeyCase> cases = {
        {"a switch flipped twice",
         settings,
         part("なめらかさを優先"),
         {{XK_space, "なめらかさを優先", P::settings},
          {XK_Return, "なめらかさを優先", P::settings}}},
        {"on to a pane and back",
         settings,
         part("詳しい設定"),
         {{XK_Return, "戻る", P::moreSettings},
          {XK_Tab, "「Mac の画面を消さない」の詳しい説明", P::moreSettings},
          {XK_Escape, "詳しい設定", P::settings}}},
        {"the main pane's settings and back",
         main,
         part("設定"),
         {{XK_Return, "戻る", P::settings}, {XK_Escape, "設定", P::main}}},
        {"Escape with the list open closes the list",
         more,
         part("画面を残す時間"),
         {{XK_space, listOpen, P::moreSettings},
          {XK_Escape, "画面を残す時間", P::moreSettings},
          {XK_Escape, "詳しい設定", P::settings}}},
        {"Return picks from the list and leaves it closed",
         more,
         part("画面を残す時間"),
         {{XK_Return, listOpen, P::moreSettings},
          {XK_Down, listOpen, P::moreSettings},
          {XK_Return, "画面を残す時間", P::moreSettings}}},
        {"a tile chosen", display, tile(0), {{XK_space, {}, P::displaySettings}}},
        {"the contents unfolded and folded",
         report,
         part("ファイルに入るもの"),
         {{XK_space, "ファイルに入るもの", P::report},
          {XK_Return, "ファイルに入るもの", P::report}}},
        {"the erase-all question asked and withdrawn",
         devices,
         part("すべての登録を消す"),
         {{XK_space, "eraseQuestion", P::devices},
          {XK_Tab, "eraseConfirm", P::devices},
          {XK_Tab, "eraseCancel", P::devices},
          {XK_space, "eraseAll", P::devices}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PanelOnX rig(std::nullopt);
        // A row of the settings pane comes back on going back only when that pane was shown.
        if (c.route.pane == P::moreSettings) {
            openOn(rig, settings);
            auto* row = part("詳しい設定")(rig.panel->content());
            ASSERT_NE(row, nullptr);
            row->setFocus(Qt::TabFocusReason);
            keys.press(XK_space);
            ASSERT_TRUE(
                settleUntil(rig, [&] { return rig.panel->currentPane() == P::moreSettings; }));
        } else {
            openOn(rig, c.route);
        }
        QWidget* first = c.start(rig.panel->content());
        ASSERT_NE(first, nullptr);
        const QString firstName = nameOf(first);
        first->setFocus(Qt::TabFocusReason);
        rig.settle();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            const QString wanted = step.focus.isEmpty() ? firstName : step.focus;
            keys.press(step.key);
            settleUntil(rig, [&] {
                if (rig.panel->currentPane() != step.pane) return false;
                if (step.focus == listOpen)
                    return QApplication::activePopupWidget() != rig.panel.get();
                return QApplication::activePopupWidget() == rig.panel.get() &&
                       named(QApplication::focusWidget(), wanted);
            });
            SCOPED_TRACE("key " + std::to_string(i + 1));
            ASSERT_TRUE(rig.panel->isVisible());
            EXPECT_EQ(rig.panel->currentPane(), step.pane);
            QWidget* focused = QApplication::focusWidget();
            if (step.focus == listOpen) {
                auto* popup = QApplication::activePopupWidget();
                EXPECT_TRUE(popup && popup != rig.panel.get() &&
                            popup->findChild<QAbstractItemView*>())
                    << "no list open";
                continue;
            }
            EXPECT_EQ(QApplication::activePopupWidget(), rig.panel.get()) << "a pop-up is open";
            EXPECT_TRUE(named(focused, wanted))
                << "wanted " << wanted.toStdString() << ", the focus is on "
                << nameOf(focused).toStdString();
        }
    }
}

// An Escape that a window's shortcut took (the Add-iPhone window's "閉じる", the window closing
// with it) is done with: the next Escape, with the pop-up list open, still closes only the list.
TEST(PanelKeyboardOnX, AfterAnEscapeAWindowTookTheNextStillClosesOnlyTheList) {
    Keyboard keys;
    ASSERT_TRUE(keys.ok());
    PanelOnX rig(std::nullopt);
    auto& windows = dynamic_cast<windows::QtShellWindows&>(*rig.assembly->windows());
    const QPointer<QWidget> window = windows.openPairingWindow(nullptr, false);
    ASSERT_TRUE(settleUntil(rig, [&] { return window && window->isActiveWindow(); }));
    // The key comes up once the window has gone: its release reaches no window of the program.
    keys.down(XK_Escape);
    ASSERT_TRUE(settleUntil(rig, [&] { return !window || !window->isVisible(); }));
    keys.up(XK_Escape);

    openOn(rig, routes()[3]);
    auto* menu = part("画面を残す時間")(rig.panel->content());
    ASSERT_NE(menu, nullptr);
    menu->setFocus(Qt::TabFocusReason);
    keys.press(XK_space);
    ASSERT_TRUE(
        settleUntil(rig, [&] { return QApplication::activePopupWidget() != rig.panel.get(); }));
    keys.press(XK_Escape);
    ASSERT_TRUE(
        settleUntil(rig, [&] { return QApplication::activePopupWidget() == rig.panel.get(); }));
    EXPECT_EQ(rig.panel->currentPane(), panel::Pane::moreSettings);
    EXPECT_TRUE(menu->hasFocus());
}

// The focus ring of each kind of part, on the panel's black: none while nothing has the focus or
// the mouse put it there, the accent around the part once the keyboard did. Pictures of the
// panes with the ring go to the build folder, for a developer to look at.
TEST(PanelKeyboardOnX, EachPartShowsItsFocusForTheKeyboardOnly) {
    Keyboard keys;
    ASSERT_TRUE(keys.ok());
    const auto& r = routes();
    struct Ring {
        const char* picture;
        Route route;
        std::function<QWidget*(QWidget* content)> part;
    };
    const auto first = [](auto* kind) {
        return [](QWidget* content) -> QWidget* {
            return content->findChild<std::remove_pointer_t<decltype(kind)>*>();
        };
    };
    const std::vector<Ring> rings = {
        {"switch", r[1], part("なめらかさを優先")},
        {"link-row", r[1], part("詳しい設定")},
        {"info-button", r[1], part("「なめらかさを優先」の詳しい説明")},
        {"back-button", r[1], part("戻る")},
        {"tile", r[2], tile(2)},
        {"pop-up-menu", r[3], part("画面を残す時間")},
        {"text-button", r[6], part("ファイルに入るもの")},
        {"primary-button", r[6], first(static_cast<ui::MacPrimaryButton*>(nullptr))},
        {"glass-button", r[6], first(static_cast<ui::MacGlassButton*>(nullptr))},
        {"footer-button", r[0], part("設定")},
        {"devices-pencil", r[5], part("renameButton")},
        {"copy-button", r[6], part("copyAddress")},
        {"version-link", r[4],
         [](QWidget* content) -> QWidget* {
             for (auto* b : content->findChildren<QAbstractButton*>())
                 if (b->text().startsWith(QStringLiteral("バージョン"))) return b;
             return nullptr;
         }},
    };
    const QColor accent = ui::toQColor(Duvela::glow);
    const auto isAccent = [&](const QColor& c) {
        return std::abs(c.red() - accent.red()) < 24 && std::abs(c.green() - accent.green()) < 24 &&
               std::abs(c.blue() - accent.blue()) < 24;
    };
    // The part with 6 pixels around it, as its window shows it: a ring may lie just outside.
    constexpr int around = 6;
    const auto shot = [](QWidget* part) {
        QWidget* window = part->window();
        return window
            ->grab(QRect(part->mapTo(window, QPoint(0, 0)), part->size())
                       .adjusted(-around, -around, around, around))
            .toImage();
    };
    // A ring round a part without a face keeps off its words, which run to its edges: the part
    // and 2 pixels beside each of its sides look as they did (its corners aside, where the ring
    // rounds off).
    const auto clearOfWords = [](QWidget* part, const QImage& focused, const QImage& plain) {
        if (!part->property("duvelaOutsideRing").isValid()) return true;
        const QRect at(QPoint(around, around), part->size());
        const int corner = std::min(6, std::min(at.width(), at.height()) / 2 - 1);
        for (const QRect band :
             {at.adjusted(-2, corner, 2, -corner), at.adjusted(corner, -2, -corner, 2)})
            if (focused.copy(band) != plain.copy(band)) return false;
        return true;
    };
    // The accent near the left edge half-way down, and near the top edge half-way along.
    const auto ringed = [&](const QImage& image) {
        bool left = false, top = false;
        for (int x = 0; x < 10 && x < image.width(); ++x)
            left = left || isAccent(image.pixelColor(x, image.height() / 2));
        for (int y = 0; y < 10 && y < image.height(); ++y)
            top = top || isAccent(image.pixelColor(image.width() / 2, y));
        return left && top;
    };
    for (const auto& ring : rings) {
        SCOPED_TRACE(ring.picture);
        PanelOnX rig(std::nullopt);
        openOn(rig, ring.route);
        QWidget* content = rig.panel->content();
        QWidget* target = ring.part(content);
        ASSERT_NE(target, nullptr);
        const QImage plain = shot(target);

        // The mouse: a click on the pane's background, then the focus given as a click gives it.
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(1, 1),
                          content->mapToGlobal(QPointF(1, 1)), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(content, &press);
        target->setFocus(Qt::MouseFocusReason);
        rig.settle();
        ASSERT_TRUE(target->hasFocus());
        EXPECT_EQ(shot(target), plain) << "the mouse's focus changed the look";

        // The keyboard: Tab onto the part from the one before it.
        QWidget* before = target->previousInFocusChain();
        while (before != target && !(actsOn(before) && before->isVisible() && before->isEnabled()))
            before = before->previousInFocusChain();
        before->setFocus(Qt::OtherFocusReason);
        keys.press(XK_Tab);
        settleUntil(rig, [&] { return target->hasFocus(); });
        ASSERT_TRUE(target->hasFocus()) << nameOf(QApplication::focusWidget()).toStdString();
        const QImage focused = shot(target);
        EXPECT_NE(focused, plain);
        EXPECT_TRUE(ringed(focused)) << "no ring in the accent";
        EXPECT_TRUE(clearOfWords(target, focused, plain)) << "the ring touches the words";

        std::filesystem::create_directories(DUVELA_TRAY_PICTURES_DIR);
        rig.panel->grab().save(QString::fromStdString(std::string(DUVELA_TRAY_PICTURES_DIR) +
                                                      "/focus-" + ring.picture + ".png"));
    }
}

// "ほかの方法で送る" in the support pane's share popover, pressed from the keyboard while the
// pointer rests far away: the menu of ways opens at the button.
TEST(PanelKeyboardOnX, TheShareMenuOpensAtItsButton) {
    Keyboard keys;
    ASSERT_TRUE(keys.ok());
    PanelOnX rig(std::nullopt);
    openOn(rig, routes()[4]);
    auto* pane = qobject_cast<panes::SupportPaneWidget*>(rig.panel->content());
    ASSERT_NE(pane, nullptr);
    pane->setShowsShareQR(true);
    rig.settle();
    ASSERT_NE(pane->shareQRPopover(), nullptr);
    auto* link = pane->shareQRPopover()->findChild<QAbstractButton*>("shareLink");
    ASSERT_NE(link, nullptr);
    QCursor::setPos(2, 2);
    link->setFocus(Qt::TabFocusReason);
    rig.settle();
    std::optional<QRect> menu;
    // The menu runs a loop of its own: it is looked at and closed from inside that loop, by a
    // timer that ends with the test.
    QObject lookOut;
    QTimer look;
    look.setInterval(10);
    int looks = 0;
    QObject::connect(&look, &QTimer::timeout, &lookOut, [&] {
        auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (popup && popup->objectName() == QStringLiteral("shareMenu")) {
            menu = popup->geometry();
            popup->close();
        }
        if (menu || ++looks > 3000) look.stop();
    });
    look.start();
    keys.press(XK_space);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (look.isActive() && std::chrono::steady_clock::now() < deadline)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    rig.settle();
    ASSERT_TRUE(menu.has_value());
    const QRect button(link->mapToGlobal(QPoint(0, 0)), link->size());
    EXPECT_EQ(menu->left(), button.left());
    EXPECT_TRUE(menu->top() == button.bottom() + 1 || menu->bottom() + 1 == button.top())
        << menu->top() << " for a button at " << button.top() << "-" << button.bottom();
}

}  // namespace
}  // namespace duvela
