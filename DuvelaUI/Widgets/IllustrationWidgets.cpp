/*
 * Turns the paint functions into fixed-size widgets. Each factory measures its piece with the same
 * geometry the painter uses, rounds that up to whole pixels and stores a closure, which paintEvent
 * runs with the widget's rectangle. The label decides both how assistive technology sees the
 * widget and whether it takes the mouse.
 */
#include "DuvelaUI/Widgets/IllustrationWidgets.h"

#include "DuvelaUI/Widgets/Accessibility.h"

#include <QPainter>

#include <cmath>

#include "DuvelaUI/Core/IllustrationGeometry.h"
#include "DuvelaUI/Widgets/Illustrations.h"

namespace duvela::ui {

namespace {

// Rounding up keeps the last partial pixel inside the widget: 21.2 by 30 becomes 22 by 30.
QSize ceilSize(double width, double height) {
    return {static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height))};
}

}  // namespace

IllustrationWidget::IllustrationWidget(QSize size, Paint paint, const QString& label,
                                       QWidget* parent)
    : QWidget(parent), size_(size), paint_(std::move(paint)) {
    setFixedSize(size);
    setAccessibleName(label);
    if (label.isEmpty()) {
        // A decoration lets presses through to whatever lies beneath it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        hideFromScreenReaders(this);
    } else {
        markPicture(this);
    }
}

// `paint_` is called without a test, so the constructor must be given a real function.
void IllustrationWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paint_(painter, QRectF(rect()));
}

IllustrationWidget* makeWordmark(double size, QWidget* parent) {
    const QSizeF measured = wordmarkSize(size);
    // The closure outlives this call, so it holds `size` by value. The parent owns the new widget;
    // without one the caller does.
    return new IllustrationWidget(
        ceilSize(measured.width(), measured.height()),
        [size](QPainter& p, const QRectF& r) { paintWordmark(p, r.topLeft(), size); },
        QStringLiteral("Duvela"), parent);
}

IllustrationWidget* makePairIllustration(double macWidth, double phoneWidth, QWidget* parent) {
    const auto row = PairRowGeometry::illustration(macWidth, phoneWidth);
    return new IllustrationWidget(
        ceilSize(row.width, row.height),
        [macWidth, phoneWidth](QPainter& p, const QRectF& r) {
            paintPairIllustration(p, r.topLeft(), macWidth, phoneWidth);
        },
        QStringLiteral("Mac と iPhone が光の継ぎ目でつながっている絵"), parent);
}

IllustrationWidget* makeMacIllustration(double width, QWidget* parent) {
    const auto g = MacIllustrationGeometry::of(width);
    // The empty label makes this a decoration, as it does for the phone.
    return new IllustrationWidget(
        ceilSize(g.width, g.height),
        [width](QPainter& p, const QRectF& r) { paintMacIllustration(p, r.topLeft(), width); }, {},
        parent);
}

IllustrationWidget* makePhoneIllustration(double width, bool lit, QWidget* parent) {
    const auto g = PhoneIllustrationGeometry::of(width);
    return new IllustrationWidget(
        ceilSize(g.width, g.height),
        [width, lit](QPainter& p, const QRectF& r) {
            paintPhoneIllustration(p, r.topLeft(), width, lit);
        },
        {}, parent);
}

}  // namespace duvela::ui
