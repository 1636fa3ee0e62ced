/*
 * Turns the geometry's list of drawing steps into paint calls, in list order, on a caller's
 * painter or on a fresh transparent image that is handed back. Each step becomes a path that is
 * stroked, filled or used to erase, so a clearing step removes only what was painted before it.
 */
#include "DuvelaUI/Widgets/MenuBarIcon.h"

#include <cmath>

#include "DuvelaUI/Core/MenuBarIconGeometry.h"
#include "DuvelaUI/Widgets/Shapes.h"

namespace duvela::ui {

bool drawMenuBarIcon(QPainter& painter, int level, bool attention) {
    using Kind = MenuBarIconStep::Kind;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    for (const MenuBarIconStep& step : MenuBarIconGeometry::steps(level, attention)) {
        // The steps count y upwards from the bottom edge.
        const QRectF rect(step.rect.x, MenuBarIconGeometry::height - step.rect.y - step.rect.height,
                          step.rect.width, step.rect.height);
        const QColor ink = QColor::fromRgbF(0, 0, 0, static_cast<float>(step.alpha));
        QPainterPath shape;
        if (step.kind == Kind::clearOval || step.kind == Kind::fillOval)
            shape.addEllipse(rect);
        else
            shape = roundedRect(rect, step.radius);
        switch (step.kind) {
            case Kind::strokeRoundedRect:
                painter.strokePath(shape, QPen(ink, step.lineWidth));
                break;
            case Kind::fillRoundedRect:
            case Kind::fillOval:
                painter.fillPath(shape, ink);
                break;
            case Kind::clearOval:
                // Clear ignores the colour and makes the covered pixels transparent, which needs a
                // target with an alpha channel. Source-over must return afterwards, or later fills
                // would erase too.
                painter.setCompositionMode(QPainter::CompositionMode_Clear);
                painter.fillPath(shape, Qt::black);
                painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
                break;
        }
    }
    painter.restore();
    return true;
}

QImage menuBarIconImage(int level, bool attention, double scale) {
    // Sizes round to whole device pixels: at scale 1.25 a width of 22 gives 27.5, so 28.
    QImage image(static_cast<int>(std::lround(MenuBarIconGeometry::width * scale)),
                 static_cast<int>(std::lround(MenuBarIconGeometry::height * scale)),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    // A new QImage holds undefined pixels until it is filled.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    drawMenuBarIcon(painter, level, attention);
    return image;
}

}  // namespace duvela::ui
