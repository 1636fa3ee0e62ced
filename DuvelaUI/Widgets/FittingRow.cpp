/*
 * Measures the non-empty items both as a row and as a stack, and lets one width test choose
 * between them. heightForWidth and setGeometry both ask fitsAcross, so the height a parent
 * reserves matches the arrangement that is then placed. The layout owns its items from addItem
 * until takeAt hands them back.
 */
#include "DuvelaUI/Widgets/FittingRow.h"

#include <QWidget>
#include <algorithm>

namespace duvela::ui {

FittingRowLayout::FittingRowLayout(int across, int down, QWidget* parent)
    : QLayout(parent), across_(across), down_(down) {
    setContentsMargins(0, 0, 0, 0);
}

// Each takeAt(0) shortens the list and gives null once it is empty, which ends the loop.
FittingRowLayout::~FittingRowLayout() {
    while (auto* item = takeAt(0)) delete item;
}

void FittingRowLayout::addItem(QLayoutItem* item) {
    items_.append(item);
}

int FittingRowLayout::count() const {
    return static_cast<int>(items_.size());
}

QLayoutItem* FittingRowLayout::itemAt(int index) const {
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* FittingRowLayout::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

// Items that report themselves empty, such as those of hidden widgets, get neither space nor a
// gap.
QList<QLayoutItem*> FittingRowLayout::shownItems() const {
    QList<QLayoutItem*> shown;
    for (auto* item : items_)
        if (!item->isEmpty()) shown.append(item);
    return shown;
}

QMargins FittingRowLayout::margins() const {
    return contentsMargins();
}

QSize FittingRowLayout::arrangedSize(Qt::Orientation orientation) const {
    const auto shown = shownItems();
    const bool across = orientation == Qt::Horizontal;
    // Along the arrangement the controls add up with the gaps between them; across it the
    // largest one counts.
    int along = 0;
    int thickness = 0;
    for (auto* item : shown) {
        const auto hint = item->sizeHint();
        along += across ? hint.width() : hint.height();
        thickness = std::max(thickness, across ? hint.height() : hint.width());
    }
    // Gaps lie only between items: widths 50, 60 and 40 with a gap of 8 give 150 + 16 = 166. With
    // nothing shown the count less one would be negative, hence the test.
    if (shown.size() > 1) along += (across ? across_ : down_) * static_cast<int>(shown.size() - 1);
    const auto m = margins();
    const QSize inner = across ? QSize(along, thickness) : QSize(thickness, along);
    return inner.grownBy(m);
}

QSize FittingRowLayout::acrossSize() const {
    return arrangedSize(Qt::Horizontal);
}

QSize FittingRowLayout::downSize() const {
    return arrangedSize(Qt::Vertical);
}

bool FittingRowLayout::fitsAcross(int width) const {
    return acrossSize().width() <= width;
}

QSize FittingRowLayout::sizeHint() const {
    return acrossSize();
}

// The stack gives the least width, so a parent may squeeze the row until it folds; the extra
// height comes from heightForWidth.
QSize FittingRowLayout::minimumSize() const {
    return {downSize().width(), acrossSize().height()};
}

int FittingRowLayout::heightForWidth(int width) const {
    return fitsAcross(width) ? acrossSize().height() : downSize().height();
}

void FittingRowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    const auto area = rect.marginsRemoved(margins());
    // The full width is passed because acrossSize already includes the margins.
    const bool across = fitsAcross(rect.width());
    const int rowHeight = acrossSize().height() - margins().top() - margins().bottom();
    int x = area.x();
    int y = area.y();
    for (auto* item : shownItems()) {
        const auto hint = item->sizeHint();
        const int width = std::min(hint.width(), area.width());
        if (across) {
            // Centred in the row: a control 20 high in a row of 30 starts 5 down.
            item->setGeometry(QRect(x, y + (rowHeight - hint.height()) / 2, width, hint.height()));
            x += hint.width() + across_;
        } else {
            item->setGeometry(QRect(x, y, width, hint.height()));
            y += hint.height() + down_;
        }
    }
}

}  // namespace duvela::ui
