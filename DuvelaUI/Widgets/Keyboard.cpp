#include "DuvelaUI/Widgets/Keyboard.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <algorithm>
#include <utility>

#include "DuvelaUI/Core/Theme.h"
#include "DuvelaUI/Widgets/Accessibility.h"
#include "DuvelaUI/Widgets/Buttons.h"
#include "DuvelaUI/Widgets/Fonts.h"

namespace duvela::ui {

namespace {

constexpr const char* chosenFocusProperty = "duvelaFocusChosen";
constexpr const char* outsideRingProperty = "duvelaOutsideRing";
// Room enough for the ring and a gap of the surroundings between it and the part's words, which
// run to the part's edges.
constexpr int outsideMargin = 5;
constexpr double ringWidth = 2;

// The accent's ring, drawn just inside `outline`.
void strokeRing(QPainter& painter, const QRectF& outline, double radius) {
    const QRectF r = outline.adjusted(ringWidth / 2, ringWidth / 2, -ringWidth / 2, -ringWidth / 2);
    const double corner =
        std::max(0.0, std::min(radius - ringWidth / 2, std::min(r.width(), r.height()) / 2));
    painter.setPen(QPen(toQColor(Duvela::glow), ringWidth));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(r, corner, corner);
}

// The ring of a part without a face: a widget of its own over the part's surroundings, in the
// nearest container with room for it around the part (and never beyond a scrolled view).
class OutsideRing : public QWidget {
  public:
    explicit OutsideRing(QWidget* host) : QWidget(host) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        hideFromScreenReaders(this);
    }
    void around(QWidget* part, double radius) {
        radius_ = radius;
        const QRect place =
            QRect(part->mapTo(parentWidget(), QPoint(0, 0)), part->size())
                .adjusted(-outsideMargin, -outsideMargin, outsideMargin, outsideMargin) &
            parentWidget()->rect();
        if (geometry() != place) setGeometry(place);
        raise();
        if (isHidden()) show();
        update();
    }
    static QWidget* hostFor(QWidget* part) {
        QWidget* host = part->parentWidget();
        while (host && !host->isWindow()) {
            const QRect room(part->mapTo(host, QPoint(0, 0)), part->size());
            if (host->rect().contains(
                    room.adjusted(-outsideMargin, -outsideMargin, outsideMargin, outsideMargin)))
                break;
            const auto* area = qobject_cast<QAbstractScrollArea*>(host->parentWidget());
            if (area && area->viewport() == host) break;
            host = host->parentWidget();
        }
        return host;
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        strokeRing(painter, QRectF(rect()), radius_ + outsideMargin);
    }

