/*
 * Shows the pairing code in a floating window of its own and keeps that window in step with the
 * model. The slot's open() creates or revives the window, registers its pairing screen, places it
 * and brings it forward. The view inside picks one state from the model and the pairing facts and
 * builds its widgets for it, shrinking them when the placement reports less height. Show and hide
 * events open and end the screen under one shared name, with minimising kept apart from closing.
 * The close button, Escape and the automatic close go through one callback to the slot, which
 * forgets the window; the close box leaves it for the next open().
 */
#include "Duvela/Windows/AddIPhoneWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHideEvent>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QVBoxLayout>

#include "Duvela/Panel/Widgets/PanelPieces.h"
#include "Duvela/Windows/WindowLook.h"
#include "DuvelaUI/Core/Localized.h"
#include "DuvelaUI/Widgets/Accessibility.h"
#include "DuvelaUI/Widgets/Buttons.h"
#include "DuvelaUI/Widgets/Keyboard.h"
#include "DuvelaUI/Widgets/PhraseTextWidget.h"

namespace duvela::windows {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// The name given to openScreen and closeScreen. showEvent looks for PairingScreens::windowScreen
// among the viewers, so the two have to agree for a restore to be recognised.
const char* const windowScreen = "window";

ui::PhraseTextWidget* secondaryPhrase(const std::string& marked, double spacing) {
    auto* text =
        panel::phraseLabel(marked, spacing, 13, ui::FontWeight::regular, Duvela::secondaryText);
    text->setCentred(true);
    return text;
}

}  // namespace

LargePairingView::LargePairingView(std::shared_ptr<MacAppModel> model, WindowActions actions,
                                   std::function<void()> onClose, QWidget* parent)
    : ModelPane(model, {}, parent),
      windowActions_(std::move(actions)),
      onClose_(std::make_shared<std::function<void()>>(std::move(onClose))),
      autoClose_(model, [close = std::weak_ptr<std::function<void()>>(onClose_)] {
          // The automatic close holds the callback weakly: once the view and its button have gone,
          // lock() gives null and nothing is called. While the call runs, the locked pointer keeps
          // the function alive. The initialiser reads onClose_, so onClose_ must stay declared
          // before autoClose_ in the class.
          if (auto call = close.lock(); call && *call) (*call)();
      }) {
    setFixedWidth(contentWidth);
    blackBackground(*this);
    // A virtual call from the base constructor would not reach this class's build(), which also
    // reads windowActions_ and room_. Here all members are ready.
    rebuild();
}

void LargePairingView::showEvent(QShowEvent* event) {
    ModelPane::showEvent(event);
    // A restore from the task bar shows again what never closed, unless the watchdog closed the
    // screens while nobody saw them: then the window opens its screen again, as a new showing.
    // Either way its screen catches up: a pairing that could not start unseen starts now.
    const bool restore = event->spontaneous() && model_->state().pairingScreens.viewers.contains(
                                                     std::string(PairingScreens::windowScreen));
    // The announcement may still be held at this point: minimising leaves hideEvent before its
    // reset, and if the screen was then taken out of the viewers, the return counts as a new
    // showing. The check keeps the existing one instead of starting a second.
    if (!restore && !announcement_) announcement_.emplace(model_, false);
    if (windowActions_.pairing.openScreen) windowActions_.pairing.openScreen(windowScreen);
    if (!restore) model_->checkFirewall(true);
}

void LargePairingView::hideEvent(QHideEvent* event) {
    ModelPane::hideEvent(event);
    // Minimising hides the window without closing it: its pairing goes on, and the watchdog
    // learns that nobody sees the code from `PairingWindowSlot::visible`.
    if (event->spontaneous()) return;
    // A closed window may be kept for the next open; until then the pane alone speaks.
    announcement_.reset();
    // This also covers a plain hide() with no close event, such as the one in the slot's
    // destructor. After the close box, closeEvent has already made this call, so closeScreen has
    // to bear being called twice for one closing.
    if (windowActions_.pairing.closeScreen) windowActions_.pairing.closeScreen(windowScreen);
}

void LargePairingView::rebuilt() {
    // The state changed under the keys: they follow the window's default control ("QR を表示"
    // once the code has come) unless the person has moved them.
    if (isVisible()) ui::focusDefaultControl(window());
}

