// What every titled window of the application shares: black content under the window manager's
// decoration, with the light text colour as the default, and the buttons of a fixed-size window.
#pragma once

#include <QPalette>
#include <QWidget>

#include "DuvelaUI/Core/Theme.h"
#include "DuvelaUI/Widgets/Fonts.h"

namespace duvela::windows {

// A window whose size its content decides: titled, closable and minimisable. It asks the window
// manager for no maximise button, as maximising could not change its size.
inline constexpr Qt::WindowFlags fixedSizeWindow =
    Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
    Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint;

inline void blackBackground(QWidget& widget) {
    widget.setAutoFillBackground(true);
    QPalette palette = widget.palette();
    palette.setColor(QPalette::Window, Qt::black);
    palette.setColor(QPalette::WindowText, ui::toQColor(Duvela::text));
    widget.setPalette(palette);
}

}  // namespace duvela::windows
