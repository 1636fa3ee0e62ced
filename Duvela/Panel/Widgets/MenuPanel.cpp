/*
 * Shows one pane at a time inside a height-limited scroll area, and builds the main pane itself. A
 * model change or a button that flips a local flag ends in rebuild(), which asks the router for
 * the pane. On the same route it only updates the main pane's keyed sections, and on a new route
 * it replaces the whole content and moves the focus. Content must carry its pane's name as its
 * object name, because that is how rebuild() recognises it. Size follows a separate path:
 * heightLimit() caps the scroll area, the layout fixes the panel to the result, and resizeEvent()
 * places it again at the tray icon. Showing and hiding the panel start and stop the countdown
 * timer and record the hosting window.
 */
#include "Duvela/Panel/Widgets/MenuPanel.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "Duvela/Model/Policies/HeightPolicies.h"
#include "Duvela/Panel/Core/MainPaneModel.h"
#include "Duvela/Panel/Widgets/DeviceCardWidget.h"
#include "Duvela/Panel/Widgets/PanelPieces.h"
#include "Duvela/Panel/Widgets/ScreenFittingScroll.h"
#include "DuvelaUI/Core/PhraseText.h"
#include "DuvelaUI/Widgets/Accessibility.h"
#include "DuvelaUI/Widgets/IllustrationWidgets.h"
#include "DuvelaUI/Widgets/LiveSections.h"
#include "DuvelaUI/Widgets/Motion.h"
#include "DuvelaUI/Widgets/PairHeroWidget.h"
#include "DuvelaUI/Widgets/PartShown.h"

namespace duvela::panel {

using ui::FontWeight;
using K = PanelAction::Kind;

namespace {

// One slot is shared by the whole process: showEvent() fills it, and hideEvent() and the
// destructor empty it. The QPointer turns null by itself if the window is destroyed first, so
// menuPanelWindow() cannot return a dangling pointer.
QPointer<QWidget>& panelWindowSlot() {
    static QPointer<QWidget> slot;
    return slot;
}

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

constexpr double paneInset = 18;
// The width left for cards between the two side insets: 340 - 2 * 18 = 304.
constexpr double innerWidth = MenuPanel::panelWidth - 2 * paneInset;

}  // namespace

QWidget* menuPanelWindow() {
    return panelWindowSlot().data();
}

// The model pointer is copied, not moved, into both the member and the dispatcher, because the
// body still subscribes through the parameter. The members that rebuild() needs, scroll_ above
// all, must exist before the last line calls it.
MenuPanel::MenuPanel(std::shared_ptr<MacAppModel> model, PanelEffects effects, QWidget* parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint),
      model_(model),
      dispatcher_(model, std::move(effects)) {
    ui::watchKeyboard();
    setFixedWidth(panelWidth);
    // A reader walking the application's windows finds the open panel among them.
    ui::keepInApplicationTree(this);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::black);
    palette.setColor(QPalette::WindowText, ui::toQColor(Duvela::text));
    setPalette(palette);
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    // The layout holds the panel at its size hint, so the panel grows and shrinks with the scroll
    // area instead of keeping a size of its own. Each change arrives in resizeEvent(), which keeps
    // an anchored panel at its icon.
    layout_->setSizeConstraint(QLayout::SetFixedSize);
    scroll_ = new ScreenFittingScroll(this);
    layout_->addWidget(scroll_);
    // The callback holds a bare `this`, so the subscription must not outlive the panel; the
    // destructor ends it.
    subscription_ = model->subscribe([this] {
        // In a minimised window (the reopen window) the panel catches up when it is restored:
        // the new size of a rebuild would map the window again on X.
        if (window()->isMinimized()) {
            // showEvent() uses this mark up with one rebuild, however many changes came in the
            // meantime.
            stale_ = true;
            return;
        }
        rebuild();
    });
    // With no content yet, the same-route test fails, so this first call builds a pane even when
    // the route is the default main pane.
    rebuild();
}

MenuPanel::~MenuPanel() {
    countdownTimer_.cancel();
    if (subscription_) model_->unsubscribe(*subscription_);
    if (panelWindowSlot() == this) panelWindowSlot() = nullptr;
}

// Emptying the object name of the shown content makes the same-route test in rebuild() fail, which
// forces the factory to run. For a pane that is not shown, the factory is only stored until the
// route reaches it.
void MenuPanel::registerPane(Pane pane, Factory factory) {
    panes_[pane] = std::move(factory);
    // A pane shown now is made again by its new factory.
    if (pane == pane_ && content_) content_->setObjectName(QString());
    rebuild();
}

