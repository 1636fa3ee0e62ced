/*
 * Shows the updater's states in one window that is made on the first `show()` and reused. `show()`
 * sets what closing the window means, then either stores the state while the window is minimised
 * or has `fill()` replace the whole content with a new `UpdateView`. Buttons and the close handler
 * take copies of the actions at that moment, so `setActions()` has to come before `show()`. The
 * frame ignores close events, so it is `close()` that hides it.
 */
#include "Duvela/Windows/UpdateWindow.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QVBoxLayout>

#include "Duvela/Panel/Widgets/PanelPieces.h"
#include "Duvela/Windows/FramePlacement.h"
#include "Duvela/Windows/WindowLook.h"
#include "DuvelaUI/Widgets/Buttons.h"

namespace duvela::windows {

namespace {

constexpr int viewWidth = 460;

// Gives back an empty function when the owner did not set the action, so the caller has to check
// before running it.
std::function<void()> actionOf(const UpdateWindowActions& actions, UpdateWindowView::Action action,
                               const std::string& releaseNotes) {
    using A = UpdateWindowView::Action;
    switch (action) {
        case A::install:
            return actions.install;
        case A::later:
            return actions.later;
        case A::skip:
            return actions.skip;
        case A::cancel:
            return actions.cancel;
        case A::relaunch:
            return actions.relaunch;
        case A::retry:
            return actions.retry;
        case A::releaseNotes:
            if (!actions.openReleaseNotes) return {};
            // The notes are captured by value because the click comes long after the state passed
            // to the view may be gone.
            return [open = actions.openReleaseNotes, releaseNotes] { open(releaseNotes); };
    }
    return {};
}

// The window itself: closing it by the window manager is the "あとで" of its state.
class UpdateWindowFrame : public QWidget {
  public:
    explicit UpdateWindowFrame(std::function<void()> restored)
        : QWidget(nullptr, fixedSizeWindow),
          restored_(std::move(restored)),
          placement_(new FramePlacement(*this)) {}
    void setClosed(std::function<void()> closed) { closed_ = std::move(closed); }
    FramePlacement& placement() { return *placement_; }

  protected:
    void closeEvent(QCloseEvent* event) override {
        // An ignored close event leaves the window on screen. What happens next is up to the
        // action, which leads to `close()` or to a further state.
        event->ignore();
        if (closed_) closed_();
    }
    void changeEvent(QEvent* event) override {
        QWidget::changeEvent(event);
        if (event->type() != QEvent::WindowStateChange) return;
        const auto* change = static_cast<QWindowStateChangeEvent*>(event);
        // Both halves are needed: the old state must contain the minimised flag and the new one
        // must not. Maximising or a change of full screen therefore does not count as a restore.
        if ((change->oldState() & Qt::WindowMinimized) && !isMinimized() && restored_) restored_();
    }

