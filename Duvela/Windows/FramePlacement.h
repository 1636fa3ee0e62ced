// Keeps one of the application's windows where it belongs, by its frame (the window manager's
// title bar and borders included): placed by a rule when asked, then placed again by the same rule
// whenever the window's size changes or its frame turns out other than was assumed, so a window
// that grows stays on its screen beside what it was opened from. A window the person has moved
// keeps its place instead, brought back inside its screen.
//
// The window fits its content to the room its screen's work area leaves inside the frame, and
// fits and is placed again whenever that room changes: the screen's size, its work area (a panel
// or tray appearing), another screen, or the frame the window manager gives it.
//
// Nothing moves while the window is minimised (a minimised X window that is moved is mapped again)
// or while the window manager is still framing it: the placement waits until the window is on the
// screen.
//
// Made by the window it places, as its child; main thread only.
#pragma once

#include <QMargins>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>

#include <functional>

class QScreen;
class QWidget;
class QWindow;

namespace duvela::windows {

class FramePlacement : public QObject {
  public:
    // The frame's top-left corner for a frame of `size`, in screen coordinates.
    using Rule = std::function<QPoint(const QSize& frame)>;
    // Sizes the window's content for `room`, the largest window (frame excluded) whose frame
    // lies on the work area.
    using Fit = std::function<void(const QSize& room)>;

    explicit FramePlacement(QWidget& window);

    // Places the window now by `rule`, and again by it after every change of its frame's size.
    void place(Rule rule);
    // `fit` is asked before the window is placed, and again each time the room changes.
    void fitTo(Fit fit);
    // The room on the work area of the window's screen, inside the frame.
    QSize room() const;

    // Centred on the available area of `screen` (the primary screen when it is gone), its top-left
    // corner inside that area.
    static Rule centredOn(QScreen* screen);
    // Centred on `screen` while the window is hidden; once it shows, a change of its size keeps
    // the frame where it was, moved only as far as the screen's edges ask: what the person looks
    // at stays under their eyes as the content changes.
    Rule centredWhenOpened(QScreen* screen);
    // `topLeft` moved as little as needed for a frame of `frame` to lie inside `area`; a frame
    // larger than the area (content that cannot shrink further) keeps its top-left corner, the
    // title bar, inside it.
    static QPoint inside(QPoint topLeft, const QSize& frame, const QRect& area);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // Shown, not minimised and exposed: the window manager has framed it, when there is one.
    bool onScreen() const;
    // The window's frame margins: the window manager's while it is on the screen; before that,
    // the last ones any placed window of the application was given.
    QMargins frameMargins() const;
    QScreen* screen() const;
    void apply();
    void fit();
    void watchNativeWindow();
    void followScreen(QScreen* screen);
    void screenChanged();
    void noteMove();
    void onExposed();

    QWidget& window_;
    QPointer<QWindow> watched_;
    QPointer<QScreen> followed_;
    QMetaObject::Connection geometryWatch_, workAreaWatch_;
    Rule rule_;
    Fit fit_;
    // The room the content was last fitted to.
    QSize fittedRoom_;
    QSize placedSize_;
    QMargins placedMargins_;
    QPoint placedAt_;
    // Placed before it was shown, with the frame assumed: checked once it is on the screen.
    bool checkFrame_ = false;
    // The frame has been seen where it was last put.
    bool confirmed_ = false;
    // The person moved the window since it was placed by its rule: it keeps its place.
    bool moved_ = false;
    // Asked while the window could not move: done once it is on the screen.
    bool pending_ = false;
    // Where the frame was when the last placement asked it to move.
    QPoint departedFrom_;
    // Put back there since the window's size last changed.
    bool movedBack_ = false;
};

}  // namespace duvela::windows
