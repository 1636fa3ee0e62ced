#include "DuvelaUI/Widgets/Glass.h"

#include <QLinearGradient>

#include "DuvelaUI/Widgets/Blur.h"
#include "DuvelaUI/Widgets/Shapes.h"

namespace duvela::ui {

namespace {

void paintGlass(QPainter& painter, const QPainterPath& shape, bool strong, double lift) {
    const QRectF rect = shape.boundingRect();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The frost: glass over black lifts it to a dim grey, then the black tint takes it down.
    painter.fillPath(shape, QColor::fromRgbF(1, 1, 1, static_cast<float>(0.14 + lift)));
    painter.fillPath(shape, QColor::fromRgbF(0, 0, 0, strong ? 0.55f : 0.25f));
    // Light falling on the upper part of the pane.
    QLinearGradient sheen(rect.topLeft(), QPointF(rect.left(), rect.top() + rect.height() * 0.6));
    sheen.setColorAt(0, QColor::fromRgbF(1, 1, 1, 0.06f));
    sheen.setColorAt(1, QColor::fromRgbF(1, 1, 1, 0));
    painter.fillPath(shape, sheen);
    // The rim: a thin bright edge, brighter at the top, with a soft inner glow.
    painter.setClipPath(shape);
    QLinearGradient rimLight(rect.topLeft(), rect.bottomLeft());
    rimLight.setColorAt(0, QColor::fromRgbF(1, 1, 1, 0.30f));
    rimLight.setColorAt(0.5, QColor::fromRgbF(1, 1, 1, 0.10f));
    rimLight.setColorAt(1, QColor::fromRgbF(1, 1, 1, 0.16f));
    const QPen rim(QBrush(rimLight), 1.5);
    paintBlurred(painter, rect, 4, QColor::fromRgbF(1, 1, 1, 0.18f),
                 [&](QPainter& p) { p.strokePath(shape, QPen(Qt::white, 2)); });
    painter.strokePath(shape, rim);
    painter.restore();
}

}  // namespace

void paintGlassCard(QPainter& painter, const QRectF& rect, bool strong, double cornerRadius) {
    paintGlass(painter, roundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius), strong, 0);
}

void paintGlassCapsule(QPainter& painter, const QRectF& rect, bool strong, bool hovered,
                       bool pressed) {
    const double lift = pressed ? 0.10 : hovered ? 0.05 : 0;
    paintGlass(painter, capsule(rect.adjusted(0.5, 0.5, -0.5, -0.5)), strong, lift);
}

GlassCard::GlassCard(QWidget* parent, bool strong, double cornerRadius)
    : QFrame(parent), strong_(strong), cornerRadius_(cornerRadius) {}

void GlassCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintGlassCard(painter, QRectF(rect()), strong_, cornerRadius_);
}

}  // namespace duvela::ui