// Parts are sections with a constant value, so an update would keep the old part's widget.
// Replacing the whole content is what brings the new factory into use.
void MenuPanel::registerMainPart(MainPart part, Factory factory) {
    parts_[part] = std::move(factory);
    // The main pane is made again with the new part.
    if (pane_ == Pane::main && content_) content_->setObjectName(QString());
    rebuild();
}

// The height counts only while the model runs a demo; heightLimit() ignores it otherwise. Passing
// nullopt hands the choice back to the window room, the anchor or the screen.
void MenuPanel::setDemoScreenHeight(std::optional<double> height) {
    demoScreenHeight_ = height;
    scroll_->setLimit(heightLimit());
}

void MenuPanel::setWindowRoom(std::optional<double> height) {
    windowRoom_ = height;
    scroll_->setLimit(heightLimit());
}

void MenuPanel::placeAt(const QRect& icon, const QRect& area) {
    // The anchor must be set before the limit is computed, because heightLimit() reads it. The
    // move at the end is needed even though resizeEvent() moves the panel too: if the size stays
    // the same, no resize event comes.
    anchor_ = std::pair(icon, area);
    scroll_->setLimit(heightLimit());
    adjustSize();
    move(place(icon, area, size()));
}

namespace {

// The room between the icon and the area's bottom edge, and between the area's top edge and the
// icon; an icon in a bar outside the area counts from the area's edge.
std::pair<int, int> roomBelowAndAbove(const QRect& icon, const QRect& area) {
    // QRect::bottom() is the last row inside, hence the + 1. For an area from 0 to 1040 and an
    // icon 24 high at y = 1040, in a bar under the area, below is 1040 - 1064 = -24 and above is
    // 1040 - 0 = 1040. A negative room is harmless because callers take the larger of the two.
    return {area.bottom() + 1 - std::max(icon.bottom() + 1, area.top()),
            std::min(icon.top(), area.bottom() + 1) - area.top()};
}

enum class SideTray { none, left, right };

// A tray that stands along the left or right edge (an icon within one icon of that edge, away
// from the top and bottom ones, where the usual bars lie): the panel opens beside it with the
// screen's whole height, not in the strip above or below the icon.
SideTray sideTray(const QRect& icon, const QRect& area) {
    // With an area of 1920 x 1040 at the origin and a 24 x 24 icon at (1890, 500), neither the top
    // nor the bottom test holds, and the icon's right edge 1913 is at least 1919 - 24 = 1895, so
    // the tray is on the right. The vertical tests come first, so an icon in a corner counts as
    // lying in a top or bottom bar.
    const bool nearTop = icon.top() <= area.top() + icon.height();
    const bool nearBottom = icon.bottom() >= area.bottom() - icon.height();
    if (nearTop || nearBottom) return SideTray::none;
    if (icon.right() >= area.right() - icon.width()) return SideTray::right;
    if (icon.left() <= area.left() + icon.width()) return SideTray::left;
    return SideTray::none;
}

}  // namespace

// Picks a wished position first and then clamps it into the area. The choice of side must stay the
// same as in room(), or the height limit would be worked out for one side and the panel put on the
// other.
QPoint MenuPanel::place(const QRect& icon, const QRect& area, const QSize& size) {
    // The start values are the area's top right corner, and they stand when the icon's place is
    // unknown.
    int y = area.top();
    int x = area.right() + 1 - size.width();
    if (const SideTray side = icon.isEmpty() ? SideTray::none : sideTray(icon, area);
        side != SideTray::none) {
        // Centres the panel on the icon's middle: an icon at y = 500 that is 24 high and a panel
        // 400 high give 500 + 12 - 200 = 312.
        y = icon.top() + icon.height() / 2 - size.height() / 2;
        x = side == SideTray::right ? icon.left() - size.width() : icon.right() + 1;
    } else if (!icon.isEmpty()) {
        const auto [below, above] = roomBelowAndAbove(icon, area);
        // Equal room on both sides goes to below.
        y = below >= above ? icon.bottom() + 1 : icon.top() - size.height();
        x = icon.left();
    }
    // The bottom edge first: a panel taller than the area keeps its top, the pane's header, on
    // the screen.
    y = std::min(y, area.bottom() + 1 - size.height());
    y = std::max(y, area.top());
    // The left edge is applied last, so a panel wider than the area keeps its left side in view.
    x = std::min(x, area.right() + 1 - size.width());
    x = std::max(x, area.left());
    return {x, y};
}

