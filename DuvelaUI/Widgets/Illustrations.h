// The drawn pieces of the look, as painters: the seam and its light spill, the wordmark, the
// miniature desktop, the Mac, the phone and the two side by side. Each paints at the painter's
// origin from the measures of IllustrationGeometry; glows spread beyond the measured size, so
// the widget that hosts a piece leaves room around it.
#pragma once

#include <QPainter>
#include <QSizeF>

#include "DuvelaUI/Core/IllustrationGeometry.h"

namespace duvela::ui {

enum class SeamAxis { vertical, horizontal };

// A capsule of light centred in `frame`, `thickness` across, with its two glows.
void paintSeamLine(QPainter& painter, const QRectF& frame, SeamAxis axis, double thickness = 2,
                   double opacity = 1);
// Warm light fading from the trailing edge of `frame` towards its leading edge and both ends.
void paintSeamSpill(QPainter& painter, const QRectF& frame);

QSizeF wordmarkSize(double size = 22);
void paintWordmark(QPainter& painter, const QPointF& topLeft, double size = 22);

void paintMiniDesktop(QPainter& painter, const QRectF& area);
void paintMacIllustration(QPainter& painter, const QPointF& topLeft, double width = 200);
void paintPhoneIllustration(QPainter& painter, const QPointF& topLeft, double width = 64,
                            bool lit = false);
void paintPairIllustration(QPainter& painter, const QPointF& topLeft, double macWidth,
                           double phoneWidth);

}  // namespace duvela::ui
