// The accessibility tree of a part of the program as Qt hands it to the desktop's accessibility
// bus, read inside the program: the objects a reader meets from `root` down (hidden ones left
// out, unless they have no role at all), with the roles named as the bus names them.
#pragma once

#include <QAccessible>
#include <QWidget>

#include <string>

#include "tests/support/ReaderTree.h"

namespace duvela::testing {

inline std::string busRoleName(QAccessible::Role role) {
    switch (role) {
        case QAccessible::NoRole:
            return "invalid";
        case QAccessible::Client:
            return "filler";
        case QAccessible::StaticText:
            return "label";
        case QAccessible::Heading:
            return "heading";
        case QAccessible::Button:
            return "push button";
        case QAccessible::CheckBox:
            return "check box";
        case QAccessible::RadioButton:
            return "radio button";
        case QAccessible::Graphic:
            return "image";
        case QAccessible::Window:
            return "frame";
        case QAccessible::EditableText:
            return "text";
        case QAccessible::ComboBox:
            return "combo box";
        case QAccessible::Grouping:
            return "panel";
        case QAccessible::Border:
            return "frame";
        case QAccessible::ButtonMenu:
            return "push button";
        case QAccessible::ScrollBar:
            return "scroll bar";
        case QAccessible::ProgressBar:
            return "progress bar";
        default:
            return "role " + std::to_string(static_cast<int>(role));
    }
}

inline ReadNode readTree(QAccessibleInterface* element, int depth = 0) {
    ReadNode node;
    node.role = busRoleName(element->role());
    node.name = element->text(QAccessible::Name).toStdString();
    node.description = element->text(QAccessible::Description).toStdString();
    const auto* widget = qobject_cast<QWidget*>(element->object());
    node.window = widget && widget->isWindow();
    if (depth > 64) return node;
    // Hidden parts are passed over, but an object of no role is a fault wherever it is.
    for (int i = 0; i < element->childCount(); ++i) {
        auto* child = element->child(i);
        if (child && (!child->state().invisible || child->role() == QAccessible::NoRole))
            node.children.push_back(readTree(child, depth + 1));
    }
    return node;
}

inline ReadNode readTree(QWidget& root) {
    return readTree(QAccessible::queryAccessibleInterface(&root));
}

}  // namespace duvela::testing
