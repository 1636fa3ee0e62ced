#include "Duvela/Panel/Widgets/ScreenFittingScroll.h"

#include <QApplication>
#include <QEvent>
#include <QScrollBar>

#include <cmath>

#include "Duvela/Model/Policies/HeightPolicies.h"

namespace duvela::panel {

namespace {
constexpr int indicatorWidth = 7;
}

ScreenFittingScroll::ScreenFittingScroll(QWidget* parent)
    : QScrollArea(parent), indicator_(new QScrollBar(Qt::Vertical, this)) {
    setFrameShape(QFrame::NoFrame);
    // A container, not a control: Tab goes through to the pane's parts, and the area still
    // scrolls to bring the part with the focus into view.
    setFocusPolicy(Qt::NoFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidgetResizable(false);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    indicator_->setObjectName("scrollIndicator");
    indicator_->setFocusPolicy(Qt::NoFocus);
    indicator_->setStyleSheet(
        "QScrollBar:vertical { background: transparent; width: 7px; margin: 2px 1px; }"
        "QScrollBar::handle:vertical { background: rgba(255,255,255,0.35); border-radius: 2px;"
        " min-height: 24px; }"
        "QScrollBar::add-line, QScrollBar::sub-line { height: 0; }"
        "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }");
    auto* bar = verticalScrollBar();
    connect(bar, &QScrollBar::rangeChanged, indicator_, &QScrollBar::setRange);
    connect(bar, &QScrollBar::valueChanged, indicator_, &QScrollBar::setValue);
    connect(indicator_, &QScrollBar::valueChanged, bar, &QScrollBar::setValue);
    indicator_->hide();
    // The part with the focus stays in view however it got there: Tab scrolls to it by itself, a
    // pane built anew that gives the focus back does not. Once laid out, where it now lies.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (!now || !content_ || !content_->isAncestorOf(now)) return;
        QMetaObject::invokeMethod(
            this,
            [this, part = QPointer<QWidget>(now)] {
                if (part && content_ && content_->isAncestorOf(part) && part->hasFocus())
                    ensureWidgetVisible(part, 0, 16);
            },
            Qt::QueuedConnection);
    });
}

void ScreenFittingScroll::setContent(QWidget* content, bool startAtBottom) {
    if (content_) {
        content_->removeEventFilter(this);
        // A button of the old content may be the one whose click led here.
        QWidget* old = takeWidget();
        if (old) {
            old->hide();
            old->deleteLater();
        }
    }
    content_ = content;
    startAtBottom_ = startAtBottom;
    setWidget(content);
    content->installEventFilter(this);
    fit();
}

void ScreenFittingScroll::setLimit(double limit) {
    if (limit == limit_) return;
    limit_ = limit;
    fit();
}

bool ScreenFittingScroll::scrolls() const {
    return content_ && MenuHeightPolicy::scrolls(content_->height(), limit_);
}

void ScreenFittingScroll::fit() {
    fitPosted_ = false;
    if (!content_) return;
    content_->adjustSize();
    const double contentHeight = content_->height();
    if (const auto frame = MenuHeightPolicy::frameHeight(contentHeight, limit_)) {
        setFixedSize(content_->width(), static_cast<int>(std::ceil(*frame)));
    } else {
        setMinimumSize(0, 0);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    }
    indicator_->setVisible(scrolls());
    placeIndicator();
    if (startAtBottom_) verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

bool ScreenFittingScroll::eventFilter(QObject* watched, QEvent* event) {
    // The content's texts claim their height once they know their width: measure again after.
    if (watched == content_ && event->type() == QEvent::LayoutRequest && !fitPosted_) {
        fitPosted_ = true;
        QMetaObject::invokeMethod(
            this, [this] { fit(); }, Qt::QueuedConnection);
    }
    return QScrollArea::eventFilter(watched, event);
}

void ScreenFittingScroll::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    placeIndicator();
}

void ScreenFittingScroll::placeIndicator() {
    indicator_->setGeometry(width() - indicatorWidth, 0, indicatorWidth, height());
    indicator_->raise();
}

}  // namespace duvela::panel