// The value holds the two inputs that stateArea chooses and draws by, with the facts asked for at
// the same codeSide. The height in room_ is not part of it, which is why fitHeight calls rebuild()
// itself.
ui::ViewValue LargePairingView::viewValue() const {
    return ui::ViewValue(std::pair(stateAsShown(), windowActions_.pairing.facts(codeSide)));
}

void LargePairingView::fitHeight(std::optional<int> height) {
    // The same height again must not replace the widgets on screen, since a rebuild makes all of
    // them anew.
    if (height == room_) return;
    room_ = height;
    rebuild();
}

// Measures at full size first, then spends the excess in two steps. With a state whose height
// follows the square, 100 too much gives a square of 396 - 100 = 296 and the view fits. With 250
// too much, 146 is raised to 212, which saves 184, and the remaining 66 is taken from the
// scrolling body.
QWidget* LargePairingView::build() {
    // At full size when the screen has the room; on a shorter one the state area's square
    // shrinks, no smaller than the pane's, and what still does not fit scrolls above the Mac's
    // name and "閉じる", which stay in view.
    QWidget* root = build(fullSquare);
    if (!room_) return root;
    int excess = root->sizeHint().height() - *room_;
    if (excess > 0) {
        // The first tree has no parent yet, so it can be deleted at once. This leaves body_
        // dangling until the next build(int) sets it again; nothing may use body_ in between.
        delete root;
        root = build(std::max(smallestSquare, fullSquare - excess));
        excess = root->sizeHint().height() - *room_;
    }
    // body_ already has its real height before any layout has run, because build(int) gave it a
    // fixed size. The floor of 0 is for a room too short even for the name and the button.
    if (excess > 0) body_->setFixedHeight(std::max(0, body_->height() - excess));
    return root;
}

QWidget* LargePairingView::build(int square) {
    auto* body = new QWidget;
    body->setObjectName("body");
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(28, 28, 28, 0);
    column->setSpacing(18);
    auto* title =
        panel::plainLabel(localized({"iPhone を追加"}), 19, ui::FontWeight::bold, Duvela::text);
    title->setObjectName("title");
    ui::markHeading(title);
    column->addWidget(title, 0, Qt::AlignHCenter);
    column->addWidget(secondaryPhrase(
        localized({"iPhone の|Duvela で|「QR を読み取る」を|押し、|この QR を|写します。|"
                   "このウインドウを|開いている間だけ|使えます。"}),
        5));
    stateArea(column, square);
    body->setFixedWidth(contentWidth);
    // The phrases wrap, so the height depends on the width: it is asked for at contentWidth where
    // the layout can tell, and taken from the size hint otherwise. The width has to be fixed
    // first.
    body->resize(contentWidth, body->hasHeightForWidth() ? body->heightForWidth(contentWidth)
                                                         : body->sizeHint().height());

    auto* root = new QWidget;
    auto* rootColumn = new QVBoxLayout(root);
    rootColumn->setContentsMargins(0, 0, 0, 28);
    rootColumn->setSpacing(18);
    body_ = new QScrollArea;
    body_->setObjectName("pairingBody");
    body_->setFrameShape(QFrame::NoFrame);
    body_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    body_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    body_->verticalScrollBar()->setStyleSheet(
        "QScrollBar:vertical { background: transparent; width: 6px; margin: 0; }"
        "QScrollBar::handle:vertical { background: rgba(255, 255, 255, 0.28); border-radius: 3px;"
        " min-height: 24px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }");
    // Not resizable means that the scroll area leaves the body at the size set above. Were it to
    // fit the body to the viewport, a shortened area would squeeze the content before scrolling
    // it.
    body_->setWidgetResizable(false);
    // Its parts take the focus, not the area: a tab stop of its own would lead nowhere.
    body_->setFocusPolicy(Qt::NoFocus);
    blackBackground(*body_->viewport());
    body_->setWidget(body);
    // Viewport and body start out equally high, so no scroll bar appears until build() cuts the
    // area's height.
    body_->setFixedSize(contentWidth, body->height());
    rootColumn->addWidget(body_);

    const auto& state = model_->state();
    auto* name = new panel::OneLineLabel(localized({"「"}) + state.computerName + localized({"」"}),
                                         13, ui::FontWeight::medium, Duvela::text);
    name->setObjectName("macName");
    name->setAlignment(Qt::AlignCenter);
    // The 56 is the body's left and right margin of 28 each, leaving 460 - 56 = 404, so the name
    // lines up with the content above it.
    name->setFixedWidth(contentWidth - 56);
    rootColumn->addWidget(name, 0, Qt::AlignHCenter);
    auto* close = new ui::MacGlassButton(qs(localized({"閉じる"})), std::nullopt,
                                         QKeySequence(Qt::Key_Escape));
    close->setObjectName("close");
    close->setFixedWidth(160);
    // The lambda shares ownership of the callback, so the function outlives its own call even if
    // that call lets go of the window.
    QObject::connect(close, &QAbstractButton::clicked, this, [call = onClose_] {
        if (*call) (*call)();
    });
    rootColumn->addWidget(close, 0, Qt::AlignHCenter);
    return root;
}

