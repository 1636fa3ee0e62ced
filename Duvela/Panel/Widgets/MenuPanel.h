// The panel under the menu-bar icon: a frameless popup 340 wide on black that shows one pane at a
// time, chosen by the router from the model's flags. The main pane is built here; the other panes
// plug in with `registerPane`, and the main pane's rows that belong to them (the accept switch,
// the display settings row, the pairing card) with `registerMainPart`.
//
// Following the model. The model changes about once a second while a phone streams, and a change
// must not take from the person what they are doing: an open menu or popover, a button held
// down, focus, text being typed with its input-method composition, unfolded help, the scroll
// position. So nothing is rebuilt because the model changed; a view is rebuilt because what it
// shows changed shape. Every view, the main pane and each routed pane alike, works this way
// (`ui::SectionColumn`, `ui::ViewValue`):
// - a view is made of sections named by keys, each with a value: its view model, compared with
//   the value it was last built from; an equal value leaves the section's widgets alone;
// - a different value of the same shape is taken in place where it changes every second (the
//   device card's figures and buttons, the linger countdown); elsewhere the section alone is
//   built anew in its place, its neighbours untouched;
// - a section whose key is no longer given goes; the main pane's parts are made once and follow
//   the model themselves;
// - the route decides the whole content: a new route builds the new pane, and the main pane's
//   own states (notices expanded, all checks listed, failure detail open) start afresh.
// A routed pane (`panes::ModelPane`) is one section: its value is what it reads from the model,
// and it is built anew only when that differs; its own states (the unfolded help, a row being
// edited, a question asked) live in the pane, not in its widgets.
#pragma once

#include <QPointer>
#include <QRect>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Duvela/Panel/Core/Notices.h"
#include "Duvela/Panel/Core/PanelDispatcher.h"
#include "Duvela/Panel/Core/PanelInput.h"
#include "Duvela/Panel/Core/PanelRouter.h"
#include "Duvela/Panel/Core/StatusModels.h"
#include "DuvelaUI/Widgets/Keyboard.h"
#include "Platform/Runtime/Queue.h"

class QVBoxLayout;

namespace duvela::ui {
class PhraseTextWidget;
class SectionColumn;
}  // namespace duvela::ui

namespace duvela::panel {

class MenuPanel;
class ScreenFittingScroll;

// The window that hosts the visible panel; empty while no panel shows. A minimised window still
// hosts its panel: ask it whether it is minimised.
QWidget* menuPanelWindow();

class MenuPanel : public QWidget {
    Q_OBJECT
  public:
    static constexpr int panelWidth = 340;
    enum class MainPart { acceptRow, displaySettingsRow, pairCard };
    using Factory = std::function<QWidget*(MenuPanel&)>;

    MenuPanel(std::shared_ptr<MacAppModel> model, PanelEffects effects, QWidget* parent = nullptr);
    ~MenuPanel() override;

    void registerPane(Pane pane, Factory factory);
    void registerMainPart(MainPart part, Factory factory);
    Pane currentPane() const { return pane_; }
    PanelDispatcher& dispatcher() { return dispatcher_; }
    MacAppModel& model() { return *model_; }
    // Reduced motion: the picture does not animate.
    void setReduceMotion(bool reduce);
    // The content, as tall as it needs (no scrolling): what the pictures and tests look at.
    QWidget* content() const { return content_; }
    // The scroll container around the content, at most `heightLimit` tall.
    ScreenFittingScroll* scroll() const { return scroll_; }
    // The demo run's screen height, which replaces the real screen's.
    void setDemoScreenHeight(std::optional<double> height);
    // The height a window that holds more than the panel leaves it on its screen (the reopen
    // window: the screen's work area less its frame and its note), which replaces the screen's.
    void setWindowRoom(std::optional<double> height);
    // Opens the panel at the tray's icon (empty: its place is unknown) on a screen's `area`. The
    // panel grows after it opens, as its texts learn their width and as panes change; it is
    // placed again at each new size and is never taller than the room on the icon's side, so
    // it stays on the screen whichever edge the tray is on.
    void placeAt(const QRect& icon, const QRect& area);
    // Where a panel of `size` goes: under the icon when there is more room below it, else above;
    // beside it, level with it, when the tray stands at the left or right edge; kept inside
    // `area`; top-right of it when the icon's place is unknown.
    static QPoint place(const QRect& icon, const QRect& area, const QSize& size);
    // The height the panel has on the icon's side: all of `area` when the place is unknown or the
    // tray stands at a side edge.
    static int room(const QRect& icon, const QRect& area);
    double heightLimit() const;
    void rebuild();
    // How many of the main pane's sections were built since it was shown: what tests and
    // benchmarks look at.
    int mainPaneBuilds() const;

    bool noticesExpanded() const { return noticesExpanded_; }
    bool checksShowAll() const { return checksShowAll_; }

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void updateMainPane();
    void followFocus(Pane left, const ui::KeptFocus& focus);
    void foldNotices();
    void addStatusSection(const PanelInput& input);
    QWidget* statusSection(const StatusTextModel& status);
    QWidget* noticeArea(const std::vector<MenuNotice>& notices);
    void updateCountdown();
    void restartCountdown(bool runs);
    PanelInput input() const;

    std::shared_ptr<MacAppModel> model_;
    PanelDispatcher dispatcher_;
    std::optional<MacAppModel::SubscriptionID> subscription_;
    std::map<Pane, Factory> panes_;
    std::map<MainPart, Factory> parts_;
    QVBoxLayout* layout_ = nullptr;
    QWidget* content_ = nullptr;
    ScreenFittingScroll* scroll_ = nullptr;
    std::optional<double> demoScreenHeight_;
    std::optional<double> windowRoom_;
    // The icon and the screen area of `placeAt`, once given.
    std::optional<std::pair<QRect, QRect>> anchor_;
    Pane pane_ = Pane::main;
    bool reduceMotion_ = false;
    bool noticesExpanded_ = false;
    // The fold the last build showed, and the one to move to its new state once shown.
    bool noticesShown_ = false;
    QPointer<QWidget> noticesFold_;
    // The picture's widths as last built: a new one moves on from them.
    // The picture's side and motion when it was made: another of either makes it anew.
    std::optional<std::pair<bool, bool>> heroShape_;
    bool checksShowAll_ = false;
    bool failureDetailShown_ = false;
    std::unique_ptr<ui::SectionColumn> sections_;
    QPointer<ui::PhraseTextWidget> countdown_;
    bool countdownRuns_ = false;
    // A change came while the panel's window was minimised.
    bool stale_ = false;
    // Where the focus was in each pane the person went on from, nearest last: going back gives it
    // to the part that led on.
    std::vector<std::pair<Pane, ui::KeptFocus>> focusTrail_;
    platform::Timer countdownTimer_;
};

}  // namespace duvela::panel
