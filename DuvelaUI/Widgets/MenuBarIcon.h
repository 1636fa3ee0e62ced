// The tray icon: a computer and a phone, faded when idle, the phone filled while sending, and a
// badge cut into the corner when something asks for attention. Drawn in black only, with the
// alpha of each part; the tray may tint it like a template image.
#pragma once

#include <QImage>
#include <QPainter>

namespace duvela::ui {

// Draws the 22 × 16 icon at the painter's origin; returns true.
bool drawMenuBarIcon(QPainter& painter, int level, bool attention);
// The icon as an image of 22 × 16 logical pixels at the given scale.
QImage menuBarIconImage(int level, bool attention, double scale = 1);

}  // namespace duvela::ui
