// What every titled window of the application shares: black content under the window manager's
// decoration, with the light text colour as the default.
#pragma once

#include <QPalette>
#include <QWidget>

#include "DuvelaUI/Core/Theme.h"
#include "DuvelaUI/Widgets/Fonts.h"

namespace duvela::windows {

inline void blackBackground(QWidget& widget) {
    widget.setAutoFillBackground(true);
    QPalette palette = widget.palette();
    palette.setColor(QPalette::Window, Qt::black);
    palette.setColor(QPalette::WindowText, ui::toQColor(Duvela::text));
    widget.setPalette(palette);
}

}  // namespace duvela::windows
