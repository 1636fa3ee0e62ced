/*
 * Builds the drag-try window in three layers: a view with the content, a top-level window around
 * it, and a wrapper through which the controller sizes, shows and closes it. The view listens to
 * the shared state and to the model; a change in either leads to rebuild(), which swaps the
 * content when what it would show differs. Close clicks and changes of the screen go out through
 * callbacks. The wrapper's destructor cuts the window's callbacks before it hides the window.
 */
#include "Duvela/Windows/DragTryWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

#include "Duvela/Panes/Core/DisplaySettingsModel.h"
#include "Duvela/Panes/Widgets/PaneKitWidgets.h"
#include "Duvela/Windows/FramePlacement.h"
#include "Duvela/Windows/WindowLook.h"
#include "DuvelaUI/Widgets/Accessibility.h"
#include "DuvelaUI/Widgets/Buttons.h"
#include "DuvelaUI/Widgets/ContentSwap.h"

namespace duvela::windows {

namespace {

QWidget* closeRow(const std::function<void()>& onClose) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addStretch(1);
    auto* button = new ui::MacTextButton(QString::fromStdString(dragTryTexts::close()));
    QObject::connect(button, &QAbstractButton::clicked, row, [onClose] {
        if (onClose) onClose();
    });
    layout->addWidget(button);
    return row;
}

QWidget* heading(const std::string& text, std::optional<std::string> symbol) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    if (symbol)
        layout->addWidget(new panes::SymbolBox(*symbol, 15, ui::FontWeight::semibold, Duvela::text,
                                               QSize(18, 20)));
    auto* label = panes::plainLabel(text, 15, ui::FontWeight::semibold, Duvela::text, true);
    layout->addWidget(label, 1);
    // The row is the one heading a screen reader meets; its text is not read a second time.
    ui::hideFromScreenReaders(label);
    row->setAccessibleName(QString::fromStdString(text));
    ui::markHeading(row);
    return row;
}

QWidget* section(const std::string& title, QWidget* tiles) {
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(panes::plainLabel(title, 12, ui::FontWeight::semibold, Duvela::text));
    layout->addWidget(tiles);
    return box;
}

// The tile callbacks hold the model weakly, so a click after it has gone does nothing. They carry
// their own copy of the lists the tiles were made from: index 1 means the second choice as it was
// drawn, even if the model would list them differently by then.
QWidget* firstSetupChoices(const std::shared_ptr<MacAppModel>& model) {
    const auto choices = FirstSetupChoicesModel::of(*model);
    const std::weak_ptr<MacAppModel> weak = model;
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    std::vector<panes::GlyphPainter> sizeGlyphs;
    for (const auto size : choices.textSizes)
        sizeGlyphs.push_back(panes::textGlyph("あ", panes::textSizeGlyphPoints(size)));
    layout->addWidget(
        section(dragTryTexts::textSizeTitle(),
                panes::optionTilesRow(choices.textSizeTiles, sizeGlyphs,
                                      [weak, sizes = choices.textSizes](std::size_t i) {
                                          if (auto m = weak.lock()) chooseTextSize(*m, sizes[i]);
                                      })));

    // Written out by hand, unlike the size glyphs, so the order (none, left, right) has to agree
    // with `choices.placements`, which the clicked index goes into.
    const std::vector<panes::GlyphPainter> sides = {panes::placementGlyph(std::nullopt),
                                                    panes::placementGlyph(PhonePlacement::left),
                                                    panes::placementGlyph(PhonePlacement::right)};
    layout->addWidget(
        section(dragTryTexts::placementTitle(),
                panes::optionTilesRow(choices.placementTiles, sides,
                                      [weak, all = choices.placements](std::size_t i) {
                                          if (auto m = weak.lock()) choosePlacement(*m, all[i]);
                                      })));
    layout->addWidget(panes::phraseLabel(dragTryTexts::laterNote(), 1, 11, ui::FontWeight::regular,
                                         Duvela::secondaryText));
    return box;
}

}  // namespace

