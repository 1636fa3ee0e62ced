/*
 * Places a popup with an arrow next to an anchor widget and manages its life from opening to
 * closing. Placement is a pure calculation on rectangles: it picks a side, keeps the frame on the
 * screen and finds where along the edge the arrow points. The popover measures itself first, then
 * takes over that result as margins, mask and position. PopoverState builds a new popover for each
 * opening and drops it once it is hidden, whether by a call or by the popup closing itself.
 */
#include "DuvelaUI/Widgets/Popover.h"

#include <QHideEvent>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

#include "DuvelaUI/Core/Theme.h"
#include "DuvelaUI/Widgets/Accessibility.h"
#include "DuvelaUI/Widgets/Fonts.h"

namespace duvela::ui {
namespace {

// The side of the anchor the popover lies on, on the screen.
enum class Physical { above, below, left, right };

// Leading and trailing follow the reading direction, so leading is left in left-to-right text and
// right otherwise. Geometry and painting work with the physical side.
Physical physical(PopoverEdge edge, bool rightToLeft) {
    switch (edge) {
        case PopoverEdge::top:
            return Physical::above;
        case PopoverEdge::bottom:
            return Physical::below;
        case PopoverEdge::leading:
            return rightToLeft ? Physical::right : Physical::left;
        case PopoverEdge::trailing:
            return rightToLeft ? Physical::left : Physical::right;
    }
    return Physical::below;
}

PopoverEdge opposite(PopoverEdge edge) {
    switch (edge) {
        case PopoverEdge::top:
            return PopoverEdge::bottom;
        case PopoverEdge::bottom:
            return PopoverEdge::top;
        case PopoverEdge::leading:
            return PopoverEdge::trailing;
        case PopoverEdge::trailing:
            return PopoverEdge::leading;
    }
    return edge;
}

// Room beyond the anchor's edge on that side of the screen.
int room(Physical side, QRect anchor, QRect screen) {
    // QRect's right() and bottom() are the last pixels inside, so the difference of two bottoms is
    // exactly the number of free rows. The result is negative when the anchor leaves less than the
    // gap.
    switch (side) {
        case Physical::above:
            return anchor.top() - screen.top() - Popover::gap;
        case Physical::below:
            return screen.bottom() - anchor.bottom() - Popover::gap;
        case Physical::left:
            return anchor.left() - screen.left() - Popover::gap;
        case Physical::right:
            return screen.right() - anchor.right() - Popover::gap;
    }
    return 0;
}

bool vertical(Physical side) {
    return side == Physical::above || side == Physical::below;
}

// Keeps [start, start + length) on [low, high) where it can, else starts at `low`.
int within(int start, int length, int low, int high) {
    // On [0, 100) a length of 30 starting at 90 moves to 70. A length of 120 would have to start
    // at -20, so it starts at 0 and runs past the high end.
    return std::max(low, std::min(start, high - length));
}

}  // namespace

PopoverPlacement placePopover(QSize size, QRect anchor, QRect screen, PopoverEdge preferred,
                              bool rightToLeft, QRect window) {
    PopoverEdge edge = preferred;
    const auto needed = [&](PopoverEdge e) {
        return vertical(physical(e, rightToLeft)) ? size.height() : size.width();
    };
    // Flips only when the preferred side is too small and the opposite one is large enough. If
    // neither fits, the preferred side stays and the clamping below pushes the frame onto the
    // screen, possibly over the anchor.
    if (room(physical(edge, rightToLeft), anchor, screen) < needed(edge) &&
        room(physical(opposite(edge), rightToLeft), anchor, screen) >= needed(opposite(edge)))
        edge = opposite(edge);
    const Physical side = physical(edge, rightToLeft);
    // The arrow keeps clear of the rounded corners.
    const int inset = Popover::cornerRadius + Popover::arrowBase / 2;
    QRect frame(QPoint(), size);
    int arrowAt = 0;
    // Along the edge: over the window where the popover fits in it, so that it does not hang
    // past a panel's side; on the screen always.
    const auto along = [&](int start, int length, int windowLow, int windowHigh, int screenLow,
                           int screenHigh) {
        // An invalid window rectangle, or one shorter than the popover, is left out of the
        // calculation. For a window on [100, 300), a length of 120 centred on 280 starts at 220
        // and moves to 180.
        if (window.isValid() && windowHigh - windowLow >= length)
            start = within(start, length, windowLow, windowHigh);
        // The screen comes last so that it wins over a window lying partly outside it.
        return within(start, length, screenLow, screenHigh);
    };
    if (vertical(side)) {
        const int middle = anchor.left() + anchor.width() / 2;
        // The added 1 turns the inclusive right edge into the exclusive end that within() expects.
        frame.moveLeft(along(middle - size.width() / 2, size.width(), window.left(),
                             window.right() + 1, screen.left(), screen.right() + 1));
        frame.moveTop(within(side == Physical::below ? anchor.bottom() + 1 + Popover::gap
                                                     : anchor.top() - Popover::gap - size.height(),
                             size.height(), screen.top(), screen.bottom() + 1));
        // The arrow keeps pointing at the anchor's middle after the frame has moved: with the
        // middle at 280 and the frame at 180 it sits at 100. The inner max keeps the bounds in
        // order for a very small popover, as std::clamp requires.
        arrowAt = std::clamp(middle - frame.left(), inset, std::max(inset, size.width() - inset));
    } else {
        const int middle = anchor.top() + anchor.height() / 2;
        frame.moveTop(along(middle - size.height() / 2, size.height(), window.top(),
                            window.bottom() + 1, screen.top(), screen.bottom() + 1));
        frame.moveLeft(within(side == Physical::right ? anchor.right() + 1 + Popover::gap
                                                      : anchor.left() - Popover::gap - size.width(),
                              size.width(), screen.left(), screen.right() + 1));
        arrowAt = std::clamp(middle - frame.top(), inset, std::max(inset, size.height() - inset));
    }
    return {frame, edge, arrowAt};
}

Popover::Popover(QWidget* content, PopoverEdge edge, QWidget* parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint),
      content_(content),
      edge_(edge),
      side_(edge) {
    setObjectName("popover");
    // Clicking the control again closes the popover rather than opening it anew.
    setAttribute(Qt::WA_NoMouseReplay);
    // A reader walking the application finds what the popover says, not only the part that
    // takes the focus in it: the toolkit lists no popup among the application's windows.
    keepInApplicationTree(this);
    // Rounded corners and the arrow over whatever lies behind, where the desktop composes
    // windows; the mask cuts the shape where it does not.
    setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(0);
    // Ties the window to the layout's size hint, so it resizes itself when the content changes.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // The layout makes the content a child of the popover, which then deletes it.
    layout->addWidget(content_);
    // Needs the layout in place, as it sets the margins there. A position of 0 stands for an arrow
    // not placed yet, so no mask is cut.
    setSide(edge, 0);
}

void Popover::showBeside(QWidget* anchor) {
    if (!anchor) return;
    const bool rtl = anchor->isRightToLeft();
    // Set before any call to setSide(), which reads the direction to turn leading and trailing
    // into left and right.
    setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
    // The size does not depend on the side: flipping only moves the arrow across.
    setSide(edge_, 0);
    // The placement below needs the final size, including the margin reserved for the arrow.
    adjustSize();
    const QRect anchorRect(anchor->mapToGlobal(QPoint()), anchor->size());
    QScreen* screen = anchor->screen();
    // Without a screen the anchor's own rectangle serves as the bounds.
    const QRect available = screen ? screen->availableGeometry() : anchorRect;
    const QWidget* window = anchor->window();
    const QRect windowRect(window->mapToGlobal(QPoint()), window->size());
    const auto placed = placePopover(size(), anchorRect, available, edge_, rtl, windowRect);
    setSide(placed.side, placed.arrowAt);
    move(placed.frame.topLeft());
    show();
    raise();
}

void Popover::setSide(PopoverEdge side, int arrowAt) {
    side_ = side;
    arrowAt_ = arrowAt;
    QMargins margins;
    // The margin goes on the side facing the anchor: a popover below it has its arrow on top.
    switch (physical(side, isRightToLeft())) {
        case Physical::below:
            margins.setTop(arrowDepth);
            break;
        case Physical::above:
            margins.setBottom(arrowDepth);
            break;
        case Physical::left:
            margins.setRight(arrowDepth);
            break;
        case Physical::right:
            margins.setLeft(arrowDepth);
            break;
    }
    layout()->setContentsMargins(margins);
    // Cut here as well as on resize, because a flip to the opposite side keeps the size and brings
    // no resize event.
    if (arrowAt > 0) setMask(QRegion(outline().toFillPolygon().toPolygon()));
    update();
}

// The tip in the popover's own coordinates, on the window edge that faces the anchor.
QPoint Popover::arrowTip() const {
    switch (physical(side_, isRightToLeft())) {
        case Physical::below:
            return {arrowAt_, 0};
        case Physical::above:
            return {arrowAt_, height()};
        case Physical::left:
            return {width(), arrowAt_};
        case Physical::right:
            return {0, arrowAt_};
    }
    return {};
}

QPainterPath Popover::outline(double inset) const {
    const QRectF all = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    const double half = arrowBase / 2.0;
    const double at = arrowAt_;
    QRectF body = all;
    QPolygonF arrow;
    switch (physical(side_, isRightToLeft())) {
        case Physical::below:
            body.setTop(all.top() + arrowDepth);
            // The arrow's base reaches one pixel into the body, so the two shapes overlap and
            // unite into a single contour with no line across the base.
            arrow << QPointF(at - half, body.top() + 1) << QPointF(at, all.top())
                  << QPointF(at + half, body.top() + 1);
            break;
        case Physical::above:
            body.setBottom(all.bottom() - arrowDepth);
            arrow << QPointF(at - half, body.bottom() - 1) << QPointF(at, all.bottom())
                  << QPointF(at + half, body.bottom() - 1);
            break;
        case Physical::left:
            body.setRight(all.right() - arrowDepth);
            arrow << QPointF(body.right() - 1, at - half) << QPointF(all.right(), at)
                  << QPointF(body.right() - 1, at + half);
            break;
        case Physical::right:
            body.setLeft(all.left() + arrowDepth);
            arrow << QPointF(body.left() + 1, at - half) << QPointF(all.left(), at)
                  << QPointF(body.left() + 1, at + half);
            break;
    }
    QPainterPath path;
    path.addRoundedRect(body, cornerRadius, cornerRadius);
    QPainterPath point;
    point.addPolygon(arrow);
    point.closeSubpath();
    return path.united(point);
}

void Popover::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(outline(), toQColor(Duvela::background));
    // A hairline edge keeps the black panel apart from the dark panel it may lie over.
    p.setPen(QPen(QColor(255, 255, 255, 46), 1));
    p.setBrush(Qt::NoBrush);
    // A pen of width 1 is centred on its path, so an inset of 0.5 puts the whole stroke inside the
    // window instead of half outside.
    p.drawPath(outline(0.5));
}

