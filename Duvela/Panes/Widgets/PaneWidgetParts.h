// Small pieces the pane widgets share: Qt text from ours and a glass card with its layout.
#pragma once

#include <QMargins>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include <string>

#include "DuvelaUI/Widgets/Glass.h"

namespace duvela::panes {

inline QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// A glass card whose vertical layout is handed back through `layout`.
inline QWidget* card(QVBoxLayout** layout, QMargins margins, int spacing) {
    auto* glass = new ui::GlassCard(nullptr, false, 16);
    *layout = new QVBoxLayout(glass);
    (*layout)->setContentsMargins(margins);
    (*layout)->setSpacing(spacing);
    return glass;
}

}  // namespace duvela::panes
