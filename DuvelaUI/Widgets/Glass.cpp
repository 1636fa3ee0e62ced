#include "DuvelaUI/Widgets/Glass.h"

#include <QCache>
#include <QLinearGradient>
#include <QPaintDevice>

#include <optional>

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

// The rim's blur is the costly part of a pane and depends only on the shape's size and the
// glass's variant, so each look is drawn once and then reused: a panel rebuilds its cards on
// every model change and must not blur them again each time.
void paintGlassCached(QPainter& painter, const QRectF& rect, bool strong, double lift,
                      std::optional<double> cornerRadius) {
    const auto makeShape = [&](const QRectF& area) {
        const QRectF inset = area.adjusted(0.5, 0.5, -0.5, -0.5);
        return cornerRadius ? roundedRect(inset, *cornerRadius) : capsule(inset);
    };
    const QTransform& transform = painter.worldTransform();
    const double scale = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    if (!transform.isAffine() || transform.isScaling() || transform.isRotating() ||
        rect.width() <= 0 || rect.height() <= 0) {
        paintGlass(painter, makeShape(rect), strong, lift);
        return;
    }
    const QString key =
        QStringLiteral("%1x%2@%3|%4|%5|%6")
            .arg(rect.width())
            .arg(rect.height())
            .arg(scale)
            .arg(strong)
            .arg(lift)
            .arg(cornerRadius ? QString::number(*cornerRadius) : QStringLiteral("c"));
    static QCache<QString, QImage> cache(64);
    QImage* image = cache.object(key);
    if (!image) {
        auto* drawn =
            new QImage((rect.size() * scale).toSize(), QImage::Format_ARGB32_Premultiplied);
        drawn->setDevicePixelRatio(scale);
        drawn->fill(Qt::transparent);
        {
            QPainter p(drawn);
            paintGlass(p, makeShape(QRectF(QPointF(0, 0), rect.size())), strong, lift);
        }
        cache.insert(key, drawn);
        image = drawn;
    }
    painter.drawImage(rect.topLeft(), *image);
}

}  // namespace

void paintGlassCard(QPainter& painter, const QRectF& rect, bool strong, double cornerRadius) {
    paintGlassCached(painter, rect, strong, 0, cornerRadius);
}

void paintGlassCapsule(QPainter& painter, const QRectF& rect, bool strong, bool hovered,
                       bool pressed) {
    const double lift = pressed ? 0.10 : hovered ? 0.05 : 0;
    paintGlassCached(painter, rect, strong, lift, std::nullopt);
}

GlassCard::GlassCard(QWidget* parent, bool strong, double cornerRadius)
    : QFrame(parent), strong_(strong), cornerRadius_(cornerRadius) {}

void GlassCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintGlassCard(painter, QRectF(rect()), strong_, cornerRadius_);
}

}  // namespace duvela::ui