DragTryView::DragTryView(std::shared_ptr<DragTryState> state, PhoneSide side,
                         std::shared_ptr<MacAppModel> model, std::function<void()> onClose,
                         QWidget* parent)
    : QWidget(parent),
      state_(std::move(state)),
      side_(side),
      model_(std::move(model)),
      onClose_(std::move(onClose)) {
    setFixedWidth(viewWidth);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::black);
    setPalette(palette);
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    // The state offers no way to stop observing and may outlive the view, so the callback holds a
    // guarded pointer that turns null when the view is destroyed.
    QPointer<DragTryView> self(this);
    state_->observe([self] {
        if (self) self->rebuild();
    });
    // The destructor gives this subscription back. With a null model there is none, and the state
    // alone drives rebuilds.
    if (const auto model = model_.lock())
        subscription_ = model->subscribe([self] {
            if (self) self->rebuild();
        });
    rebuild();
}

DragTryView::~DragTryView() {
    if (const auto model = model_.lock(); model && subscription_)
        model->unsubscribe(*subscription_);
}

// Without a model the choices are empty, as build() then leaves them out. A further value that
// build() reads has to be added here, or its changes will not redraw the content.
DragTryView::Shown DragTryView::shown() const {
    const auto model = model_.lock();
    if (!model) return {state_->done(), {}, {}, {}, false};
    const auto choices = FirstSetupChoicesModel::of(*model);
    std::vector<bool> sizes, places;
    for (const auto& tile : choices.textSizeTiles) sizes.push_back(tile.selected);
    for (const auto& tile : choices.placementTiles) places.push_back(tile.selected);
    return {state_->done(), choices.textSizes, sizes, places,
            model->state().live.receiverWantsTouch};
}

// On the first call `builtFor_` is empty and equals no value, so the content is built in either
// state. Later, picking the second of two sizes turns {true, false} into {false, true} and swaps
// the content, while a change that leaves the tuple equal keeps the widgets.
void DragTryView::rebuild() {
    const auto now = shown();
    if (builtFor_ == now) return;
    builtFor_ = now;
    content_ = ui::swapContent(layout_, content_, build());
}

QWidget* DragTryView::build() {
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);
    if (!state_->done()) {
        layout->addWidget(heading(dragTryTexts::title(), std::nullopt));
        layout->addWidget(panes::phraseLabel(dragTryTexts::dragBack(), 1, 12,
                                             ui::FontWeight::regular, Duvela::secondaryText));
        layout->addWidget(panes::phraseLabel(dragTryTexts::fillScreen(), 1, 11,
                                             ui::FontWeight::regular, Duvela::secondaryText));
    } else {
        layout->addWidget(heading(dragTryTexts::doneTitle(), "checkmark.circle.fill"));
        layout->addWidget(panes::phraseLabel(phoneSideDragHint(side_), 1, 12,
                                             ui::FontWeight::regular, Duvela::secondaryText));
        if (const auto model = model_.lock()) {
            layout->addWidget(firstSetupChoices(model));
            if (!model->state().live.receiverWantsTouch)
                layout->addWidget(panes::phraseLabel(dragTryTexts::touchLater(), 1, 11,
                                                     ui::FontWeight::regular,
                                                     Duvela::secondaryText));
        }
    }
    layout->addWidget(closeRow(onClose_));
    return column;
}

// The height of wrapped text depends on its width, so such a layout is asked at 320; the column's
// margins of 20 on each side leave 280 of that to the content.
int DragTryView::fittingHeight() const {
    return layout_->hasHeightForWidth() ? layout_->totalHeightForWidth(viewWidth)
                                        : layout_->totalSizeHint().height();
}

// A press that a child accepts, such as one on a button, does not get here. The system move needs
// a native window and may be refused by the platform; the press then gets the default handling.
void DragTryView::mousePressEvent(QMouseEvent* event) {
    // The background moves the window, as the title bar does.
    if (event->button() == Qt::LeftButton)
        if (auto* handle = window()->windowHandle(); handle && handle->startSystemMove()) {
            event->accept();
            return;
        }
    QWidget::mousePressEvent(event);
}