  private:
    std::function<void()> closed_;
    std::function<void()> restored_;
    FramePlacement* placement_;
};

}  // namespace

// Everything is read from the state and copied from the actions during construction; the view
// keeps no reference to either and is not updated afterwards. A new state needs a new view.
UpdateView::UpdateView(const UpdateWindowState& state, const UpdateWindowActions& actions,
                       QWidget* parent)
    : QWidget(parent) {
    const auto view = UpdateWindowView::of(state);
    setObjectName("updateView");
    blackBackground(*this);
    setFixedWidth(viewWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(22, 20, 22, 18);
    column->setSpacing(10);
    auto* title = panel::plainLabel(view.title, 15, ui::FontWeight::semibold, Duvela::text, true);
    title->setObjectName("updateTitle");
    column->addWidget(title);
    for (const auto& line : view.lines)
        column->addWidget(
            panel::plainLabel(line, 12, ui::FontWeight::regular, Duvela::secondaryText, true));
    if (view.progress) {
        auto* bar = new QProgressBar;
        bar->setObjectName("updateProgress");
        bar->setTextVisible(false);
        bar->setFixedHeight(6);
        if (*view.progress < 0) {
            // An empty range makes Qt draw a busy bar without a position, which is how a negative
            // progress is shown.
            bar->setRange(0, 0);
        } else {
            bar->setRange(0, 1000);
            // The bar counts in thousandths, so a progress of 0.425 becomes 425; the fraction
            // below that is cut off.
            bar->setValue(static_cast<int>(*view.progress * 1000));
        }
        bar->setStyleSheet(
            "QProgressBar { background: rgba(255,255,255,0.12); border: none; border-radius: 3px; }"
            "QProgressBar::chunk { background: white; border-radius: 3px; }");
        column->addWidget(bar);
        if (!view.progressText.empty())
            column->addWidget(panel::plainLabel(view.progressText, 11, ui::FontWeight::regular,
                                                Duvela::secondaryText));
    }
    // The release notes are a link under the text; of the others, the ones that go no further
    // sit apart on the left and the default one is last.
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    // Set once the skip button is in the row, so that the next button is preceded by a stretch.
    // Skip, later and install give skip, stretch, later, install. Without a skip button the empty
    // row gets the stretch first, which moves the buttons to the right; the stretch itself then
    // counts as an item, so no second one follows.
    bool apart = false;
    for (const auto& button : view.buttons) {
        const auto run = actionOf(actions, button.action, state.releaseNotes);
        const auto clicked = [run] {
            // Calling an empty `std::function` throws, hence the check.
            if (run) run();
        };
        const auto title = QString::fromStdString(button.title);
        if (button.action == UpdateWindowView::Action::releaseNotes) {
            auto* link = new ui::MacTextButton(title, std::string("list.bullet.rectangle"));
            QObject::connect(link, &QAbstractButton::clicked, this, clicked);
            // The link goes straight into the column while the button row is added only after the
            // loop, so the link ends up above the buttons wherever it stands in the list.
            column->addWidget(link, 0, Qt::AlignLeft);
            continue;
        }
        auto* b = new ui::MacPrimaryButton(title, button.isDefault);
        QObject::connect(b, &QAbstractButton::clicked, this, clicked);
        if (button.action == UpdateWindowView::Action::skip) {
            row->addWidget(b);
            apart = true;
            continue;
        }
        if (apart || row->count() == 0) {
            row->addStretch(1);
            apart = false;
        }
        row->addWidget(b);
    }
    column->addSpacing(4);
    column->addLayout(row);
}

QtUpdateWindows::QtUpdateWindows() = default;

QtUpdateWindows::~QtUpdateWindows() {
    // The frame has no parent, so nothing else frees it. The pointer reads null if the window is
    // already gone, and deleting null does nothing.
    delete window_.data();
}

void QtUpdateWindows::setActions(UpdateWindowActions actions) {
    // Content that is already built keeps its copies of the old actions until the next `fill()`.
    actions_ = std::move(actions);
}

void QtUpdateWindows::show(const UpdateWindowState& state) {
    if (!window_) {
        auto* frame = new UpdateWindowFrame([this] {
            // What changed while it was minimised shows once the person brings it back.
            if (!stale_) return;
            const auto latest = std::move(*stale_);
            // Emptied before the refill, so a later restore without a new state leaves the content
            // alone.
            stale_.reset();
            fill(latest);
        });
        frame->setObjectName("updateWindow");
        frame->setWindowTitle("Duvela のアップデート");
        blackBackground(*frame);
        auto* layout = new QVBoxLayout(frame);
        layout->setContentsMargins(0, 0, 0, 0);
        // The window takes the size its content asks for and cannot be resized by hand, so it
        // follows each new view.
        layout->setSizeConstraint(QLayout::SetFixedSize);
        window_ = frame;
    }
    // The cast holds because `window_` is only ever given an `UpdateWindowFrame`.
    auto* frame = static_cast<UpdateWindowFrame*>(window_.data());
    // Closing the window stops what can be stopped and otherwise is "あとで".
    frame->setClosed(state.kind == UpdateWindowState::Kind::checking ||
                             state.kind == UpdateWindowState::Kind::downloading
                         ? actions_.cancel
                         : actions_.later);
    // Minimised, it stays down: a new content would map it again.
    if (frame->isMinimized()) {
        // Only the newest state is kept; each one that arrives while minimised replaces the one
        // before.
        stale_ = state;
        return;
    }
    // A new step comes to the front; the download's progress only changes what it shows.
    const bool newStep = !frame->isVisible() || shownKind_ != state.kind;
    // `fill()` overwrites `shownKind_`, so `newStep` has to be worked out before this call.
    fill(state);
    // Going from checking to found raises the window, while a download moving from 10 to 20
    // percent stops here and does not take the focus.
    if (!newStep) return;
    // Placed only when it is about to open, so a window already on screen is not centred again at
    // each step.
    if (!frame->isVisible())
        frame->placement().place(frame->placement().centredWhenOpened(nullptr));
    frame->show();
    frame->raise();
    frame->activateWindow();
}

void QtUpdateWindows::fill(const UpdateWindowState& state) {
    if (!window_) return;
    auto* layout = window_->layout();
    while (auto* item = layout->takeAt(0)) {
        // A layout item does not own its widget, so both have to be deleted.
        delete item->widget();
        delete item;
    }
    layout->addWidget(new UpdateView(state, actions_));
    window_->adjustSize();
    shownKind_ = state.kind;
}

void QtUpdateWindows::close() {
    // Hidden rather than closed, since a close event would run the close action instead. The next
    // `show()` finds the window invisible and treats its state as a new step.
    if (window_) window_->hide();
}

}  // namespace duvela::windows