  private:
    double radius_ = 0;
};

// Follows how the person works: from the keyboard after a key, with the pointer after a click or
// a touch; the part with the focus is painted again at each change. And drops the hand-on of an
// Escape that closed a pop-up: the toolkit asks who wants a key (the shortcut override) before it
// delivers it, a pop-up list closes on that question, and the key then goes to the window
// beneath.
class InputWatch : public QObject {
  public:
    explicit InputWatch(QObject* parent) : QObject(parent) {
        connect(qApp, &QApplication::focusChanged, this, [this] { followFocusSoon(); });
    }
    bool keyboard() const { return keyboard_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::ShortcutOverride:
                // Return on a button is the button's, not the window's default button's.
                if (pressesFocused(watched, event)) {
                    event->accept();
                    return true;
                }
                // The pop-up open when the key came, noted once for the key: the question goes on
                // to the parents of the part asked first. A key's time tells it from the next
                // one, which may come without the press and release of this one reaching here
                // (a window's shortcut took it and the window closed).
                if (closesPopups(event)) {
                    const auto time = static_cast<QKeyEvent*>(event)->timestamp();
                    if (!closerAsked_ || time != closerTime_) {
                        closerAsked_ = true;
                        closerTime_ = time;
                        closerPopup_ = QApplication::activePopupWidget();
                    }
                }
                break;
            case QEvent::KeyPress: {
                const int key = static_cast<QKeyEvent*>(event)->key();
                // A modifier alone is half of a shortcut, not a move through the controls.
                if (!isModifier(key)) set(true);
                // Gone since the key came: this Escape closed it, or this Return picked from it,
                // and the key does nothing more (the list's own button would open it again).
                if (closesPopups(event)) {
                    closerAsked_ = false;
                    if (const QPointer<QWidget> popup = std::exchange(closerPopup_, nullptr);
                        popup && !popup->isVisible()) {
                        event->accept();
                        return true;
                    }
                }
                if (pressesFocused(watched, event)) {
                    press(static_cast<QWidget*>(watched));
                    return true;
                }
                break;
            }
            case QEvent::KeyRelease:
                if (closesPopups(event)) {
                    closerPopup_ = nullptr;
                    closerAsked_ = false;
                }
                break;
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonDblClick:
            case QEvent::TouchBegin:
                set(false);
                break;
            case QEvent::Move:
            case QEvent::Resize:
            case QEvent::Show:
            case QEvent::Hide:
                // The part with an outside ring, or what holds it, moved: the ring follows.
                if (auto* moved = qobject_cast<QWidget*>(watched);
                    ringed_ && moved && moved != ring_ &&
                    (moved == ringed_ || moved->isAncestorOf(ringed_)))
                    followFocusSoon();
                break;
            case QEvent::FocusIn:
                // Tab, a click or a shortcut: the person chose where the keys go in this window.
                if (const auto reason = static_cast<QFocusEvent*>(event)->reason();
                    reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
                    reason == Qt::MouseFocusReason || reason == Qt::ShortcutFocusReason)
                    if (auto* part = qobject_cast<QWidget*>(watched); part && !part->isWindow())
                        part->window()->setProperty(chosenFocusProperty, true);
                break;
            default:
                break;
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    // Return or Enter on the button or pop-up menu that has the focus presses it, as Space does:
    // the toolkit's own buttons take only Space.
    static bool pressesFocused(QObject* watched, const QEvent* event) {
        const auto* key = static_cast<const QKeyEvent*>(event);
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) ||
            (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        auto* part = qobject_cast<QWidget*>(watched);
        if (!part || !part->hasFocus() || !part->isEnabled() || !part->isVisible()) return false;
        if (auto* menu = qobject_cast<QComboBox*>(part)) return !menu->isEditable();
        return qobject_cast<QAbstractButton*>(part) && !qobject_cast<QPushButton*>(part);
    }
    static void press(QWidget* part) {
        if (auto* menu = qobject_cast<QComboBox*>(part)) {
            menu->showPopup();
            return;
        }
        static_cast<QAbstractButton*>(part)->click();
    }
    // Escape closes a pop-up list or menu; Return and Enter pick from one, and a pop-up list
    // closes on the toolkit's question before the key is delivered.
    static bool closesPopups(const QEvent* event) {
        const auto* key = static_cast<const QKeyEvent*>(event);
        const int code = key->key();
        return (code == Qt::Key_Escape || code == Qt::Key_Return || code == Qt::Key_Enter) &&
               (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    }
    static bool isModifier(int key) {
        return key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt ||
               key == Qt::Key_Meta || key == Qt::Key_AltGr || key == Qt::Key_CapsLock;
    }
    void set(bool keyboard) {
        if (keyboard_ == keyboard) return;
        keyboard_ = keyboard;
        if (QWidget* focused = QApplication::focusWidget()) focused->update();
        followFocusSoon();
    }
    // Once what moved the focus or the part has finished (a pane being built, a layout being
    // laid out): the ring's own showing lays out its container again.
    void followFocusSoon() {
        if (followPosted_) return;
        followPosted_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                followPosted_ = false;
                followFocus();
            },
            Qt::QueuedConnection);
    }
    // The outside ring goes round the part with the focus when it asks for one and the person
    // works from the keyboard; else it hides.
    void followFocus() {
        QWidget* part = QApplication::focusWidget();
        const QVariant radius = part ? part->property(outsideRingProperty) : QVariant();
        if (!keyboard_ || !radius.isValid() || !part->isVisible()) {
            ringed_ = nullptr;
            if (ring_) ring_->hide();
            return;
        }
        ringed_ = part;
        QWidget* host = OutsideRing::hostFor(part);
        if (!host) return;
        if (!ring_ || ring_->parentWidget() != host) {
            delete ring_.data();
            ring_ = new OutsideRing(host);
        }
        ring_->around(part, radius.toDouble());
    }
    bool keyboard_ = false;
    QPointer<QWidget> ringed_;
    QPointer<OutsideRing> ring_;
    bool followPosted_ = false;
    QPointer<QWidget> closerPopup_;
    bool closerAsked_ = false;
    quint64 closerTime_ = 0;
};

InputWatch* inputWatch() {
    static QPointer<InputWatch> watch;
    if (!watch && qApp) {
        watch = new InputWatch(qApp);
        qApp->installEventFilter(watch);
    }
    return watch;
}

bool takesTab(const QWidget* part) {
    return (part->focusPolicy() & Qt::TabFocus) == Qt::TabFocus;
}

bool within(const QWidget* part, const QWidget* view) {
    return part == view || view->isAncestorOf(part);
}

// The window's focus chain from the window round to it again.
std::vector<QWidget*> focusChain(QWidget* window) {
    std::vector<QWidget*> chain;
    const auto bound = window->findChildren<QWidget*>().size() + 2;
    QWidget* part = window;
    for (qsizetype i = 0; i < bound && part; ++i) {
        chain.push_back(part);
        part = part->nextInFocusChain();
        if (part == window) break;
    }
    return chain;
}

}  // namespace

