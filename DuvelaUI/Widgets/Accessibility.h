// What screen readers are told beyond a widget's name: which texts are headings (a pane's title,
// a status headline, a notice's title) and which are plain texts, which drawings are decoration
// that is not in the tree at all (symbols beside texts, illustrations, spinners), which controls
// read as one button however many pieces draw them, a plain description of a widget's own in
// place of its tooltip, and where their focus goes when a view appears or asks a question.
#pragma once

class QAbstractButton;
class QString;
class QWidget;

namespace duvela::ui {

// The rules below take effect for every widget made from now on; the program sets them once at
// its start, before any reader asks, and marking a widget sets them too.
void installScreenReaderRules();

// The widget reads as a heading.
void markHeading(QWidget* widget);
// The widget reads as a text (a label) by its accessible name; what draws it is not read.
void markText(QWidget* widget);
// The widget is a picture read as one element by its accessible name; what it is drawn from is
// not read.
void markPicture(QWidget* widget);
// The widget and what it holds read as one text, `name`, and nothing of it is read again (a
// symbol with its words, a title with its explanation, a number drawn in a badge).
void readAsOneText(QWidget* widget, const QString& name);
// The button reads as one button by its accessible name: the labels and symbols its face is made
// of are not read again.
void readAsOneButton(QAbstractButton* button);
// The widget is decoration: it is not in the tree screen readers walk.
void hideFromScreenReaders(QWidget* widget);
// What a screen reader says of the widget beyond its name: `plain`, never the widget's tooltip
// (rich text) nor a repeat of its name; empty says nothing.
void describeForScreenReaders(QWidget* widget, const QString& plain);
// A popup (the tray's panel) is one of the application's windows to a reader while it shows;
// Qt leaves popups out of the application's tree.
void keepInApplicationTree(QWidget* popup);
// Keyboard focus (when the widget takes it) and the screen reader's focus move to `widget`.
void moveScreenReaderFocus(QWidget* widget);

}  // namespace duvela::ui