// The larger room belongs to the side that place() picks, so a panel limited to it fits there
// without being pushed over the icon.
int MenuPanel::room(const QRect& icon, const QRect& area) {
    if (icon.isEmpty() || sideTray(icon, area) != SideTray::none) return area.height();
    const auto [below, above] = roomBelowAndAbove(icon, area);
    return std::max(below, above);
}

void MenuPanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (anchor_) move(place(anchor_->first, anchor_->second, size()));
}

// The first source that has a value wins: the demo height, the window room, the room at the tray
// icon, then the available height of the hosting window's screen or the primary one. If there is
// no screen either, the policy gets an empty height.
double MenuPanel::heightLimit() const {
    const auto& demo = model_->demo();
    // Demo runs are unbounded except those whose name starts with "settings-fit", which go through
    // the height limit as a real run does.
    const bool unbounded = demo && !demo->starts_with("settings-fit");
    std::optional<double> screenHeight = demo ? demoScreenHeight_ : std::nullopt;
    if (!screenHeight) screenHeight = windowRoom_;
    // At the tray's icon the panel has the room on the icon's side, not the whole screen.
    if (!screenHeight && anchor_) screenHeight = room(anchor_->first, anchor_->second);
    if (!screenHeight) {
        QScreen* screen = nullptr;
        // Before the first show no window is recorded, so the limit comes from the primary screen
        // until then.
        if (QWidget* window = menuPanelWindow()) screen = window->screen();
        if (!screen) screen = QGuiApplication::primaryScreen();
        if (screen) screenHeight = screen->availableGeometry().height();
    }
    return MenuHeightPolicy::maxHeight(unbounded, screenHeight);
}

// The flag is part of the picture's section value, and a picture made under the other setting
// refuses to be updated in place, so the rebuild makes a new one when the main pane shows.
void MenuPanel::setReduceMotion(bool reduce) {
    reduceMotion_ = reduce;
    // The panes and parts below read it from here as they animate.
    ui::setReducesMotion(*this, reduce);
    rebuild();
}

// The `performs` callback points back at this panel, so the returned input must not be kept longer
// than the panel lives.
PanelInput MenuPanel::input() const {
    auto in = PanelInput::of(*model_, model_->now());
    in.preferredLanguages = dispatcher_.effects().preferredLanguages;
    in.performs = [this](const PanelAction& action) { return dispatcher_.performs(action); };
    return in;
}

// Safe to call as often as the model changes: on an unchanged route the content widget stays, and
// a routed pane is left to follow the model by itself. The flags are settled before any section is
// built, since the sections read them.
void MenuPanel::rebuild() {
    const Pane pane = route(PaneFlags::of(model_->state()));
    const Pane previous = pane_;
    if (pane != pane_) {
        // The main pane's own states start afresh each time it is shown again.
        if (pane_ == Pane::main)
            noticesExpanded_ = noticesShown_ = checksShowAll_ = failureDetailShown_ = false;
        pane_ = pane;
    }
    // These two flags also end with the state they belong to, without a change of pane. Otherwise
    // the next opening of the checks, or the next failure, would start unfolded.
    if (!model_->state().showConnectionChecks) checksShowAll_ = false;
    if (!model_->state().phase.is(PhaseKind::failed)) failureDetailShown_ = false;
    scroll_->setLimit(heightLimit());

    // The route decides the content; within it, each view follows the model by itself.
    const bool sameRoute = content_ && content_->objectName() == qs(std::string(paneName(pane_)));
    if (sameRoute) {
        if (pane_ == Pane::main) updateMainPane();
        foldNotices();
        return;
    }

    // Recorded before the old content is replaced, while the focused widget is still there to be
    // found.
    const ui::KeptFocus leaving(content_);
    // The column works on the layout of the old content, so it goes before that content does. For
    // a routed pane it stays null, which is what the later `if (sections_)` tests.
    sections_.reset();
    countdown_ = nullptr;
    QWidget* next = nullptr;
    if (pane_ == Pane::main) {
        next = new QWidget;
        auto* layout = new QVBoxLayout(next);
        layout->setContentsMargins(paneInset, paneInset, paneInset, paneInset);
        layout->setSpacing(0);
        sections_ = std::make_unique<ui::SectionColumn>(layout);
    } else if (const auto found = panes_.find(pane_); found != panes_.end()) {
        next = found->second(*this);
    }
    // A route without a factory, or a factory that returned null, still gets a widget one pixel
    // high, so content_ is set and carries the route's name. Registering the pane later replaces
    // it.
    if (!next) {
        next = new QWidget;
        next->setFixedSize(panelWidth, 1);
    }
    // This is the mark the same-route test compares, and it overwrites a name the factory may have
    // set.
    next->setObjectName(qs(std::string(paneName(pane_))));
    next->setFixedWidth(panelWidth);
    // Black under every edge, whichever pane shows.
    next->setAutoFillBackground(true);
    QPalette palette = next->palette();
    palette.setColor(QPalette::Window, Qt::black);
    next->setPalette(palette);
    content_ = next;
    // The sections are filled before the scroll area takes the content, so its first layout
    // already sees the full pane.
    if (sections_) updateMainPane();
    const auto& demo = model_->demo();
    scroll_->setContent(next,
                        demo && demo->starts_with("settings-fit") && demo->ends_with("-bottom"));
    // The focus can only be given once the new content is in the scroll area, and only if it was
    // inside the old pane; focus elsewhere is left alone.
    if (leaving.kept()) followFocus(previous, leaving);
    adjustSize();
    foldNotices();
}