DragTryQtWindow::DragTryQtWindow(DragTryView* view, std::function<void()> onClose,
                                 std::function<void()> onScreenChanged)
    : QWidget(nullptr, fixedSizeWindow),
      view_(view),
      onClose_(std::move(onClose)),
      onScreenChanged_(std::move(onScreenChanged)) {
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::black);
    setPalette(palette);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(view_);
}

void DragTryQtWindow::fitContent() {
    view_->setFixedHeight(view_->fittingHeight());
    adjustSize();
    // Grown where the person dragged it (the first-setup choices come once it is on a screen of
    // this computer), it keeps that place as far as the work area of that screen lets its whole
    // frame stay on it. On no screen the desktop knows, it stays where it is.
    if (!isVisible() || isMinimized() || !windowHandle()) return;
    const QRect frame = frameGeometry();
    const QScreen* screen = QGuiApplication::screenAt(frame.center());
    if (!screen) return;
    // A frame past an edge is pushed back just far enough: on a work area from 0 to 1080, one 500
    // high at y 700 goes to 1080 - 500 = 580. One taller than the area starts at its top. The
    // native window is placed by its inside, hence the offset added to this corner below.
    const QPoint inside =
        FramePlacement::inside(frame.topLeft(), frame.size(), screen->availableGeometry());
    if (inside == frame.topLeft()) return;
    // The whole geometry in one request: a move alone could carry the size before this one.
    windowHandle()->setGeometry(QRect(inside + (geometry().topLeft() - frame.topLeft()), size()));
}

// The close button holds its own copy of the close callback, which clearing these two does not
// reach. Disabling the window disables the button too, so a click before the deletion goes
// nowhere.
void DragTryQtWindow::forgetController() {
    onClose_ = nullptr;
    onScreenChanged_ = nullptr;
    setEnabled(false);
}

void DragTryQtWindow::closeEvent(QCloseEvent* event) {
    // The window manager's close box: the same as the close button.
    event->ignore();
    if (onClose_) onClose_();
}

void DragTryQtWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The native window whose signal is followed does not exist yet in the constructor. The flag
    // keeps a second showing from connecting again, which would report each change twice.
    if (screenFollowed_ || !windowHandle()) return;
    screenFollowed_ = true;
    connect(windowHandle(), &QWindow::screenChanged, this, [this] {
        if (onScreenChanged_) onScreenChanged_();
    });
}

// The callbacks go first, so nothing that hiding sets off comes back to the controller. Deletion
// waits for the event loop, since this may run inside a click or close event of the same window.
QtDragTryWindow::~QtDragTryWindow() {
    if (window_) {
        window_->forgetController();
        window_->hide();
        window_->deleteLater();
    }
}

// Although const, this resizes the window: the content is fitted first, so the size returned
// belongs to what is shown now.
std::pair<double, double> QtDragTryWindow::fittingSize() const {
    if (!window_) return {0, 0};
    window_->fitContent();
    return {static_cast<double>(window_->width()), static_cast<double>(window_->height())};
}

RectValue QtDragTryWindow::frame() const {
    if (!window_) return {};
    const QRect g = window_->geometry();
    return {static_cast<double>(g.x()), static_cast<double>(g.y()), static_cast<double>(g.width()),
            static_cast<double>(g.height())};
}

// Moved before it is shown, so that it does not first appear at a default place. Fractions are
// dropped: 640.5 becomes 640.
void QtDragTryWindow::showAt(double x, double y) {
    if (!window_) return;
    window_->move(static_cast<int>(x), static_cast<int>(y));
    window_->show();
    window_->raise();
}

void QtDragTryWindow::fitContent() {
    if (window_) window_->fitContent();
}

std::unique_ptr<QWidget> dragTryDemoContent(std::string_view scene,
                                            std::shared_ptr<MacAppModel> model) {
    if (scene != "drag-try" && scene != "drag-try-done") return nullptr;
    auto state = std::make_shared<DragTryState>();
    // Marked before the view exists, so its first build already shows the done content.
    if (scene == "drag-try-done") state->markDone();
    auto view =
        std::make_unique<DragTryView>(std::move(state), PhoneSide::right, std::move(model), [] {});
    view->setFixedHeight(view->fittingHeight());
    return view;
}

}  // namespace duvela::windows
