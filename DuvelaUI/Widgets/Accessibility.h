// What screen readers are told beyond a widget's name: which texts are headings (a pane's title,
// a status headline, a notice's title), which drawings are decoration to pass over (symbols
// beside texts, illustrations, spinners), and where their focus goes when a view appears or asks
// a question.
#pragma once

class QString;
class QWidget;

namespace duvela::ui {

// The widget reads as a heading.
void markHeading(QWidget* widget);
// The widget is a picture read as one element by its accessible name; what it is drawn from is
// not read.
void markPicture(QWidget* widget);
// The widget and what it holds read as one text, `name`, and nothing of it is read again (a
// symbol with its words, a title with its explanation, a number drawn in a badge).
void readAsOneText(QWidget* widget, const QString& name);
// The widget is decoration: screen readers pass over it.
void hideFromScreenReaders(QWidget* widget);
// Keyboard focus (when the widget takes it) and the screen reader's focus move to `widget`.
void moveScreenReaderFocus(QWidget* widget);

}  // namespace duvela::ui