// The focus was in the pane the person left: back in a pane they went on from, it goes to the
// part that led on; in a new pane, to its first part (its back button), where Tab goes on.
void MenuPanel::followFocus(Pane left, const ui::KeptFocus& focus) {
    // Going from main to pane A and on to B leaves the trail [main, A]. Returning to main finds
    // its step at the front and drops both entries, so the trail holds just the panes that lead to
    // the current one.
    const auto back = std::find_if(focusTrail_.begin(), focusTrail_.end(),
                                   [this](const auto& step) { return step.first == pane_; });
    if (back != focusTrail_.end()) {
        // Copied before the erase, which destroys the entry that `back` points at.
        const ui::KeptFocus there = back->second;
        focusTrail_.erase(back, focusTrail_.end());
        if (there.giveTo(content_)) return;
    } else {
        focusTrail_.emplace_back(left, focus);
    }
    // Reached in a newly entered pane, and also when the remembered part cannot take the focus any
    // more.
    const auto stops = ui::tabStops(content_);
    if (!stops.empty()) stops.front()->setFocus(Qt::OtherFocusReason);
}

// The notices after the first open or shut from the state shown last (a notice area built anew
// for the toggle starts in that state).
void MenuPanel::foldNotices() {
    // noticeArea() sets the pointer only when the fold has to change, and it is cleared here so
    // that one toggle moves the fold once.
    if (noticesFold_) ui::disclose(noticesFold_, noticesExpanded_);
    noticesFold_ = nullptr;
}

int MenuPanel::mainPaneBuilds() const {
    return sections_ ? sections_->builds() : 0;
}

