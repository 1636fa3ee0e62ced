// A popover: a floating black panel beside a control, with an arrow pointing at the control. A
// click elsewhere or Escape closes it, as a menu closes, and the view that opened it hears of it,
// so that the view's "open" state never outlives what is on screen.
#pragma once

#include <QPainterPath>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <functional>

namespace duvela::ui {

// The control's edge the arrow points at; the popover lies beyond that edge. Leading and
// trailing follow the control's writing direction.
enum class PopoverEdge { top, bottom, leading, trailing };

// Where a popover of `size` goes beside `anchor` (global rectangles) on `screen`: beyond the
// preferred edge, or beyond the opposite one when only that one has room; moved along the edge to
// stay over `window` (the anchor's window) where it fits there, and on the screen in any case.
// The arrow stays at the middle of the anchor's edge.
struct PopoverPlacement {
    QRect frame;
    PopoverEdge side;  // the anchor's edge the arrow points at, after any flip
    int arrowAt;       // the arrow's middle, from the frame's left (top, bottom) or top edge
};
PopoverPlacement placePopover(QSize size, QRect anchor, QRect screen, PopoverEdge preferred,
                              bool rightToLeft = false, QRect window = {});

class Popover : public QWidget {
    Q_OBJECT
  public:
    static constexpr int arrowDepth = 9;
    static constexpr int arrowBase = 20;
    static constexpr int cornerRadius = 10;
    static constexpr int gap = 2;

    // Takes `content`, which draws no background of its own.
    Popover(QWidget* content, PopoverEdge edge, QWidget* parent = nullptr);
    QWidget* content() const { return content_; }
    // Placed beside `anchor` and shown; called again, it follows the anchor.
    void showBeside(QWidget* anchor);
    PopoverEdge side() const { return side_; }
    // The tip of the arrow, in the popover's coordinates.
    QPoint arrowTip() const;
    void setOnHidden(std::function<void()> hidden) { onHidden_ = std::move(hidden); }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    QPainterPath outline(double inset = 0) const;
    void setSide(PopoverEdge side, int arrowAt);
    QWidget* content_;
    PopoverEdge edge_;
    PopoverEdge side_;
    int arrowAt_ = 0;
    std::function<void()> onHidden_;
};

// A popover bound to a view's Boolean state: open while the state holds, and however it closes
// (a click elsewhere, Escape, the view hiding it) the state goes back to false. The content is
// made anew each time it opens.
class PopoverState {
  public:
    PopoverState(std::function<QWidget*()> makeContent, PopoverEdge edge);
    ~PopoverState();
    PopoverState(const PopoverState&) = delete;
    PopoverState& operator=(const PopoverState&) = delete;
    bool shown() const { return shown_; }
    // Opening needs the control it points at; without one the popover stays closed.
    void setShown(bool shown, QWidget* anchor = nullptr);
    // The control was rebuilt: an open popover points at the new one, or closes without one.
    void setAnchor(QWidget* anchor);
    Popover* popover() const { return popover_; }

  private:
    void closed();
    std::function<QWidget*()> makeContent_;
    PopoverEdge edge_;
    bool shown_ = false;
    QPointer<Popover> popover_;
};

}  // namespace duvela::ui
