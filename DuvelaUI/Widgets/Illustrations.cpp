/*
 * Paints the wordmark, the drawn devices and the lit seam at the size asked for, with proportions
 * taken from the Core geometry structs. A glow comes from handing a drawing lambda to paintBlurred
 * and then running the same lambda again for the sharp shape on top. Larger pieces are built from
 * smaller ones: the pair calls the Mac, seam and phone painters, and the device screens share
 * paintMiniDesktop. Painter state changed on the way is restored before each function returns.
 */
#include "DuvelaUI/Widgets/Illustrations.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QTextLayout>

#include <algorithm>

#include "DuvelaUI/Core/Theme.h"
#include "DuvelaUI/Widgets/Blur.h"
#include "DuvelaUI/Widgets/Fonts.h"
#include "DuvelaUI/Widgets/Shapes.h"

namespace duvela::ui {

namespace {

QColor glowAt(double opacity) {
    return toQColor(Duvela::glow.withOpacity(opacity));
}

// The outline stroke of the drawn devices: 1 px, butt caps, miter joins.
QPen outlinePen(double whiteOpacity) {
    QPen pen(QColor::fromRgbF(1, 1, 1, static_cast<float>(whiteOpacity)), 1);
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    pen.setMiterLimit(10);
    return pen;
}

// Channels run from 0 to 255, but opacity from 0 to 1.
QColor rgb(int r, int g, int b, double opacity = 1) {
    return QColor::fromRgbF(static_cast<float>(r / 255.0), static_cast<float>(g / 255.0),
                            static_cast<float>(b / 255.0), static_cast<float>(opacity));
}

// Measuring and painting both take their font from here, so the letter spacing counted in
// wordmarkSize is the spacing drawn.
QFont wordmarkFont(double size) {
    QFont font = uiFont(size, FontWeight::semibold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, WordmarkGeometry::of(size).tracking);
    return font;
}

}  // namespace

void paintSeamLine(QPainter& painter, const QRectF& frame, SeamAxis axis, double thickness,
                   double opacity) {
    // The line runs the full length of the frame and is centred across it: a vertical seam 2 thick
    // in a frame 20 wide covers 9 to 11 from the left.
    const QRectF line =
        axis == SeamAxis::vertical
            ? QRectF(frame.center().x() - thickness / 2, frame.top(), thickness, frame.height())
            : QRectF(frame.left(), frame.center().y() - thickness / 2, frame.width(), thickness);
    const QPainterPath shape = capsule(line);
    const auto drawLine = [&](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(toQColor(Duvela::glowLight));
        p.drawPath(shape);
    };
    // The line with its close glow, then a wide glow around that result.
    const auto drawLit = [&](QPainter& p) {
        paintBlurred(p, line, 9, glowAt(0.6), drawLine);
        drawLine(p);
    };
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Multiplied rather than set, so a fade already on the painter still counts: 0.5 under 0.8
    // gives 0.4.
    painter.setOpacity(painter.opacity() * opacity);
    // The rectangle grows by 14 on each side because drawLit paints its close glow beyond the line
    // itself.
    paintBlurred(painter, line.adjusted(-14, -14, 14, 14), 30, glowAt(0.25), drawLit);
    drawLit(painter);
    painter.restore();
}

// Light that is strongest at the right edge of the frame and fades towards the left, the top and
// the bottom. The two fades are combined in an off-screen image, which is then drawn through the
// blur.
void paintSeamSpill(QPainter& painter, const QRectF& frame) {
    const auto draw = [&](QPainter& p) {
        // A frame that rounds to zero would give a null image, which cannot be painted on, so each
        // side is at least 1.
        QImage mask(frame.size().toSize().expandedTo({1, 1}), QImage::Format_ARGB32_Premultiplied);
        mask.fill(Qt::transparent);
        {
            // The inner scope ends this painter before the image is drawn.
            QPainter m(&mask);
            // The gradient starts at the right, so stop 0 is the bright side.
            QLinearGradient across(QPointF(mask.width(), 0), QPointF(0, 0));
            across.setColorAt(0, glowAt(0.3));
            across.setColorAt(1, Qt::transparent);
            m.fillRect(mask.rect(), across);
            QLinearGradient along(QPointF(0, 0), QPointF(0, mask.height()));
            along.setColorAt(0, Qt::transparent);
            along.setColorAt(1.0 / 3, Qt::white);
            along.setColorAt(2.0 / 3, Qt::white);
            along.setColorAt(1, Qt::transparent);
            // DestinationIn keeps the colour already there and multiplies it by the alpha of what
            // is drawn, so the white stops only mean "keep". In a mask 90 high the light is full
            // from 30 to 60 and gone at 0 and 90.
            m.setCompositionMode(QPainter::CompositionMode_DestinationIn);
            m.fillRect(mask.rect(), along);
        }
        p.drawImage(frame, mask);
    };
    painter.save();
    paintBlurred(painter, frame, 16, std::nullopt, draw);
    painter.restore();
}

QSizeF wordmarkSize(double size) {
    const auto g = WordmarkGeometry::of(size);
    const QFontMetricsF metrics(wordmarkFont(size));
    const double textWidth = metrics.horizontalAdvance(QStringLiteral("duvela"));
    // The taller of bar and text sets the height, and paintWordmark centres both within it.
    return {g.barWidth + g.gap + textWidth, std::max(g.barHeight, metrics.height())};
}

void paintWordmark(QPainter& painter, const QPointF& topLeft, double size) {
    const auto g = WordmarkGeometry::of(size);
    const QSizeF whole = wordmarkSize(size);
    // With a whole height of 30 and a bar of 22, the bar starts 4 below the top.
    const QRectF bar(topLeft.x(), topLeft.y() + (whole.height() - g.barHeight) / 2, g.barWidth,
                     g.barHeight);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const auto drawBar = [&](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(toQColor(Duvela::glowLight));
        p.drawPath(capsule(bar));
    };
    paintBlurred(painter, bar, 5, glowAt(0.6), drawBar);
    drawBar(painter);
    const QFont font = wordmarkFont(size);
    const QFontMetricsF metrics(font);
    painter.setFont(font);
    painter.setPen(toQColor(Duvela::text));
    const double textTop = topLeft.y() + (whole.height() - metrics.height()) / 2;
    // Drawing at a point places the baseline there, so the ascent is added to the top of the text.
    painter.drawText(QPointF(bar.right() + g.gap, textTop + metrics.ascent()),
                     QStringLiteral("duvela"));
    painter.restore();
}

void paintMiniDesktop(QPainter& painter, const QRectF& area) {
    const auto& gradient = Duvela::desktopGradient;
    // The gradient's ends are fractions of the area, so the wallpaper scales with it.
    QLinearGradient wallpaper(
        area.left() + gradient.startX * area.width(), area.top() + gradient.startY * area.height(),
        area.left() + gradient.endX * area.width(), area.top() + gradient.endY * area.height());
    for (const auto& stop : gradient.stops)
        wallpaper.setColorAt(stop.location, toQColor(stop.color));
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(area, wallpaper);
    const auto g = MiniDesktopGeometry::of(area.width(), area.height());
    // The window's geometry is relative to the area's corner and has to be moved there.
    const QPainterPath window =
        roundedRect(toQRectF(g.window).translated(area.topLeft()), g.windowRadius);
    painter.fillPath(window, rgb(30, 32, 40, 0.95));
    painter.strokePath(window, outlinePen(0.1));
    painter.restore();
}

void paintMacIllustration(QPainter& painter, const QPointF& topLeft, double width) {
    const auto g = MacIllustrationGeometry::of(width);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // From here on the geometry's own coordinates apply, with (0, 0) at `topLeft`.
    painter.translate(topLeft);
    const QPainterPath bezel = roundedRect(toQRectF(g.screen), g.bezelTopRadius, g.bezelTopRadius,
                                           g.bezelBottomRadius, g.bezelBottomRadius);
    painter.fillPath(bezel, rgb(11, 11, 13));
    painter.strokePath(bezel, outlinePen(0.14));
    // This inner save confines the clip to the wallpaper; without its restore the base below would
    // be cut to the display's shape as well.
    painter.save();
    painter.setClipPath(roundedRect(toQRectF(g.display), g.displayRadius));
    paintMiniDesktop(painter, toQRectF(g.display));
    painter.restore();
    QLinearGradient metal(0, g.base.y, 0, g.base.y + g.base.height);
    metal.setColorAt(0, rgb(213, 216, 222));
    metal.setColorAt(1, rgb(140, 144, 152));
    // The zero radii keep the top corners square where only the bottom ones are rounded.
    painter.fillPath(roundedRect(toQRectF(g.base), 0, 0, g.baseBottomRadius, g.baseBottomRadius),
                     metal);
    painter.restore();
}

void paintPhoneIllustration(QPainter& painter, const QPointF& topLeft, double width, bool lit) {
    const auto g = PhoneIllustrationGeometry::of(width);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(topLeft);
    const QPainterPath body = roundedRect(QRectF(0, 0, g.width, g.height), g.bodyRadius);
    painter.fillPath(body, rgb(11, 11, 13));
    painter.strokePath(body, outlinePen(0.16));
    const QPainterPath screen = roundedRect(toQRectF(g.screen), g.screenRadius);
    // The dark fill is the whole screen when unlit; when lit, the desktop is painted over it.
    painter.fillPath(screen, rgb(5, 5, 6));
    if (lit) {
        painter.setClipPath(screen);
        paintMiniDesktop(painter, toQRectF(g.screen));
    }
    painter.restore();
}

void paintPairIllustration(QPainter& painter, const QPointF& topLeft, double macWidth,
                           double phoneWidth) {
    // The row's positions are relative to its own corner, so each part is shifted by `topLeft`.
    const auto row = PairRowGeometry::illustration(macWidth, phoneWidth);
    paintMacIllustration(painter, topLeft + QPointF(row.mac.x, row.mac.y), macWidth);
    // The order matters: the seam's glow falls over the Mac, while the phone, painted last, covers
    // whatever glow reaches it.
    paintSeamLine(painter, toQRectF(row.seam).translated(topLeft), SeamAxis::vertical, 2);
    paintPhoneIllustration(painter, topLeft + QPointF(row.phone.x, row.phone.y), phoneWidth, true);
}

}  // namespace duvela::ui