// Needs sections_, so it runs only for the main pane. Sections are given in screen order between
// begin() and end(), and their keys must stay the same from one update to the next for their
// widgets to be kept.
void MenuPanel::updateMainPane() {
    const PanelInput in = input();
    const MainPaneModel m = mainPane(in);
    const Dispatch dispatch = [this](const PanelAction& a) { dispatcher_.dispatch(a); };
    auto& column = *sections_;
    const int buildsBefore = column.builds();
    int space = 0;
    // Each section lies `space` below the one before.
    const auto add =
        [&](const std::string& key, ui::ViewValue value, const ui::SectionColumn::Build& build,
            const ui::SectionColumn::Take& take = {}, Qt::Alignment alignment = Qt::Alignment()) {
            column.section(key, std::move(value), build, take, space, alignment);
            // Gaps add up until a section uses them, so a skipped section does not lose the gap
            // before it. For example, failure actions leave 10, and a pairing card in the lower
            // block adds 10, so it lies 20 below them when nothing comes between.
            space = 0;
        };
    const auto addPart = [&](MainPart part, int spaceAbove) {
        const auto found = parts_.find(part);
        // Returning before the gap is added keeps an unregistered part from leaving an empty
        // strip.
        if (found == parts_.end()) return;
        space += spaceAbove;
        // A part follows the model by itself: it is made once and kept.
        add("part-" + std::to_string(static_cast<int>(part)), ui::ViewValue(0),
            [this, factory = found->second] { return factory(*this); });
    };

    column.begin();
    add("header", ui::ViewValue(std::pair(m.showsPill, m.pill)), [m] {
        auto* holder = new QWidget;
        auto* header = new QHBoxLayout(holder);
        header->setContentsMargins(0, 0, 0, 0);
        auto* wordmark = ui::makeWordmark(17);
        header->addWidget(wordmark, 0, Qt::AlignVCenter);
        header->addStretch(1);
        if (m.showsPill) header->addWidget(new StatusPillWidget(m.pill), 0, Qt::AlignVCenter);
        holder->setMinimumHeight(22);
        return holder;
    });
    space += 16;
    // The picture keeps its identity while only its sizes change: it grows or shrinks from the
    // sizes it shows to the new ones.
    add(
        "hero",
        ui::ViewValue(std::tuple(m.glow, m.macWidth, m.phoneWidth, m.phoneOnLeft, reduceMotion_)),
        [this, m] {
            auto* hero = new ui::PairHeroWidget(m.glow, m.macWidth, m.phoneWidth, m.phoneOnLeft);
            hero->setObjectName("hero");
            hero->setReduceMotion(reduceMotion_);
            // Remembers what this widget was made with, since the side and the motion setting are
            // not changed on a living picture. The update function below compares against it and
            // returns false on a difference.
            heroShape_ = std::pair(m.phoneOnLeft, reduceMotion_);
            return hero;
        },
        [this, m](QWidget* shown) {
            if (heroShape_ != std::pair(m.phoneOnLeft, reduceMotion_)) return false;
            auto* hero = static_cast<ui::PairHeroWidget*>(shown);
            hero->setGlow(m.glow);
            hero->setSizes(m.macWidth, m.phoneWidth);
            return true;
        },
        Qt::AlignHCenter);
    space += static_cast<int>(m.heroSpaceBelow);

    if (m.statusForm == MainPaneModel::StatusForm::device) {
        // The device form may be chosen only in a phase that has a peer, because the pointer is
        // dereferenced directly. The two closures below borrow `card`, `in` and `peer`, so they
        // are valid only while this update runs.
        const ReceiverPeer& peer = *in.state.phase.peer();
        const DeviceCardModel card = deviceCard(in, peer);
        add(
            "device", ui::ViewValue(std::pair(card, DeviceCardWidget::chipModels(in, peer))),
            [&] { return new DeviceCardWidget(card, in, peer, innerWidth, dispatch); },
            [&](QWidget* shown) {
                return static_cast<DeviceCardWidget*>(shown)->take(card, in, peer);
            });
    } else {
        addStatusSection(in);
        space += 16;
        if (m.statusForm == MainPaneModel::StatusForm::permission) {
            const auto card = permissionCard(in.state);
            add("permission", ui::ViewValue(card),
                [card, dispatch] { return permissionCardWidget(card, dispatch); });
        } else {
            if (m.showsEndLinger) {
                add(
                    "endLinger", ui::ViewValue(0),
                    [dispatch] {
                        return panelButton(
                            {"今すぐ片付ける", "xmark", PanelAction::of(K::endLinger)},
                            ui::MacSymbolButton::Style::glass, dispatch);
                    },
                    {}, Qt::AlignLeft);
                space += 10;
            }
            if (m.showsFailureActions) {
                const auto actions =
                    failureActions(in.state, in.state.phase.failure()->kind, in.performs);
                add("failureActions", ui::ViewValue(actions), [actions, dispatch] {
                    return failureActionsWidget(actions, innerWidth, dispatch);
                });
                space += 10;
            }
            // The pairing card's place is a single value compared here and again in the lower
            // block, so its key is given at most once per update.
            if (m.pairCard == MainPaneModel::PairCardPlace::statusSection) {
                addPart(MainPart::pairCard, 0);
                space += 10;
            }
        }
    }
    // Compared with what the timer is doing now, so that ordinary updates during a countdown do
    // not restart the timer and keep pushing its next tick away.
    const bool countdownRuns = countdown_ != nullptr;
    if (countdownRuns != countdownRuns_) restartCountdown(countdownRuns);

    const auto notices = orderedNotices(in);
    if (!notices.empty()) {
        // The 10 pixel gap goes either above the notices or below them; a gap below is carried to
        // the next section through `space`.
        if (m.noticeGapAbove) space += 10;
        // The expanded flag is part of the value, so a toggle rebuilds this section even when the
        // notices are the same.
        add("notices", ui::ViewValue(std::pair(notices, noticesExpanded_)),
            [this, notices] { return noticeArea(notices); });
        if (!m.noticeGapAbove) space += 10;
    }

    if (m.showsLowerBlock) {
        if (m.showsAcceptRow) addPart(MainPart::acceptRow, 0);
        if (m.showsDisplaySettingsRow) addPart(MainPart::displaySettingsRow, 10);
        if (m.pairCard == MainPaneModel::PairCardPlace::lowerBlock) addPart(MainPart::pairCard, 10);
        if (m.showsChecksCard) {
            space += 10;
            const auto card = checksCard(in, checksShowAll_);
            add("checks", ui::ViewValue(card), [this, card, dispatch] {
                return connectionChecksCardWidget(card, dispatch, [this] {
                    checksShowAll_ = !checksShowAll_;
                    rebuild();
                });
            });
        } else if (m.showsChecksButton) {
            space += 8;
            add("checksButton", ui::ViewValue(0), [dispatch] {
                auto* holder = new QWidget;
                auto* line = new QHBoxLayout(holder);
                line->setContentsMargins(4, 0, 0, 0);
                auto* checks = panelButton({"つながらないとき", "questionmark.circle",
                                            PanelAction::of(K::openConnectionChecks)},
                                           ui::MacSymbolButton::Style::text, dispatch);
                checks->setObjectName("connectionChecksButton");
                checks->setContentsMargins(4, 0, 0, 0);
                line->addWidget(checks);
                line->addStretch(1);
                return holder;
            });
        }
    }

    space += 16;
    add("divider", ui::ViewValue(0), [] {
        auto* divider = new QWidget;
        divider->setFixedHeight(1);
        divider->setAutoFillBackground(true);
        QPalette palette = divider->palette();
        // An alpha of 0.08 * 255 = 20.4, cut to 20, makes a faint white line on the black
        // background.
        palette.setColor(QPalette::Window, QColor(255, 255, 255, static_cast<int>(0.08 * 255)));
        divider->setPalette(palette);
        return divider;
    });
    space += 8;
    // The value is constant, so the buttons and their shortcuts are made once. What changes about
    // them has to be set from outside, as is done for the quit button after this call.
    add("footer", ui::ViewValue(0),
        [m, dispatch] {
            auto* holder = new QWidget;
            auto* footer = new QHBoxLayout(holder);
            footer->setContentsMargins(0, 0, 0, 0);
            auto* settings =
                new ui::MacTextButton("設定", std::string("gearshape"), QKeySequence("Ctrl+,"));
            connect(settings, &QAbstractButton::clicked, settings,
                    [dispatch] { dispatch(PanelAction::of(K::openSettings)); });
            footer->addWidget(settings);
            footer->addStretch(1);
            auto* quit =
                new ui::MacTextButton("Duvela を終了", std::nullopt, QKeySequence("Ctrl+Q"));
            quit->setObjectName("quitButton");
            connect(quit, &QAbstractButton::clicked, quit,
                    [dispatch] { dispatch(PanelAction::of(K::quit)); });
            footer->addWidget(quit);
            return holder;
        },
        {});
    // Runs on every update, whether or not the footer was just built, and so keeps the button in
    // step with the model.
    if (auto* footer = column.widget("footer"))
        if (auto* quit = footer->findChild<QAbstractButton*>("quitButton"))
            quit->setEnabled(m.quitEnabled);
    column.end();
    // Only a built section calls for a new fit here. While rebuild() fills a new pane, the scroll
    // area still holds the old content, so the test fails and rebuild() does the sizing after the
    // swap.
    if (column.builds() != buildsBefore && content_ == scroll_->content()) {
        scroll_->fit();
        adjustSize();
    }
}