void watchKeyboard() {
    inputWatch();
}

bool showsKeyboardFocus(const QWidget* part) {
    const InputWatch* watch = inputWatch();
    return part && part->hasFocus() && watch && watch->keyboard();
}

void paintFocusRing(QPainter& painter, const QWidget* part, const QRectF& outline, double radius) {
    if (!showsKeyboardFocus(part)) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(1);
    strokeRing(painter, outline, radius);
    constexpr double hairline = 1.5;
    const double inset = ringWidth + hairline / 2;
    const QRectF inner = outline.adjusted(inset, inset, -inset, -inset);
    const double corner =
        std::max(0.0, std::min(radius - inset, std::min(inner.width(), inner.height()) / 2));
    painter.setPen(QPen(QColor(0, 0, 0, 220), hairline));
    painter.drawRoundedRect(inner, corner, corner);
    painter.restore();
}

void ringOutside(QWidget* part, double radius) {
    watchKeyboard();
    part->setProperty(outsideRingProperty, radius);
}

QString focusRingRule(const QString& selector, int radius) {
    const QColor ring = toQColor(Duvela::glow);
    return QStringLiteral("%1:focus { border: 2px solid rgb(%2, %3, %4); border-radius: %5px; }")
        .arg(selector)
        .arg(ring.red())
        .arg(ring.green())
        .arg(ring.blue())
        .arg(radius);
}

std::vector<QWidget*> tabStops(const QWidget* view) {
    std::vector<QWidget*> stops;
    if (!view) return stops;
    // The window's focus chain is a ring through all its widgets; the view's parts lie on it.
    const int bound = static_cast<int>(view->window()->findChildren<QWidget*>().size()) + 2;
    QWidget* part = view->nextInFocusChain();
    for (int i = 0; i < bound && part && part != view; ++i, part = part->nextInFocusChain()) {
        if (!view->isAncestorOf(part) || !takesTab(part) || !part->isEnabled() ||
            !part->isVisibleTo(view))
            continue;
        stops.push_back(part);
    }
    return stops;
}

