#include "DuvelaUI/Widgets/Accessibility.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleObject>
#include <QAccessibleWidget>
#include <QApplication>
#include <QLabel>
#include <QToolButton>
#include <QWidget>

namespace duvela::ui {

namespace {

constexpr const char* headingProperty = "duvelaHeading";
constexpr const char* decorationProperty = "duvelaDecoration";
constexpr const char* pictureProperty = "duvelaPicture";
constexpr const char* oneTextProperty = "duvelaOneText";
constexpr const char* textProperty = "duvelaText";
constexpr const char* oneButtonProperty = "duvelaOneButton";
constexpr const char* applicationTreeProperty = "duvelaInApplicationTree";

bool isDecoration(const QWidget* widget) {
    return widget->property(decorationProperty).toBool();
}

// The children a reader meets: the widget's own, less windows and decoration.
QList<QWidget*> readChildren(const QWidget* widget) {
    QList<QWidget*> found;
    for (QObject* object : widget->children())
        if (auto* child = qobject_cast<QWidget*>(object);
            child && !child->isWindow() && !isDecoration(child))
            found.push_back(child);
    return found;
}

// What every widget of ours reads as: its children without decoration, and a description that
// is its own, never its tooltip (rich text) and never its name again.
// `kind` is the mark it was made for (none for a plain widget).
class ReadWidget : public QAccessibleWidget {
  public:
    ReadWidget(QWidget* widget, QAccessible::Role role, const char* kind = nullptr,
               bool childless = false)
        : QAccessibleWidget(widget, role), kind_(kind), childless_(childless) {}

    const char* kind() const { return kind_; }

    int childCount() const override {
        return childless_ ? 0 : static_cast<int>(readChildren(widget()).size());
    }
    QAccessibleInterface* child(int index) const override {
        if (childless_) return nullptr;
        const auto children = readChildren(widget());
        if (index < 0 || index >= children.size()) return nullptr;
        return QAccessible::queryAccessibleInterface(children.at(index));
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (childless_ || !child) return -1;
        return static_cast<int>(
            readChildren(widget()).indexOf(qobject_cast<QWidget*>(child->object())));
    }
    QString text(QAccessible::Text t) const override {
        if (t != QAccessible::Description) return QAccessibleWidget::text(t);
        const QString own = widget()->accessibleDescription();
        return own == text(QAccessible::Name) ? QString() : own;
    }

  private:
    const char* kind_;
    bool childless_;
};

class HeadingAccessible : public ReadWidget {
  public:
    explicit HeadingAccessible(QWidget* widget)
        : ReadWidget(widget, QAccessible::Heading, headingProperty) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return widget()->property("text").toString();
        return ReadWidget::text(t);
    }
};

// Asked directly (an event of its own), decoration answers as nothing to read.
class DecorationAccessible : public ReadWidget {
  public:
    explicit DecorationAccessible(QWidget* widget)
        : ReadWidget(widget, QAccessible::NoRole, decorationProperty, true) {}
    QAccessible::State state() const override {
        QAccessible::State s = ReadWidget::state();
        s.invisible = true;
        s.focusable = false;
        return s;
    }
    QString text(QAccessible::Text) const override { return {}; }
};

// A label: its accessible name, else the text it shows.
class TextAccessible : public ReadWidget {
  public:
    explicit TextAccessible(QWidget* widget)
        : ReadWidget(widget, QAccessible::StaticText, textProperty, true) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return widget()->property("text").toString();
        return ReadWidget::text(t);
    }
};

// A button whose face is made of labels and symbols: read once, by its name. Pressed as a
// person presses it, later on the program's own loop, so that the reader's call never runs into
// a rebuild that replaces the button.
class OneButtonAccessible : public ReadWidget {
  public:
    explicit OneButtonAccessible(QAbstractButton* button)
        : ReadWidget(button, QAccessible::Button, oneButtonProperty, true) {}

    QAccessible::Role role() const override {
        return menuOf(button())          ? QAccessible::ButtonMenu
               : button()->isCheckable() ? QAccessible::CheckBox
                                         : QAccessible::Button;
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return button()->text().remove(QLatin1Char('&'));
        return ReadWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = ReadWidget::state();
        if (button()->isCheckable()) {
            s.checkable = true;
            s.checked = button()->isChecked();
        }
        s.pressed = button()->isDown();
        s.hasPopup = menuOf(button()) != nullptr;
        return s;
    }
    QStringList actionNames() const override {
        QStringList names;
        if (widget()->isEnabled())
            names << (menuOf(button())          ? showMenuAction()
                      : button()->isCheckable() ? toggleAction()
                                                : pressAction());
        return names + ReadWidget::actionNames();
    }
    void doAction(const QString& name) override {
        if (!widget()->isEnabled()) return;
        if (auto* tool = menuOf(button());
            tool && (name == showMenuAction() || name == pressAction()))
            QMetaObject::invokeMethod(tool, &QToolButton::showMenu, Qt::QueuedConnection);
        else if (name == pressAction() || name == toggleAction())
            button()->animateClick();
        else
            ReadWidget::doAction(name);
    }

