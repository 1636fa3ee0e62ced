// Showing and hiding a part of a view, whether it is placed yet or still being built. A widget
// without a parent is a window: made visible, it opens as a window of its own until a layout
// takes it in, and that window closes the popup panel the part was meant for. So a part still
// being built only keeps whether it is to show, and shows with the parent it is put in. Every
// view shows and hides its parts through here; windows themselves are shown as windows.
#pragma once

#include <QWidget>

namespace duvela::ui {

inline void setShown(QWidget* part, bool shown) {
    if (!part) return;
    if (part->parentWidget() || !shown) {
        part->setVisible(shown);
        return;
    }
    // Forgets an earlier hide: the part then shows with its parent, as one never hidden does.
    part->setAttribute(Qt::WA_WState_ExplicitShowHide, false);
}

}  // namespace duvela::ui