void orderTabStops(const QWidget* place, const std::vector<QWidget*>& views) {
    if (views.empty() || !views.front()) return;
    const auto chain = focusChain(views.front()->window());
    const auto inViews = [&](const QWidget* part) {
        return std::any_of(views.begin(), views.end(),
                           [part](const QWidget* view) { return view && within(part, view); });
    };
    QWidget* after = nullptr;
    if (place) {
        const auto first = std::find_if(chain.begin(), chain.end(), [place](const QWidget* part) {
            return within(part, place);
        });
        for (auto at = first; at != chain.begin();) {
            --at;
            if ((*at)->focusPolicy() != Qt::NoFocus && !inViews(*at)) {
                after = *at;
                break;
            }
        }
    }
    // Nothing before them: the views open the round, right after the window itself (where Tab
    // starts when no part has the focus), and the window's other parts follow them. The toolkit
    // orders only what takes the focus: the window takes it for as long as it is given a place.
    const bool opening = !after;
    QWidget* window = views.front()->window();
    for (const QWidget* view : views) {
        if (!view) continue;
        for (QWidget* part : chain) {
            if (part->focusPolicy() == Qt::NoFocus || !within(part, view)) continue;
            if (after) {
                QWidget::setTabOrder(after, part);
            } else if (part != window) {
                const Qt::FocusPolicy policy = window->focusPolicy();
                window->setFocusPolicy(Qt::TabFocus);
                QWidget::setTabOrder(window, part);
                window->setFocusPolicy(policy);
            }
            after = part;
        }
    }
    if (!opening || !after) return;
    for (QWidget* part : chain) {
        if (part->focusPolicy() == Qt::NoFocus || inViews(part) || (place && within(part, place)))
            continue;
        QWidget::setTabOrder(after, part);
        after = part;
    }
}

void focusDefaultControl(QWidget* window, bool opening) {
    if (!window) return;
    watchKeyboard();
    if (opening) window->setProperty(chosenFocusProperty, false);
    QWidget* focused = window->focusWidget();
    const bool held =
        focused && focused != window && focused->isVisibleTo(window) && focused->isEnabled();
    if (held && window->property(chosenFocusProperty).toBool()) return;
    QWidget* target = nullptr;
    for (auto* button : window->findChildren<MacPrimaryButton*>())
        if (button->isDefault() && button->isEnabled() && button->isVisibleTo(window)) {
            target = button;
            break;
        }
    if (!target) {
        const auto stops = tabStops(window);
        if (!stops.empty()) target = stops.front();
    }
    if (target && target != focused) target->setFocus(Qt::OtherFocusReason);
}

KeptFocus::Identity KeptFocus::identityOf(const QWidget* part) {
    return {part->metaObject()->className(), part->objectName(), part->accessibleName()};
}

KeptFocus::KeptFocus(const QWidget* view) {
    if (!view) return;
    QWidget* focused = view->window()->focusWidget();
    if (!focused || !view->isAncestorOf(focused)) return;
    const Identity identity = identityOf(focused);
    const auto stops = tabStops(view);
    for (const QWidget* stop : stops) {
        if (stop == focused) break;
        ++place_;
        const Identity other = identityOf(stop);
        if (other == identity) ++sameIdentity_;
        if (other.kind == identity.kind && other.object == identity.object) ++sameObject_;
    }
    for (const QWidget* stop : stops) {
        const Identity other = identityOf(stop);
        if (other.kind == identity.kind && other.object == identity.object) ++sameObjectCount_;
    }
    identity_ = identity;
}

QWidget* KeptFocus::giveTo(QWidget* rebuilt) const {
    if (!identity_ || !rebuilt) return nullptr;
    const auto stops = tabStops(rebuilt);
    if (stops.empty()) return nullptr;
    std::vector<QWidget*> same;
    std::vector<QWidget*> sameObject;
    for (QWidget* stop : stops) {
        const Identity other = identityOf(stop);
        if (other == *identity_) same.push_back(stop);
        if (other.kind == identity_->kind && other.object == identity_->object)
            sameObject.push_back(stop);
    }
    QWidget* target = nullptr;
    if (sameIdentity_ < static_cast<int>(same.size())) {
        target = same[static_cast<std::size_t>(sameIdentity_)];
    } else if (!identity_->object.isEmpty() &&
               static_cast<int>(sameObject.size()) == sameObjectCount_ &&
               sameObject_ < sameObjectCount_) {
        // Its name changed with its state ("コピーしました"); its object name did not.
        target = sameObject[static_cast<std::size_t>(sameObject_)];
    } else {
        // Gone: the part that now stands where it stood, or the last one.
        target =
            stops[static_cast<std::size_t>(std::min(place_, static_cast<int>(stops.size()) - 1))];
    }
    target->setFocus(Qt::OtherFocusReason);
    return target;
}

}  // namespace duvela::ui