// Adds the widgets of the current state to the column and records that state in state_. Returns
// the first widget added.
QWidget* LargePairingView::stateArea(QVBoxLayout* column, int square) {
    const auto& ops = windowActions_.pairing;
    auto facts = ops.facts(codeSide);
    std::optional<PairingQRImage> code;
    if (facts.qrShown && ops.image) code = ops.image(codeSide);
    // Whether there is an image is decided by what was really fetched, not by what the facts said.
    // With qrShown set but no image, addIPhoneState passes over AddIPhoneState::qrShown and gives
    // qrHidden if there is a URL, otherwise unavailable or preparing. The dereference of `code`
    // further down relies on this.
    facts.hasImage = code.has_value();
    state_ = addIPhoneState(*model_, facts);
    const auto& state = model_->state();
    const double inner = contentWidth - 56;
    // The buttons hold the model weakly, so a click after the model has gone does nothing.
    std::weak_ptr<MacAppModel> weak = model_;
    QWidget* first = nullptr;
    const auto add = [&](QWidget* widget, Qt::Alignment align = {}) {
        if (!first) first = widget;
        column->addWidget(widget, 0, align);
    };
    switch (state_) {
        case AddIPhoneState::acceptingOff: {
            add(secondaryPhrase(localized({"QR を|出すには、|「iPhone からの|接続を受け入れる」を|"
                                           "オンにしてください。"}),
                                5));
            auto* on = new ui::MacPrimaryButton(qs(localized({"受け入れをオンにする"})), true);
            on->setObjectName("turnOnAccepting");
            on->setFixedWidth(220);
            on->setEnabled(!state.acceptGate.shuttingDown);
            QObject::connect(on, &QAbstractButton::clicked, this, [weak] {
                auto m = weak.lock();
                if (!m) return;
                // This button is drawn only while no start is pending, but one may have been set
                // between drawing and click. It is cancelled before the new start is made.
                m->cancelPendingAcceptStart();
                m->startAccepting(true, "macStopped");
            });
            add(on, Qt::AlignHCenter);
            break;
        }
        case AddIPhoneState::progress: {
            // addIPhoneState gives progress only when pairingWatch is set, and the dereference
            // depends on that order of checks.
            auto* view = pairingProgressView(model_, ops, state.pairingWatch->progress, 14, inner,
                                             windowActions_.reduceMotion, windowActions_.dispatch);
            view->setMinimumHeight(square);
            add(view);
            break;
        }
        case AddIPhoneState::noAddress: {
            // The text keeps its full height; the room around it keeps the window's size.
            auto* room = new QWidget;
            // 36 less than the square is the side of the code alone: 360 at full size, 176 at the
            // smallest.
            room->setMinimumHeight(square - 36);
            auto* centre = new QVBoxLayout(room);
            centre->setContentsMargins(0, 0, 0, 0);
            centre->addStretch(1);
            centre->addWidget(secondaryPhrase(
                localized({"この Mac の|ネットワークの|アドレスが|見つかりません。|Mac を|Wi-Fi "
                           "か|有線 LAN に|つなぐと、|QR が|出ます。"}),
                5));
            centre->addStretch(1);
            add(room);
            break;
        }
        case AddIPhoneState::expired: {
            auto* view = pairingExpiredView(model_, ops, 14);
            view->setMinimumHeight(square);
            add(view);
            break;
        }
        case AddIPhoneState::qrShown:
        case AddIPhoneState::qrHidden: {
            auto* notes = new QWidget;
            auto* notesColumn = new QVBoxLayout(notes);
            notesColumn->setContentsMargins(0, 0, 0, 0);
            notesColumn->setSpacing(18);
            addPairingBusyNotes(notesColumn, *model_, ops);
            // The notes are collected in a widget of their own because there may be none. An empty
            // one would still cost the column another 18 of spacing and would be returned as the
            // first widget, so it is deleted.
            if (notesColumn->count() > 0)
                add(notes);
            else
                delete notes;
            if (auto* blockers = connectionBlockers(*model_, inner, windowActions_.dispatch))
                add(blockers, Qt::AlignHCenter);
            if (state_ == AddIPhoneState::qrHidden) {
                // The hidden view takes the place of the block; the countdown and the hide button
                // below belong to a visible code and are skipped.
                add(pairingQRHiddenView(model_, ops, square, 14), Qt::AlignHCenter);
                break;
            }
            // The code gets the square less 18 on either side: 396 - 36 = 360, which is codeSide.
            // On a short screen only the drawn size shrinks, while the image is still requested
            // for codeSide.
            auto* block = new QRCodeBlock(moduleImage(*code), square - 36, 18, 18);
            block->setObjectName("qrBlock");
            block->setAccessibleName(
                qs(localized({"「"}) + state.computerName + localized({"」を登録する QR コード"})));
            add(block, Qt::AlignHCenter);
            add(new PairingQRCountdown(model_, ops));
            auto* hide =
                new ui::MacTextButton(qs(localized({"QR を隠す"})), std::string("eye.slash"));
            QObject::connect(hide, &QAbstractButton::clicked, this, [hideQR = ops.hide] {
                if (hideQR) hideQR();
            });
            add(hide, Qt::AlignHCenter);
            break;
        }
        case AddIPhoneState::unavailable: {
            auto* text = panel::plainLabel(localized({"QR を用意できませんでした。"}), 13,
                                           ui::FontWeight::regular, Duvela::secondaryText);
            text->setAlignment(Qt::AlignCenter);
            text->setFixedHeight(square - 36);
            add(text);
            auto* retry = new ui::MacGlassButton(qs(localized({"もう一度試す"})),
                                                 std::string("arrow.clockwise"));
            retry->setFixedWidth(180);
            // `ops` is a reference, but capturing it by value copies the actions themselves, so
            // the click does not depend on anything local to this call.
            QObject::connect(retry, &QAbstractButton::clicked, this, [weak, ops] {
                if (auto m = weak.lock()) ops.retry(*m);
            });
            add(retry, Qt::AlignHCenter);
            break;
        }
        case AddIPhoneState::preparing: {
            auto* box = new QWidget;
            // The spinner's box is as large as the code with its margin, so the window hardly
            // changes when the code arrives.
            box->setFixedSize(square, square);
            auto* centre = new QVBoxLayout(box);
            centre->addWidget(new PairingSpinner(windowActions_.reduceMotion), 0, Qt::AlignCenter);
            add(box, Qt::AlignHCenter);
            add(panel::plainLabel(localized({"QR を用意しています…"}), 13, ui::FontWeight::regular,
                                  Duvela::secondaryText),
                Qt::AlignHCenter);
            break;
        }
    }
    return first;
}

