/*
 * Turns the show, reparent and hide events of an invisible child into callback calls: event()
 * picks the window or none, and report() drops repeats.
 */
#include "Duvela/Windows/WindowReader.h"

#include <QEvent>

namespace duvela::windows {

WindowReader::WindowReader(QWidget* backed, OnWindow onWindow)
    : QWidget(backed), onWindow_(std::move(onWindow)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    if (backed) {
        setGeometry(backed->rect());
        // Qt does not resize a child along with its parent, so later size changes have to come
        // through this filter.
        backed->installEventFilter(this);
    }
    lower();
}

bool WindowReader::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    switch (event->type()) {
        case QEvent::Show:
        case QEvent::ParentChange:
            // Entered a window only when it shows; a move between hidden windows waits for it.
            report(isVisible() ? window() : nullptr);
            break;
        case QEvent::Hide:
            report(nullptr);
            break;
        default:
            break;
    }
    return handled;
}

bool WindowReader::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parent() && event->type() == QEvent::Resize)
        setGeometry(static_cast<QWidget*>(watched)->rect());
    return QWidget::eventFilter(watched, event);
}

// The flag lets a first report of none through, as reported_ starts null and would compare equal.
void WindowReader::report(QWidget* window) {
    // Only changes are told: leaving reports none once.
    if (reportedAny_ && reported_.data() == window) return;
    reportedAny_ = true;
    // Stored before the call, so a callback that asks reportedWindow() gets the new answer.
    reported_ = window;
    if (onWindow_) onWindow_(window);
}

}  // namespace duvela::windows
