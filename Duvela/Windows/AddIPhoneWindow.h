// The Add-iPhone window: the pairing page in large, with the code at 360 so that a phone reads it
// from a distance, smaller on a screen too short for that. While shown it counts as the pairing
// screen "window"; it closes itself one second after the new phone has connected. At most one
// exists; opening it again raises it beside the new anchor.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "Duvela/Panes/Widgets/PaneWidgets.h"
#include "Duvela/Windows/AddIPhoneWindowModel.h"
#include "Duvela/Windows/FramePlacement.h"
#include "Duvela/Windows/PairingStateViews.h"
#include "Duvela/Windows/QtShellWindowsActions.h"

class QScrollArea;

namespace duvela::windows {

class LargePairingView : public panes::ModelPane {
    Q_OBJECT
  public:
    static constexpr int contentWidth = 460;
    static constexpr double codeSide = 360;
    // The state area's square: the code with its white margin, and the room every other state
    // keeps so that the window's size holds from state to state. The smallest is the pane's.
    static constexpr int fullSquare = 396;
    static constexpr int smallestSquare = 212;

    LargePairingView(std::shared_ptr<MacAppModel> model, WindowActions actions,
                     std::function<void()> onClose, QWidget* parent = nullptr);
    AddIPhoneState shownState() const { return state_; }
    // The height the view may take (none: as tall as it needs); it is built again for a new one.
    void fitHeight(std::optional<int> height);

  protected:
    QWidget* build() override;
    void rebuilt() override;
    ui::ViewValue viewValue() const override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    QWidget* build(int square);
    QWidget* stateArea(QVBoxLayout* column, int square);
    WindowActions windowActions_;
    std::shared_ptr<std::function<void()>> onClose_;
    panes::PairingAutoClose autoClose_;
    // Held from the window's showing to its closing: a window kept closed says nothing.
    std::optional<PairingQRHiddenAnnouncement> announcement_;
    AddIPhoneState state_ = AddIPhoneState::preparing;
    std::optional<int> room_;
    // Everything above the Mac's name, scrolling when the room is short.
    QScrollArea* body_ = nullptr;
};

// The floating window around the view; closing it (close box or Escape) ends its screen. It keeps
// beside its anchor as its content grows and shrinks.
class AddIPhoneWindow : public QWidget {
    Q_OBJECT
  public:
    AddIPhoneWindow(std::shared_ptr<MacAppModel> model, WindowActions actions,
                    std::function<void()> onClose);
    LargePairingView* view() const { return view_; }
    FramePlacement& placement() { return *placement_; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    std::shared_ptr<MacAppModel> model_;
    WindowActions actions_;
    LargePairingView* view_;
    FramePlacement* placement_;
};

// The one Add-iPhone window of the process.
class PairingWindowSlot {
  public:
    PairingWindowSlot(std::shared_ptr<MacAppModel> model, WindowActions actions);
    ~PairingWindowSlot();
    // Builds the window when none exists (a minimised one comes back), registers its screen,
    // reveals the code when asked and it is hidden, places it beside `anchor` and brings it to
    // the front.
    AddIPhoneWindow* open(QWidget* anchor, bool reveal);
    // Closes and forgets the window; the next open builds a new one.
    void close();
    AddIPhoneWindow* window() const { return window_.data(); }
    // Really on screen: shown and not minimised (a minimised window still counts as shown to Qt).
    bool visible() const { return window_ && window_->isVisible() && !window_->isMinimized(); }

    // Beside the frame `anchor` has now, on its screen, when it is visible; else centred on the
    // primary screen.
    static FramePlacement::Rule besideAnchor(QWidget* anchor);

  private:
    std::shared_ptr<MacAppModel> model_;
    WindowActions actions_;
    QPointer<AddIPhoneWindow> window_;
};

}  // namespace duvela::windows