void MenuPanel::addStatusSection(const PanelInput& in) {
    StatusTextModel s = statusText(in);
    // The running countdown is told by its own timer; the value it compares leaves it out.
    StatusTextModel compared = s;
    // With the text left in, the value would differ at each tick and the section would be built
    // anew every second. When the countdown does not run, the text stays in the value, so a change
    // of it does rebuild the section.
    if (s.countdownRuns) {
        compared.lingerText.clear();
        compared.countdownAccessibility.reset();
    }
    // The builder gets the full `s`, so a new label starts with the right remaining time. The
    // failure flag is in the value so that opening the detail rebuilds the section.
    sections_->section(
        "status", ui::ViewValue(std::pair(compared, failureDetailShown_)),
        [this, s] { return statusSection(s); }, {}, 0);
}

QWidget* MenuPanel::statusSection(const StatusTextModel& s) {
    // Cleared first, so that every form without a running countdown leaves it null;
    // updateMainPane() reads that right after and stops the timer.
    countdown_ = nullptr;
    auto* holder = new QWidget;
    holder->setObjectName("statusText");
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* headline = plainLabel(s.headline, 17, FontWeight::bold, Duvela::text, true);
    headline->setObjectName("statusHeadline");
    ui::markHeading(headline);
    column->addWidget(headline);
    auto* detail = new QVBoxLayout;
    detail->setSpacing(0);
    switch (s.form) {
        case StatusTextModel::Form::phrase:
            detail->addWidget(
                phraseLabel(s.detail, 5, 13, FontWeight::regular, Duvela::secondaryText));
            break;
        case StatusTextModel::Form::routeLine:
            break;
        case StatusTextModel::Form::lingering: {
            if (s.leaveText) {
                auto* leave =
                    phraseLabel(*s.leaveText, 5, 13, FontWeight::regular, Duvela::secondaryText);
                detail->addWidget(leave);
                detail->addSpacing(4);
            }
            auto* linger =
                phraseLabel(s.lingerText, 5, 13, FontWeight::regular, Duvela::secondaryText);
            if (s.countdownRuns) {
                linger->setObjectName("lingerCountdown");
                linger->setAccessibleName(qs(s.countdownAccessibility.value_or("")));
                // Hands the label to updateCountdown(), which changes its text in place from now
                // on.
                countdown_ = linger;
            }
            detail->addWidget(linger);
            break;
        }
        case StatusTextModel::Form::failure: {
            detail->setSpacing(6);
            detail->addWidget(
                phraseLabel(s.failureMessage, 5, 13, FontWeight::regular, Duvela::secondaryText));
            if (s.offersDetail) {
                // The detail replaces its button and has no control to fold it again; rebuild()
                // folds it when the phase is no longer failed or the main pane is left.
                if (failureDetailShown_) {
                    auto* line = plainLabel(s.failureDetail, 11, FontWeight::regular,
                                            Duvela::secondaryText, true);
                    line->setTextInteractionFlags(Qt::TextSelectableByMouse);
                    line->setObjectName("failureDetail");
                    detail->addWidget(line);
                } else {
                    auto* more = new ui::MacTextButton("詳しい説明", std::string("chevron.down"));
                    more->setObjectName("failureDetailButton");
                    connect(more, &QAbstractButton::clicked, more, [this] {
                        failureDetailShown_ = true;
                        rebuild();
                    });
                    detail->addWidget(more, 0, Qt::AlignLeft);
                }
            }
            break;
        }
    }
    // The symbol and text sit side by side, so this form adds its own horizontal row instead of
    // filling the vertical layout in the switch.
    if (s.form == StatusTextModel::Form::routeLine) {
        auto* line = new QHBoxLayout;
        line->setSpacing(5);
        line->addWidget(new SymbolWidget(s.routeSymbol, 11, FontWeight::semibold,
                                         Duvela::secondaryText, {13, 13}));
        line->addWidget(plainLabel(s.routeText, 13, FontWeight::regular, Duvela::secondaryText), 1);
        detail->addLayout(line);
    }
    column->addLayout(detail);
    return holder;
}

