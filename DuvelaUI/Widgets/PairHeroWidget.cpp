/*
 * Paints two device illustrations joined by a seam and animates two things apart from each other:
 * the growth of the lit line and the change of the device widths. Setters start or stop the
 * animations, whose ticks ask for a repaint, and resize ticks also announce a new size hint.
 * Painting goes straight to the widget while either animation runs; otherwise it goes through an
 * image cache shared by all instances.
 */
#include "DuvelaUI/Widgets/PairHeroWidget.h"

#include "DuvelaUI/Widgets/Accessibility.h"

#include <QCache>
#include <QPainter>

#include <cmath>

#include "DuvelaUI/Widgets/Illustrations.h"
#include "DuvelaUI/Widgets/Motion.h"
#include "DuvelaUI/Widgets/Shapes.h"

namespace duvela::ui {

namespace {

constexpr double seamStartHeight = 8;

}  // namespace

PairHeroWidget::PairHeroWidget(PairHeroGlow glow, double macWidth, double phoneWidth,
                               bool phoneOnLeft, QWidget* parent)
    : QWidget(parent),
      glow_(glow),
      macWidth_(macWidth),
      phoneWidth_(phoneWidth),
      phoneOnLeft_(phoneOnLeft) {
    markPicture(this);
    grow_.setStartValue(0.0);
    grow_.setEndValue(1.0);
    grow_.setDuration(growMilliseconds);
    grow_.setEasingCurve(QEasingCurve::OutCubic);
    connect(&grow_, &QVariantAnimation::valueChanged, this, [this] { update(); });
    sizes_.setStartValue(0.0);
    sizes_.setEndValue(1.0);
    sizes_.setDuration(resizeMilliseconds);
    sizes_.setEasingCurve(QEasingCurve::OutCubic);
    connect(&sizes_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        const double t = value.toDouble();
        macWidth_ = fromMac_ + (toMac_ - fromMac_) * t;
        phoneWidth_ = fromPhone_ + (toPhone_ - fromPhone_) * t;
        updateGeometry();
        update();
    });
    // With a fixed policy the size hint is the size a layout gives, so each change of width has to
    // call updateGeometry().
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    glowChanged();
}

void PairHeroWidget::setGlow(PairHeroGlow glow) {
    if (glow == glow_) return;
    glow_ = glow;
    glowChanged();
}

void PairHeroWidget::setReduceMotion(bool reduce) {
    reduceMotion_ = reduce;
    // A resize under way ends where it was going.
    if (reduce && sizes_.state() == QAbstractAnimation::Running) {
        // Jumping to the end runs the valueChanged handler with 1, which stores the final widths;
        // stopping alone would leave the picture between two sizes.
        sizes_.setCurrentTime(resizeMilliseconds);
        sizes_.stop();
    }
    update();
}

bool PairHeroWidget::motionReduced() const {
    return reduceMotion_ || reducesMotion(this);
}

void PairHeroWidget::setSizes(double macWidth, double phoneWidth) {
    // During a resize the request is compared with the target, not the passing width, so asking
    // again for the same sizes does not restart the easing.
    const bool running = sizes_.state() == QAbstractAnimation::Running;
    if (macWidth == (running ? toMac_ : macWidth_) &&
        phoneWidth == (running ? toPhone_ : phoneWidth_))
        return;
    sizes_.stop();
    // A new resize starts from what is shown now: going from 100 to 200 and stopped at 150, a
    // request for 120 eases from 150 to 120. All four ends are set before the rewind below, which
    // can call the handler that reads them.
    fromMac_ = macWidth_;
    fromPhone_ = phoneWidth_;
    toMac_ = macWidth;
    toPhone_ = phoneWidth;
    if (motionReduced()) {
        macWidth_ = macWidth;
        phoneWidth_ = phoneWidth;
        updateGeometry();
        update();
        return;
    }
    sizes_.setCurrentTime(0);
    sizes_.start();
}

void PairHeroWidget::showEvent(QShowEvent* event) {
    // The first show evaluates the glow again, because a reduced-motion setting on a parent may
    // not have been reachable while the view was being built. Later shows leave the line as it is.
    if (!shownOnce_) {
        shownOnce_ = true;
        glowChanged();
    }
    QWidget::showEvent(event);
}