AddIPhoneWindow::AddIPhoneWindow(std::shared_ptr<MacAppModel> model, WindowActions actions,
                                 std::function<void()> onClose)
    : QWidget(nullptr, fixedSizeWindow | Qt::WindowStaysOnTopHint),
      model_(std::move(model)),
      actions_(std::move(actions)) {
    setObjectName("addIPhoneWindow");
    setWindowTitle(qs(localized({"iPhone を追加"})));
    blackBackground(*this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The window follows the layout's size hint at all times: it grows and shrinks with each
    // rebuild of the view, and it cannot be resized by hand.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    view_ = new LargePairingView(model_, actions_, std::move(onClose));
    layout->addWidget(view_);
    placement_ = new FramePlacement(*this);
    // The callback uses view_, so the view has to exist before the placement is given it. From
    // here on, a change of room reaches the view as a new height limit.
    placement_->fitTo([this](const QSize& room) { view_->fitHeight(room.height()); });
}

// The close box does not pass through onClose, so the slot still points to this window and open()
// shows the same one again.
void AddIPhoneWindow::closeEvent(QCloseEvent* event) {
    // The close box: the screen ends now, the window stays for the next open.
    if (actions_.pairing.closeScreen) actions_.pairing.closeScreen(windowScreen);
    QWidget::closeEvent(event);
}

PairingWindowSlot::PairingWindowSlot(std::shared_ptr<MacAppModel> model, WindowActions actions)
    : model_(std::move(model)), actions_(std::move(actions)) {}

PairingWindowSlot::~PairingWindowSlot() {
    // Hidden while whole: its screen ends before any part of it goes.
    if (window_) window_->hide();
    // The pointer is null if the window was never made or has already been deleted; deleting null
    // does nothing.
    delete window_.data();
}

AddIPhoneWindow* PairingWindowSlot::open(QWidget* anchor, bool reveal) {
    if (!window_) window_ = new AddIPhoneWindow(model_, actions_, [this] { close(); });
    // Asked for again, a minimised window comes back first: what follows changes it on screen.
    if (window_->isMinimized())
        window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
    // The showing below registers the screen through showEvent too, but a window already on screen
    // gets no show event, so this call is the one that counts there. It comes before the reveal,
    // so the code is not revealed ahead of its screen.
    if (actions_.pairing.openScreen) actions_.pairing.openScreen(windowScreen);
    if (reveal && !model_->state().pairingScreens.qrShown && actions_.pairing.reveal)
        actions_.pairing.reveal();
    window_->adjustSize();
    // The size is settled first, because the rule computes the corner from it. The anchor must be
    // read before the popup is closed below: once hidden, it would no longer count as visible and
    // the window would be centred instead of placed beside it.
    window_->placement().place(besideAnchor(anchor));
    // Opened from the tray's panel, placed beside it: the panel is a popup, which keeps the
    // keyboard and the pointer while it is open, so it closes before the window comes forward
    // to take the keys and the first click.
    if (QWidget* popup = anchor ? anchor->window() : nullptr;
        popup && popup->windowType() == Qt::Popup && popup->isVisible())
        popup->close();
    window_->show();
    window_->raise();
    window_->activateWindow();
    if (actions_.activate) actions_.activate();
    ui::focusDefaultControl(window_, true);
    return window_;
}

void PairingWindowSlot::close() {
    if (!window_) return;
    AddIPhoneWindow* window = window_;
    // Forgotten before it is closed: a call that comes back here during the closing returns at the
    // check above, and an open() from then on builds a new window.
    window_ = nullptr;
    window->close();
    // Its own button may be what called: the window goes once that click has finished.
    window->deleteLater();
}

FramePlacement::Rule PairingWindowSlot::besideAnchor(QWidget* anchor) {
    const bool shown = anchor && anchor->isVisible();
    QScreen* screen = shown ? anchor->screen() : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    std::optional<ScreenRect> anchorRect;
    if (shown) {
        // The frame is that of the anchor's whole top-level window, so the new window stands
        // beside the panel and does not cover the rest of it.
        const QRect a = anchor->window()->frameGeometry();
        anchorRect =
            ScreenRect{double(a.x()), double(a.y()), double(a.width()), double(a.height())};
    }
    const auto centred = FramePlacement::centredOn(screen);
    // The rule is kept and run again later, when the screen may have been unplugged. The QPointer
    // is then null, no visible area is passed, and the window is centred. The anchor's frame is
    // fixed now, while the available area is read afresh on each run.
    return [anchorRect, screen = QPointer<QScreen>(screen), centred](const QSize& frame) {
        std::optional<ScreenRect> visible;
        if (screen) {
            const QRect v = screen->availableGeometry();
            visible =
                ScreenRect{double(v.x()), double(v.y()), double(v.width()), double(v.height())};
        }
        // For a frame 460 wide and an anchor at x 1500, the window goes to 1500 - 12 - 460 = 1028.
        // With an anchor 320 wide at x 300, the left side would give -172, so on a screen starting
        // at 0 it goes right, to 300 + 320 + 12 = 632, if it fits there.
        const auto origin = placePairingWindow(frame.width(), frame.height(), anchorRect, visible);
        if (!origin) return centred(frame);
        return QPoint(static_cast<int>(origin->x), static_cast<int>(origin->y));
    };
}

}  // namespace duvela::windows
