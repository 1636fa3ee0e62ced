#include "DuvelaUI/Widgets/Accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QWidget>

namespace duvela::ui {

namespace {

constexpr const char* headingProperty = "duvelaHeading";
constexpr const char* decorationProperty = "duvelaDecoration";
constexpr const char* pictureProperty = "duvelaPicture";
constexpr const char* oneTextProperty = "duvelaOneText";

class HeadingAccessible : public QAccessibleWidget {
  public:
    explicit HeadingAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Heading) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return widget()->property("text").toString();
        return QAccessibleWidget::text(t);
    }
};

class DecorationAccessible : public QAccessibleWidget {
  public:
    explicit DecorationAccessible(QWidget* widget)
        : QAccessibleWidget(widget, QAccessible::NoRole) {}
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.invisible = true;
        s.focusable = false;
        return s;
    }
    QString text(QAccessible::Text) const override { return {}; }
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
};

class PictureAccessible : public QAccessibleWidget {
  public:
    explicit PictureAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Graphic) {}
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
};

// A text made of several parts, read once by its name: the parts are not read again.
class OneTextAccessible : public QAccessibleWidget {
  public:
    explicit OneTextAccessible(QWidget* widget)
        : QAccessibleWidget(widget, QAccessible::StaticText) {}
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
};

QAccessibleInterface* duvelaAccessible(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget) return nullptr;
    if (widget->property(decorationProperty).toBool()) return new DecorationAccessible(widget);
    if (widget->property(headingProperty).toBool()) return new HeadingAccessible(widget);
    if (widget->property(pictureProperty).toBool()) return new PictureAccessible(widget);
    if (widget->property(oneTextProperty).toBool()) return new OneTextAccessible(widget);
    return nullptr;
}

void installOnce() {
    static const bool installed = [] {
        QAccessible::installFactory(duvelaAccessible);
        return true;
    }();
    (void)installed;
}

// A widget given a name or a text before it was marked may already have its ordinary interface
// in Qt's cache, made for the screen reader as the name changed: it is dropped, so that the
// next reading makes the marked one.
void forgetOrdinaryInterface(QWidget* widget, QAccessible::Role role) {
    if (auto* element = QAccessible::queryAccessibleInterface(widget);
        element && element->role() != role)
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(element));
}

}  // namespace

void markHeading(QWidget* widget) {
    installOnce();
    widget->setProperty(headingProperty, true);
    forgetOrdinaryInterface(widget, QAccessible::Heading);
}

void markPicture(QWidget* widget) {
    installOnce();
    widget->setProperty(pictureProperty, true);
    forgetOrdinaryInterface(widget, QAccessible::Graphic);
}

void readAsOneText(QWidget* widget, const QString& name) {
    installOnce();
    widget->setAccessibleName(name);
    widget->setProperty(oneTextProperty, true);
    forgetOrdinaryInterface(widget, QAccessible::StaticText);
}

void hideFromScreenReaders(QWidget* widget) {
    installOnce();
    widget->setProperty(decorationProperty, true);
    widget->setFocusPolicy(Qt::NoFocus);
    forgetOrdinaryInterface(widget, QAccessible::NoRole);
}

void moveScreenReaderFocus(QWidget* widget) {
    if (!widget) return;
    if (widget->focusPolicy() != Qt::NoFocus) widget->setFocus(Qt::OtherFocusReason);
    QAccessibleEvent event(widget, QAccessible::Focus);
    QAccessible::updateAccessibility(&event);
}

}  // namespace duvela::ui
