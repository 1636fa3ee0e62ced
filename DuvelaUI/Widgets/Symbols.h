// The small symbol images beside texts and in buttons: our own line drawings, one per symbol
// name the interface uses, so they look the same on every desktop. A name without a drawing
// shows a neutral mark rather than nothing.
#pragma once

#include <QColor>
#include <QPainter>
#include <QRectF>

#include <span>
#include <string_view>

#include "DuvelaUI/Widgets/Fonts.h"

namespace duvela::ui {

std::span<const std::string_view> symbolNames();
bool hasSymbol(std::string_view name);
// Draws the symbol centred in `box` (square at the box's shorter side); the stroke grows with
// the weight as a text's strokes would.
void paintSymbol(QPainter& painter, std::string_view name, const QRectF& box, const QColor& color,
                 FontWeight weight = FontWeight::regular);

}  // namespace duvela::ui
