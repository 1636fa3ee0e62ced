/*
 * Builds closed outlines clockwise from the top left corner. The one-radius form and the capsule
 * both end in the four-radius form, where the radii are limited to fit.
 */
#include "DuvelaUI/Widgets/Shapes.h"

#include <algorithm>

namespace duvela::ui {

QPainterPath roundedRect(const QRectF& rect, double radius) {
    return roundedRect(rect, radius, radius, radius, radius);
}

QPainterPath roundedRect(const QRectF& rect, double topLeft, double topRight, double bottomRight,
                         double bottomLeft) {
    // Half the shorter side is the limit, so two corners on one side can't overlap: in a 40 by 20
    // rectangle a radius of 15 becomes 10.
    const double limit = std::min(rect.width(), rect.height()) / 2;
    auto clamp = [&](double r) { return std::clamp(r, 0.0, limit); };
    const double tl = clamp(topLeft), tr = clamp(topRight), br = clamp(bottomRight),
                 bl = clamp(bottomLeft);
    QPainterPath path;
    path.moveTo(rect.left() + tl, rect.top());
    path.lineTo(rect.right() - tr, rect.top());
    // Qt counts arc angles counter-clockwise from the right, so a sweep of -90 from 90 turns
    // clockwise.
    path.arcTo(QRectF(rect.right() - 2 * tr, rect.top(), 2 * tr, 2 * tr), 90, -90);
    path.lineTo(rect.right(), rect.bottom() - br);
    path.arcTo(QRectF(rect.right() - 2 * br, rect.bottom() - 2 * br, 2 * br, 2 * br), 0, -90);
    path.lineTo(rect.left() + bl, rect.bottom());
    path.arcTo(QRectF(rect.left(), rect.bottom() - 2 * bl, 2 * bl, 2 * bl), 270, -90);
    path.lineTo(rect.left(), rect.top() + tl);
    path.arcTo(QRectF(rect.left(), rect.top(), 2 * tl, 2 * tl), 180, -90);
    path.closeSubpath();
    return path;
}

QPainterPath capsule(const QRectF& rect) {
    return roundedRect(rect, std::min(rect.width(), rect.height()) / 2);
}

}  // namespace duvela::ui
