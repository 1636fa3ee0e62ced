/*
 * Draws a partly open ring whose rotation is read from the clock at each paint. The timer runs
 * between show and hide and only asks for repaints, so a late tick skips ahead and doesn't slow
 * the turn.
 */
#include "DuvelaUI/Widgets/ProgressSpinner.h"

#include <QDateTime>
#include <QPainter>

#include <algorithm>

#include "DuvelaUI/Widgets/Fonts.h"
#include "DuvelaUI/Widgets/Motion.h"

namespace duvela::ui {

ProgressSpinner::ProgressSpinner(int side, std::optional<bool> reduceMotion, QWidget* parent)
    : QWidget(parent), reduceMotion_(reduceMotion) {
    setFixedSize(side, side);
    timer_.setInterval(16);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { update(); });
}

bool ProgressSpinner::still() const {
    return reduceMotion_ ? *reduceMotion_ : reducesMotion(this);
}

double ProgressSpinner::angle() const {
    if (still()) return 0;
    // One turn per 1000 ms: a remainder of 250 gives 90 degrees. Spinners on screen together share
    // the clock and so turn in step.
    const auto ms = QDateTime::currentMSecsSinceEpoch();
    return static_cast<double>(ms % 1000) / 1000.0 * 360.0;
}

void ProgressSpinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!still()) timer_.start();
}

void ProgressSpinner::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    timer_.stop();
}

void ProgressSpinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(width() / 2.0, height() / 2.0);
    p.rotate(angle());
    // Side 22 gives a stroke of 2.5, side 16 about 1.8; below 13.2 the floor of 1.5 holds.
    const double stroke = std::max(1.5, width() * 2.5 / regularSide);
    QPen pen(toQColor(Duvela::text), stroke);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    const double radius = (width() - stroke) / 2;
    // From the top, clockwise, 72 % of the outline.
    p.drawArc(QRectF(-radius, -radius, 2 * radius, 2 * radius), 90 * 16,
              static_cast<int>(-0.72 * 360 * 16));
}

}  // namespace duvela::ui
