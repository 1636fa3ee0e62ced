// Soft light painted the same way on every machine: a layer is drawn into an image, optionally
// recoloured to one tint (a shadow or glow of what was drawn), blurred with a separable Gaussian
// of our own and drawn back. Large radii are blurred at a reduced resolution and scaled up, which
// looks the same and keeps the cost small.
#pragma once

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QRectF>

#include <functional>
#include <optional>

namespace duvela::ui {

// Blurs a premultiplied ARGB image in place; sigma in image pixels. Outside the image counts as
// clear.
void gaussianBlur(QImage& image, double sigma);

// Paints what `draw` paints inside `bounds` (logical coordinates of the painter), blurred by
// `radius` (the spread of a shadow, sigma = radius / 2). With a tint, every drawn pixel takes the
// tint's colour and its coverage times the tint's alpha first.
void paintBlurred(QPainter& painter, const QRectF& bounds, double radius,
                  std::optional<QColor> tint, const std::function<void(QPainter&)>& draw);

}  // namespace duvela::ui