void Popover::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The mask is a fixed region and does not follow the size, so it is cut again when the content
    // grows or shrinks.
    if (arrowAt_ > 0) setMask(QRegion(outline().toFillPolygon().toPolygon()));
}

void Popover::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Called last, as the receiver may schedule this popover for deletion.
    if (onHidden_) onHidden_();
}

PopoverState::PopoverState(std::function<QWidget*()> makeContent, PopoverEdge edge)
    : makeContent_(std::move(makeContent)), edge_(edge) {}

PopoverState::~PopoverState() {
    if (popover_) {
        // Deleting a visible popover hides it, which would call back into a state being destroyed.
        popover_->setOnHidden({});
        delete popover_.data();
    }
}

void PopoverState::setShown(bool shown, QWidget* anchor) {
    if (!shown) {
        // Hiding reports back through `closed`.
        if (popover_) popover_->hide();
        shown_ = false;
        return;
    }
    // Already open, it moves to the given anchor and keeps its content; with no anchor a closed
    // one stays closed.
    if (shown_ || !anchor) {
        if (shown_ && anchor) setAnchor(anchor);
        return;
    }
    shown_ = true;
    // The content is made anew for each opening, so nothing in it carries over from the last one.
    popover_ = new Popover(makeContent_(), edge_);
    // Connected before the popover shows, so that no hide goes unnoticed.
    popover_->setOnHidden([this] { closed(); });
    popover_->showBeside(anchor);
}

void PopoverState::setAnchor(QWidget* anchor) {
    if (!shown_ || !popover_) return;
    // Losing the anchor closes the popover, since there is nothing left to point at.
    if (!anchor) {
        setShown(false);
        return;
    }
    popover_->showBeside(anchor);
}

void PopoverState::closed() {
    shown_ = false;
    if (popover_) {
        popover_->setOnHidden({});
        // Deleted later because this runs inside the popover's own hide event. Clearing the
        // pointer at once lets the next opening build a new one.
        popover_->deleteLater();
        popover_ = nullptr;
    }
}

}  // namespace duvela::ui
