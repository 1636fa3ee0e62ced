#include "Duvela/Windows/FramePlacement.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace duvela::windows {

namespace {

// The application's windows all wear the same decorations: the frame one of them was given is
// the best guess for the next, before the window manager has framed it.
QMargins& lastFrameMargins() {
    static QMargins margins;
    return margins;
}

}  // namespace

FramePlacement::FramePlacement(QWidget& window) : QObject(&window), window_(window) {
    // Moved before its native window exists, a window is created to be placed by its frame
    // (north-west gravity on X): a position given before the window manager framed it is then
    // where the frame goes, not where the frame's inside goes.
    if (!window_.testAttribute(Qt::WA_WState_Created)) window_.move(window_.pos());
    window_.installEventFilter(this);
}

void FramePlacement::place(Rule rule) {
    rule_ = std::move(rule);
    moved_ = false;
    apply();
}

void FramePlacement::fitTo(Fit fit) {
    fit_ = std::move(fit);
    fittedRoom_ = QSize();
}

QScreen* FramePlacement::screen() const {
    return window_.screen() ? window_.screen() : QGuiApplication::primaryScreen();
}

QSize FramePlacement::room() const {
    QScreen* on = screen();
    if (!on) return {QWIDGETSIZE_MAX, QWIDGETSIZE_MAX};
    return on->availableGeometry().size().shrunkBy(frameMargins());
}

FramePlacement::Rule FramePlacement::centredOn(QScreen* screen) {
    return [screen = QPointer<QScreen>(screen)](const QSize& frame) {
        QScreen* on = screen ? screen.data() : QGuiApplication::primaryScreen();
        if (!on) return QPoint(0, 0);
        const QRect area = on->availableGeometry();
        const QPoint centred = area.center() - QPoint(frame.width() / 2, frame.height() / 2);
        return inside(centred, frame, area);
    };
}

FramePlacement::Rule FramePlacement::centredWhenOpened(QScreen* screen) {
    const Rule centred = centredOn(screen);
    return [this, centred](const QSize& frame) {
        QScreen* on = window_.screen() ? window_.screen() : QGuiApplication::primaryScreen();
        if (!window_.isVisible() || !on) return centred(frame);
        return inside(placedAt_, frame, on->availableGeometry());
    };
}

QPoint FramePlacement::inside(QPoint topLeft, const QSize& frame, const QRect& area) {
    const int x = std::max(area.left(), std::min(topLeft.x(), area.right() + 1 - frame.width()));
    const int y = std::max(area.top(), std::min(topLeft.y(), area.bottom() + 1 - frame.height()));
    return {x, y};
}

bool FramePlacement::onScreen() const {
    const QWindow* handle = window_.windowHandle();
    return handle && window_.isVisible() && !window_.isMinimized() && handle->isExposed();
}

QMargins FramePlacement::frameMargins() const {
    if (onScreen()) {
        // On the screen the frame is known; without a window manager there is none.
        const QMargins margins = window_.windowHandle()->frameMargins();
        if (!margins.isNull()) lastFrameMargins() = margins;
        return margins;
    }
    return lastFrameMargins();
}

void FramePlacement::apply() {
    if (!rule_) return;
    // Minimised, a window that is moved is mapped again; shown but not on the screen yet, a move
    // races the window manager's framing of it. Either waits until the window is on the screen.
    if (window_.isVisible() && !onScreen()) {
        pending_ = true;
        watchNativeWindow();
        return;
    }
    pending_ = false;
    fit();
    placedMargins_ = frameMargins();
    placedSize_ = window_.size();
    const QSize frame = placedSize_.grownBy(placedMargins_);
    const bool shown = window_.isVisible();
    QScreen* screen = this->screen();
    placedAt_ = moved_ && shown && screen ? inside(placedAt_, frame, screen->availableGeometry())
                                          : rule_(frame);
    // Whatever the rule says, the frame goes on the work area of the screen it lands on: a rule's
    // anchor may lie off a screen that has since shrunk.
    if (QScreen* target = QGuiApplication::screenAt(QRect(placedAt_, frame).center()))
        screen = target;
    if (screen) placedAt_ = inside(placedAt_, frame, screen->availableGeometry());
    checkFrame_ = !shown;
    confirmed_ = false;
    if (!shown) return window_.move(placedAt_);
    if (window_.frameGeometry().topLeft() == placedAt_) {
        confirmed_ = true;
        return;
    }
    // The whole geometry in one request: a move alone would carry the size the native window last
    // confirmed, which may be the one before a resize still under way, and undo it.
    departedFrom_ = window_.frameGeometry().topLeft();
    const QPoint inside = placedAt_ + QPoint(placedMargins_.left(), placedMargins_.top());
    window_.windowHandle()->setGeometry(QRect(inside, window_.size()));
}

