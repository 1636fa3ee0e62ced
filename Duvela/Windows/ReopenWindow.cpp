/*
 * Lays out the menu panel above a short note and wraps both in a fixed-size window. When the
 * placement reports the room available, the window passes the height to its view, which subtracts
 * the note and gives the panel the rest.
 */
#include "Duvela/Windows/ReopenWindow.h"

#include <QVBoxLayout>

#include "Duvela/Panel/Widgets/MenuPanel.h"
#include "Duvela/Panel/Widgets/PanelPieces.h"
#include "Duvela/Windows/WindowLook.h"
#include "DuvelaUI/Core/Localized.h"

namespace duvela::windows {

namespace {

constexpr int viewWidth = 340;

}  // namespace

ReopenMenuView::ReopenMenuView(std::unique_ptr<QWidget> panel, QWidget* parent)
    : QWidget(parent), panel_(panel.release()) {
    setObjectName("reopenMenu");
    blackBackground(*this);
    setFixedWidth(viewWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The layout makes the panel a child of this view, which takes over the ownership released
    // above. A null panel leaves the note alone.
    if (panel_) column->addWidget(panel_, 0, Qt::AlignHCenter);
    auto* note = panel::phraseLabel(
        localized({"トレイの|アイコンが|見えないときは、|Duvela を|開くと、|このウインドウが|"
                   "出ます。"}),
        1, 11, ui::FontWeight::regular, Duvela::secondaryText);
    note->setObjectName("reopenNote");
    note_ = new QWidget;
    auto* inset = new QVBoxLayout(note_);
    inset->setContentsMargins(18, 0, 18, 14);
    inset->addWidget(note);
    column->addWidget(note_);
}

void ReopenMenuView::fitHeight(int height) {
    auto* menu = qobject_cast<panel::MenuPanel*>(panel_);
    // Also covers a null panel: only a real menu panel can scroll within a limit.
    if (!menu) return;
    // A wrapping note's height depends on its width, so it is measured at 340. With 800 of height
    // and a note of 40, the panel gets 760.
    const int note =
        note_->hasHeightForWidth() ? note_->heightForWidth(viewWidth) : note_->sizeHint().height();
    menu->setWindowRoom(height - note);
}

ReopenWindow::ReopenWindow(std::unique_ptr<QWidget> panel)
    : QWidget(nullptr, fixedSizeWindow), view_(new ReopenMenuView(std::move(panel))) {
    setObjectName("reopenWindow");
    setWindowTitle("Duvela");
    blackBackground(*this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Keeps the window at its layout's size hint, so it follows the panel as that grows or
    // shrinks.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(view_);
    placement_ = new FramePlacement(*this);
    placement_->fitTo([this](const QSize& room) { view_->fitHeight(room.height()); });
}

}  // namespace duvela::windows