QWidget* MenuPanel::noticeArea(const std::vector<MenuNotice>& notices) {
    const Dispatch dispatch = [this](const PanelAction& a) { dispatcher_.dispatch(a); };
    auto* area = new QWidget;
    area->setObjectName("noticeArea");
    auto* column = new QVBoxLayout(area);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    // The notices after the first fold open and shut below it, from the state shown last.
    QWidget* more = nullptr;
    QVBoxLayout* moreColumn = nullptr;
    for (std::size_t i = 0; i < notices.size(); ++i) {
        auto* card = noticeCardWidget(notices[i], innerWidth, dispatch);
        card->setObjectName(qs("notice-" + notices[i].id));
        if (i == 0) {
            column->addWidget(card);
            continue;
        }
        // The container is made at the second notice, so a single notice has nothing to fold.
        if (!more) {
            more = new QWidget;
            more->setObjectName("moreNotices");
            moreColumn = new QVBoxLayout(more);
            moreColumn->setContentsMargins(0, 0, 0, 0);
            moreColumn->setSpacing(8);
            ui::setShown(more, noticesShown_);
            column->addWidget(more);
        }
        moreColumn->addWidget(card);
    }
    // With three notices folded, a click sets the expanded flag; this build still starts the extra
    // cards hidden, stores the container as the fold to move, and notes the new state.
    // foldNotices() then opens it. In a build for another reason both flags agree and nothing
    // moves.
    if (more && noticesShown_ != noticesExpanded_) noticesFold_ = more;
    noticesShown_ = noticesExpanded_;
    if (const auto toggle = noticeToggle(notices.size(), noticesExpanded_)) {
        auto* button = new ui::MacTextButton(qs(toggle->title), toggle->symbol);
        button->setObjectName("noticeToggle");
        connect(button, &QAbstractButton::clicked, button, [this] {
            noticesExpanded_ = !noticesExpanded_;
            rebuild();
        });
        auto* holder = new QHBoxLayout;
        holder->setContentsMargins(4, 0, 0, 0);
        holder->addWidget(button);
        holder->addStretch(1);
        column->addLayout(holder);
    }
    return area;
}

