/*
 * Folds a widget open or shut by animating its maximum height inside its parent's layout, and
 * reads the wish for reduced motion from a dynamic property on the widget or an ancestor. A fold
 * lives as a named child of its content, so the next call can find and replace it.
 */
#include "DuvelaUI/Widgets/Motion.h"

#include <QLayout>
#include <QVariantAnimation>

#include "DuvelaUI/Widgets/PartShown.h"

namespace duvela::ui {

namespace {

constexpr const char* reduceProperty = "duvelaReducesMotion";

int naturalHeight(const QWidget* widget) {
    return widget->hasHeightForWidth() ? widget->heightForWidth(widget->width())
                                       : widget->sizeHint().height();
}

}  // namespace

void setReducesMotion(QWidget& root, bool reduces) {
    root.setProperty(reduceProperty, reduces);
}

bool reducesMotion(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        const QVariant value = w->property(reduceProperty);
        // An explicit false nearer the widget overrides a true further up.
        if (value.isValid()) return value.toBool();
    }
    return false;
}

void disclose(QWidget* content, bool shown, int milliseconds) {
    if (!content) return;
    const bool wasShown = !content->isHidden();
    const int current = wasShown ? content->height() : 0;
    // Deleting a running fold emits no finished signal, so an interrupted close cannot hide the
    // content later.
    delete content->findChild<QVariantAnimation*>("disclosure", Qt::FindDirectChildrenOnly);
    content->setMaximumHeight(QWIDGETSIZE_MAX);
    // Nothing to move: no change, reduced motion, or a window not on screen.
    if (wasShown == shown || reducesMotion(content) || !content->window()->isVisible()) {
        setShown(content, shown);
        return;
    }
    // Laid out at its width before it is measured: a hidden part has none of its own yet.
    content->setMaximumHeight(current);
    content->setVisible(true);
    if (QWidget* parent = content->parentWidget(); parent && parent->layout())
        parent->layout()->activate();
    const int target = shown ? naturalHeight(content) : 0;

    auto* fold = new QVariantAnimation(content);
    fold->setObjectName("disclosure");
    fold->setDuration(milliseconds);
    fold->setEasingCurve(QEasingCurve::OutCubic);
    fold->setStartValue(current);
    fold->setEndValue(target);
    QObject::connect(
        fold, &QVariantAnimation::valueChanged, content,
        [content](const QVariant& value) { content->setMaximumHeight(value.toInt()); });
    QObject::connect(fold, &QVariantAnimation::finished, content, [content, fold, shown] {
        // Without the cap the content can grow again; hiding waits until the fold is over.
        content->setMaximumHeight(QWIDGETSIZE_MAX);
        if (!shown) content->hide();
        fold->deleteLater();
    });
    fold->start();
}

}  // namespace duvela::ui
