// Outlines shared by the painters: rounded rectangles with a radius per corner, and capsules.
#pragma once

#include <QPainterPath>
#include <QRectF>

#include "DuvelaBase/Geometry.h"

namespace duvela::ui {

QPainterPath roundedRect(const QRectF& rect, double radius);
QPainterPath roundedRect(const QRectF& rect, double topLeft, double topRight, double bottomRight,
                         double bottomLeft);
// A rounded rectangle whose shorter side is fully round.
QPainterPath capsule(const QRectF& rect);

inline QRectF toQRectF(const PointRect& r) {
    return {r.x, r.y, r.width, r.height};
}

}  // namespace duvela::ui
