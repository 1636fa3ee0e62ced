// The one place where the look's font requests become installed fonts: the family is Noto Sans
// CJK JP and the weights the views name map to the nearest installed weight. Sizes are logical
// pixels.
#pragma once

#include <QColor>
#include <QFont>

#include "DuvelaUI/Core/Theme.h"

namespace duvela::ui {

enum class FontWeight { regular, medium, semibold, bold };

QFont uiFont(double pixelSize, FontWeight weight = FontWeight::regular);

QColor toQColor(const Color& color);

}  // namespace duvela::ui
