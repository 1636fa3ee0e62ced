// Replaces a view's content that is rebuilt from its model. The old content leaves the tree at
// once but is deleted only when the event that caused the change has finished: a button of the
// old content may be the one whose click led here.
#pragma once

#include <QBoxLayout>
#include <QWidget>

#include "DuvelaUI/Widgets/PartShown.h"

namespace duvela::ui {

// Puts `next` in the place of `old` (none at first) at the end of `layout`; returns `next`.
inline QWidget* swapContent(QBoxLayout* layout, QWidget* old, QWidget* next) {
    if (old) {
        old->hide();
        layout->removeWidget(old);
        old->setParent(nullptr);
        old->deleteLater();
    }
    layout->addWidget(next);
    setShown(next, true);
    return next;
}

}  // namespace duvela::ui
