// Small layout helpers shared by the panel's widget files.
#pragma once

#include <QBoxLayout>
#include <QMargins>
#include <QString>

#include <string>

#include "DuvelaUI/Core/Theme.h"

class QWidget;

namespace duvela::panel::layout {

QString qs(const std::string& text);
void setTextColor(QWidget* widget, const Color& color);
// A column owned by `owner`, and a free row to add to one.
QVBoxLayout* column(QWidget* owner, int spacing, QMargins margins = {});
QHBoxLayout* row(int spacing);

}  // namespace duvela::panel::layout