void FramePlacement::fit() {
    if (!fit_) return;
    const QSize room = this->room();
    if (room == fittedRoom_) return;
    fittedRoom_ = room;
    fit_(room);
}

void FramePlacement::watchNativeWindow() {
    QWindow* handle = window_.windowHandle();
    if (!handle || handle == watched_) return;
    watched_ = handle;
    handle->installEventFilter(this);
    connect(handle, &QWindow::screenChanged, this, [this](QScreen* screen) {
        followScreen(screen);
        screenChanged();
    });
    followScreen(handle->screen());
}

void FramePlacement::followScreen(QScreen* screen) {
    if (screen == followed_) return;
    disconnect(geometryWatch_);
    disconnect(workAreaWatch_);
    followed_ = screen;
    if (!screen) return;
    geometryWatch_ = connect(screen, &QScreen::geometryChanged, this, [this] { screenChanged(); });
    workAreaWatch_ =
        connect(screen, &QScreen::availableGeometryChanged, this, [this] { screenChanged(); });
}

void FramePlacement::screenChanged() {
    if (!rule_) return;
    // Hidden, minimised or not framed yet, it fits and is placed once it is on the screen again.
    if (!onScreen()) {
        pending_ = true;
        return;
    }
    apply();
}

bool FramePlacement::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &window_) {
        if (event->type() == QEvent::Show) watchNativeWindow();
        if (event->type() == QEvent::Move) noteMove();
        if (event->type() == QEvent::Resize) movedBack_ = false;
        // After the resize has gone out: a placement asked for before it would be undone by it.
        if (event->type() == QEvent::Resize && window_.size() != placedSize_)
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (window_.size() != placedSize_) apply();
                },
                Qt::QueuedConnection);
        return false;
    }
    if (watched != watched_ || event->type() != QEvent::Expose) return false;
    // Expose is delivered before the window learns it; the check runs once it has.
    QMetaObject::invokeMethod(
        this, [this] { onExposed(); }, Qt::QueuedConnection);
    return false;
}

void FramePlacement::noteMove() {
    if (!onScreen()) return;
    const QPoint at = window_.frameGeometry().topLeft();
    // Until the frame has been where it was put, a move is the way there (or a step the window
    // manager took before it); after that, one the person made.
    if (!confirmed_) {
        confirmed_ = at == placedAt_;
        return;
    }
    if (at == placedAt_) return;
    // Back where the last placement took it from: a resize of the window's own, sent before that
    // placement was seen, carried the old position with the new size. Not the person's move: the
    // window is placed again, once for each change of its size.
    if (at == departedFrom_ && !movedBack_) {
        movedBack_ = true;
        confirmed_ = false;
        QMetaObject::invokeMethod(
            this, [this] { apply(); }, Qt::QueuedConnection);
        return;
    }
    placedAt_ = at;
    moved_ = true;
}

void FramePlacement::onExposed() {
    if (!onScreen()) return;
    if (pending_) return apply();
    // Placed before it was shown, with the frame assumed: now the frame is known.
    if (!checkFrame_) return;
    checkFrame_ = false;
    if (window_.frameGeometry().topLeft() != placedAt_ || frameMargins() != placedMargins_) apply();
}

}  // namespace duvela::windows
