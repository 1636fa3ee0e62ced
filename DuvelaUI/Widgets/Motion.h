// Motion of the views: the desktop's wish for reduced motion, kept on the top widget of a window
// or of the panel and read by every widget below it, and the folding that shows or hides a part
// with everything below it moving along. With reduced motion nothing animates: a change jumps to
// its end at once.
//
// An animation is a QVariantAnimation child of the widget it moves, named by what it does
// ("disclosure", "heroSizes"); tests move it with setCurrentTime, never by waiting.
#pragma once

#include <QWidget>

namespace duvela::ui {

inline constexpr int disclosureMilliseconds = 150;

void setReducesMotion(QWidget& root, bool reduces);
// The nearest setting among `widget` and its parents; motion when none was set.
bool reducesMotion(const QWidget* widget);

// Shows or hides `content` in its layout: its height eases out between none and its own over
// `milliseconds`. The running fold of the same widget is replaced.
void disclose(QWidget* content, bool shown, int milliseconds = disclosureMilliseconds);

}  // namespace duvela::ui