  private:
    // A button that opens its menu when pressed.
    static QToolButton* menuOf(QAbstractButton* button) {
        auto* tool = qobject_cast<QToolButton*>(button);
        return tool && tool->menu() && tool->popupMode() == QToolButton::InstantPopup ? tool
                                                                                      : nullptr;
    }
    QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
};

// The application: its windows as Qt lists them, and the popups kept in its tree while they
// show.
class ApplicationAccessible : public QAccessibleApplication {
  public:
    int childCount() const override {
        return QAccessibleApplication::childCount() + static_cast<int>(keptPopups().size());
    }
    QAccessibleInterface* child(int index) const override {
        const int listed = QAccessibleApplication::childCount();
        if (index < listed) return QAccessibleApplication::child(index);
        const auto popups = keptPopups();
        if (index - listed >= popups.size()) return nullptr;
        return QAccessible::queryAccessibleInterface(popups.at(index - listed));
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (const int listed = QAccessibleApplication::indexOfChild(child); listed >= 0)
            return listed;
        const int kept =
            child ? static_cast<int>(keptPopups().indexOf(qobject_cast<QWidget*>(child->object())))
                  : -1;
        return kept < 0 ? -1 : QAccessibleApplication::childCount() + kept;
    }

  private:
    static QList<QWidget*> keptPopups() {
        QList<QWidget*> popups;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->property(applicationTreeProperty).toBool() && widget->isVisible() &&
                widget->windowType() == Qt::Popup)
                popups.push_back(widget);
        return popups;
    }
};

QAccessibleInterface* duvelaAccessible(const QString& className, QObject* object) {
    if (object == qApp) return new ApplicationAccessible;
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget) return nullptr;
    if (isDecoration(widget)) return new DecorationAccessible(widget);
    if (widget->property(headingProperty).toBool()) return new HeadingAccessible(widget);
    if (widget->property(pictureProperty).toBool())
        return new ReadWidget(widget, QAccessible::Graphic, pictureProperty, true);
    if (widget->property(oneTextProperty).toBool())
        return new ReadWidget(widget, QAccessible::StaticText, oneTextProperty, true);
    if (widget->property(textProperty).toBool()) return new TextAccessible(widget);
    if (auto* button = qobject_cast<QAbstractButton*>(widget);
        button && widget->property(oneButtonProperty).toBool())
        return new OneButtonAccessible(button);
    // A plain widget or frame (a box of other parts, a row, a card) is read as a box of its
    // parts, without its decoration and without its tooltip as its description; a card is no
    // window frame to a reader, but a window of ours is one, named by its title.
    if (className == QLatin1String("QWidget") || className == QLatin1String("QFrame"))
        return new ReadWidget(widget,
                              widget->isWindow() ? QAccessible::Window : QAccessible::Client);
    return nullptr;
}

// A widget given a name or a text before it was marked may already have another interface in
// Qt's cache, made for the screen reader as the name changed: it is dropped, so that the next
// reading makes the marked one.
void mark(QWidget* widget, const char* property) {
    installScreenReaderRules();
    widget->setProperty(property, true);
    auto* element = QAccessible::queryAccessibleInterface(widget);
    if (const auto* ours = dynamic_cast<const ReadWidget*>(element);
        element && (!ours || ours->kind() != property))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(element));
}

}  // namespace

void installScreenReaderRules() {
    static const bool installed = [] {
        QAccessible::installFactory(duvelaAccessible);
        // The application's interface may have been made before: the next reading makes the
        // one that lists the kept popups.
        if (auto* application = QAccessible::queryAccessibleInterface(qApp);
            application && !dynamic_cast<ApplicationAccessible*>(application))
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(application));
        return true;
    }();
    (void)installed;
}

void markHeading(QWidget* widget) {
    mark(widget, headingProperty);
}

void markText(QWidget* widget) {
    mark(widget, textProperty);
}

void markPicture(QWidget* widget) {
    mark(widget, pictureProperty);
}

void readAsOneText(QWidget* widget, const QString& name) {
    widget->setAccessibleName(name);
    mark(widget, oneTextProperty);
}

void readAsOneButton(QAbstractButton* button) {
    mark(button, oneButtonProperty);
}

void hideFromScreenReaders(QWidget* widget) {
    widget->setFocusPolicy(Qt::NoFocus);
    mark(widget, decorationProperty);
}

void describeForScreenReaders(QWidget* widget, const QString& plain) {
    const bool repeat = plain == widget->accessibleName();
    widget->setAccessibleDescription(repeat ? QString() : plain);
    // Without a description of its own Qt reads a control's tooltip (rich text) in its place;
    // read as one by rules of ours, it says nothing more than its name.
    if (repeat && !widget->toolTip().isEmpty()) {
        if (auto* button = qobject_cast<QAbstractButton*>(widget))
            readAsOneButton(button);
        else if (qobject_cast<QLabel*>(widget))
            markText(widget);
    }
}

void keepInApplicationTree(QWidget* popup) {
    installScreenReaderRules();
    popup->setProperty(applicationTreeProperty, true);
}

void moveScreenReaderFocus(QWidget* widget) {
    if (!widget) return;
    if (widget->focusPolicy() != Qt::NoFocus) widget->setFocus(Qt::OtherFocusReason);
    QAccessibleEvent event(widget, QAccessible::Focus);
    QAccessible::updateAccessibility(&event);
}

}  // namespace duvela::ui