// Cancels first, so at most one timer runs however often this is called.
void MenuPanel::restartCountdown(bool runs) {
    countdownTimer_.cancel();
    // Holds whether a timer really runs, not what was asked for. For a hidden panel it stays
    // false, and showEvent() asks again.
    countdownRuns_ = runs && isVisible();
    if (!runs || !isVisible()) return;
    // One second, counted in nanoseconds.
    constexpr std::uint64_t second = 1'000'000'000;
    // The callback checks a guarded pointer, so a tick that arrives after the panel is gone does
    // nothing.
    QPointer<MenuPanel> self(this);
    countdownTimer_ = model_->mainQueue()->postRepeating(second, second, [self] {
        if (self) self->updateCountdown();
    });
}

void MenuPanel::updateCountdown() {
    if (!countdown_) return;
    const StatusTextModel s = statusText(input());
    // The model may have left the countdown since the label was built. The label is then left as
    // it is, because the update for the new state replaces it.
    if (s.form != StatusTextModel::Form::lingering || !s.countdownRuns) return;
    countdown_->setPhraseText(PhraseText::initVerbatim(s.lingerText, 5));
    countdown_->setAccessibleName(qs(s.countdownAccessibility.value_or("")));
}

void MenuPanel::keyPressEvent(QKeyEvent* event) {
    // The panel is a popup: Escape that nothing inside took would close it. In a routed pane it
    // goes back instead, whatever has focus.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier &&
        pane_ != Pane::main && content_) {
        QKeyEvent forwarded(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QCoreApplication::sendEvent(content_, &forwarded);
        if (forwarded.isAccepted()) return;
    }
    QWidget::keyPressEvent(event);
}

void MenuPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The flag is cleared before the rebuild. This catches up on changes that came while the
    // window was minimised, before the panel is used again.
    if (std::exchange(stale_, false)) rebuild();
    // Records the top-level window, which is another widget when the panel is hosted inside one.
    panelWindowSlot() = window();
    // The steps of an opening run when the person opens the panel. A window restored from the
    // task bar (a spontaneous show) is the same panel coming back: it keeps its pane, the pairing
    // pane included.
    if (!event->spontaneous()) {
        // Each effect is optional and is called only if one was supplied.
        const auto& effects = dispatcher_.effects();
        if (effects.checkScreenCaptureAccess) effects.checkScreenCaptureAccess();
        if (effects.checkFirewall) effects.checkFirewall(false);
        // A demo keeps the pairing flag it was set up with; a real opening drops the pairing state
        // left from the last time.
        if (!model_->isDemo()) model_->set(&ModelState::showPairing, false);
    }
    // hideEvent() stopped the timer, and the label may still be there from before, so the
    // countdown has to be started again here.
    restartCountdown(countdown_ != nullptr);
}

void MenuPanel::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    countdownTimer_.cancel();
    // Must go false with the cancelled timer, or updateMainPane() would take the countdown for
    // running and not start it again.
    countdownRuns_ = false;
    // Minimised, the window still hosts the panel; those who ask whether it is seen ask the
    // window whether it is minimised.
    if (event->spontaneous()) return;
    // The comparison leaves the slot alone if another panel's window has taken it since.
    if (panelWindowSlot() == window()) panelWindowSlot() = nullptr;
}

}  // namespace duvela::panel