void PairHeroWidget::glowChanged() {
    // Stays false unless a growth really starts; seamLineHeight() then keeps a growing line at its
    // start height if motion is allowed.
    grown_ = false;
    grow_.stop();
    if (glow_ == PairHeroGlow::growing && !motionReduced()) {
        grown_ = true;
        grow_.setCurrentTime(0);
        grow_.start();
    }
    setAccessibleName(glow_ == PairHeroGlow::on ? QStringLiteral("Mac の画面が iPhone に出ている絵")
                                                : QStringLiteral("Mac と iPhone の絵"));
    update();
}

double PairHeroWidget::seamLineHeight() const {
    const double full = fullSeamHeight();
    if (glow_ != PairHeroGlow::growing || motionReduced()) return full;
    if (!grown_) return seamStartHeight;
    // While the growth runs the line eases from its start height to the full one.
    const double progress =
        grow_.state() == QAbstractAnimation::Running ? grow_.currentValue().toDouble() : 1.0;
    // With a full height of 48, half progress gives 8 + 40 * 0.5 = 28. A stopped growth counts as
    // progress 1.
    return seamStartHeight + (full - seamStartHeight) * progress;
}

QSize PairHeroWidget::sizeHint() const {
    const auto row = PairRowGeometry::hero(macWidth_, phoneWidth_, phoneOnLeft_);
    // Rounded up so that a fractional row, such as 120.2 wide, is not cut off: it gets 121.
    return {static_cast<int>(std::ceil(row.width)), static_cast<int>(std::ceil(row.height))};
}

void PairHeroWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The light's blur is costly and the picture only changes with its inputs, so a settled
    // picture is drawn once and reused by every rebuilt view; the growing line is drawn live.
    if (grow_.state() == QAbstractAnimation::Running ||
        sizes_.state() == QAbstractAnimation::Running) {
        paintPicture(painter);
        return;
    }
    const double scale = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // The key must name everything paintPicture() depends on, or a widget would show another one's
    // picture. The line height is in it because reduced motion changes it under the same glow.
    const QString key = QStringLiteral("%1x%2@%3|%4|%5|%6|%7|%8")
                            .arg(width())
                            .arg(height())
                            .arg(scale)
                            .arg(macWidth_)
                            .arg(phoneWidth_)
                            .arg(phoneOnLeft_)
                            .arg(static_cast<int>(glow_))
                            .arg(seamLineHeight());
    // Holds up to 16 pictures, each at the default cost of 1, and drops the least recently used.
    static QCache<QString, QImage> cache(16);
    QImage* image = cache.object(key);
    if (!image) {
        image = new QImage(size() * scale, QImage::Format_ARGB32_Premultiplied);
        image->setDevicePixelRatio(scale);
        image->fill(Qt::transparent);
        QPainter picture(image);
        paintPicture(picture);
        picture.end();
        // The cache takes ownership. The pointer stays valid for the draw below, since a cost of 1
        // fits the limit and the newest entry is not the one evicted.
        cache.insert(key, image);
    }
    painter.drawImage(QPointF(0, 0), *image);
}

void PairHeroWidget::paintPicture(QPainter& painter) const {
    painter.setRenderHint(QPainter::Antialiasing);
    const auto row = PairRowGeometry::hero(macWidth_, phoneWidth_, phoneOnLeft_);
    // Centred across and resting on the bottom edge, so spare height stays above the devices.
    const QPointF origin((width() - row.width) / 2, height() - row.height);
    paintMacIllustration(painter, origin + QPointF(row.mac.x, row.mac.y), macWidth_);
    paintPhoneIllustration(painter, origin + QPointF(row.phone.x, row.phone.y), phoneWidth_,
                           glow_ == PairHeroGlow::on);
    const QRectF seam = toQRectF(row.seam).translated(origin);
    painter.fillPath(capsule(seam), QColor::fromRgbF(1, 1, 1, 0.12f));
    if (seamLineShown()) {
        const double h = seamLineHeight();
        const QRectF line(seam.left(), seam.center().y() - h / 2, seam.width(), h);
        paintSeamLine(painter, line, SeamAxis::vertical, 2, seamLineOpacity());
    }
}

}  // namespace duvela::ui
