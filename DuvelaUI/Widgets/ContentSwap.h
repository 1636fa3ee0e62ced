// Replaces a view's content that is rebuilt from its model. The old content leaves the tree at
// once but is deleted only when the event that caused the change has finished: a button of the
// old content may be the one whose click led here. The new content takes the old one's place in
// the Tab order, and the focus moves from the old content to the same part of the new one before
// the old content goes, so that it never passes through whatever follows the old part.
#pragma once

#include <QBoxLayout>
#include <QWidget>

#include "DuvelaUI/Widgets/Keyboard.h"
#include "DuvelaUI/Widgets/PartShown.h"

namespace duvela::ui {

// Puts `next` in the place of `old` (none at first) at the end of `layout`; returns `next`.
inline QWidget* swapContent(QBoxLayout* layout, QWidget* old, QWidget* next) {
    const KeptFocus focus(old);
    layout->addWidget(next);
    setShown(next, true);
    if (old) orderTabStops(old, {next});
    if (focus.kept()) focus.giveTo(next);
    if (old) {
        old->hide();
        layout->removeWidget(old);
        old->setParent(nullptr);
        old->deleteLater();
    }
    return next;
}

}  // namespace duvela::ui
