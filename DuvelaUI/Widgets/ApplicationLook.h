// What the application sets once for Qt's own parts, which no view of ours draws: the texts of
// Qt's dialogs (the save dialog of a report copy) in the language of the application's texts,
// and tooltips in the panel's dark look with their lines broken only between phrases.
#pragma once

#include <QString>

#include <string>
#include <string_view>

class QFont;
class QWidget;

namespace duvela::ui {

// The widest a tooltip's line grows before it breaks at a phrase mark.
inline constexpr int toolTipLineWidth = 320;

// Qt's own texts (dialogs, their buttons, dates in them) in `language`, whatever the desktop's
// language is. False when Qt's translations into it are not installed: Qt then speaks English.
bool speakInQt(std::string_view language);

// Tooltips of the whole application: the panel's dark background, its text colour and font.
void applyToolTipLook();

// The language of the texts and the tooltip look, at the start of the program.
void applyApplicationLook();

// The rich text of a tooltip showing the phrase-marked `marked` in `font`: each line holds
// whole phrases, as many as fit in `width`, and breaks nowhere else; the text is escaped, never
// read as markup.
QString phraseToolTip(std::string_view marked, const QFont& font, int width = toolTipLineWidth);
// The tooltip of `widget` as above, in the tooltip font; an empty text takes the tooltip away.
// Screen readers are told the same words as the widget's description, in plain text.
void setPhraseToolTip(QWidget* widget, std::string_view marked);
// A tooltip of text that carries no phrase marks (names, addresses, sentences of its own): its
// lines break at its line feeds and, where one is wider than a tooltip's line, only after a
// Japanese full stop. Screen readers are told it as the widget's description, in plain text.
void setPlainToolTip(QWidget* widget, std::string_view text);

}  // namespace duvela::ui
