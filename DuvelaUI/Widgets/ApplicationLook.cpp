#include "DuvelaUI/Widgets/ApplicationLook.h"

#include <QCoreApplication>
#include <QFontMetricsF>
#include <QLibraryInfo>
#include <QLocale>
#include <QPalette>
#include <QStringList>
#include <QToolTip>
#include <QTranslator>
#include <QWidget>

#include <vector>

#include "DuvelaUI/Core/Localized.h"
#include "DuvelaUI/Core/PhraseFlow.h"
#include "DuvelaUI/Core/PhraseText.h"
#include "DuvelaUI/Core/Theme.h"
#include "DuvelaUI/Widgets/Accessibility.h"
#include "DuvelaUI/Widgets/Fonts.h"

namespace duvela::ui {

namespace {

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Lines of whole phrases: the rows of each line's phrases at `width`, never cut inside one.
QString toolTipOf(const std::vector<std::vector<QString>>& lines, const QFont& font, int width) {
    const QFontMetricsF metrics(font);
    QStringList shown;
    for (const auto& phrases : lines) {
        const auto rows = PhraseFlow::rows(
            phrases.size(), static_cast<double>(width),
            [&](std::size_t index, std::optional<double>) {
                return PhraseSize{metrics.horizontalAdvance(phrases[index]), metrics.height()};
            });
        if (rows.empty()) shown.push_back(QString());
        for (const auto& row : rows) {
            QString text;
            for (const auto& item : row.items) text += phrases[item.index];
            shown.push_back(text.trimmed().toHtmlEscaped());
        }
    }
    // Qt's tooltip label lays rich text out at a width of its own choosing and breaks Japanese
    // between any two characters ("nobr" keeps only spaces); a paragraph that keeps its lines
    // as written makes the label as wide as the widest of the lines above, its only breaks.
    return "<qt><p style=\"white-space:pre\">" + shown.join("<br>") + "</p></qt>";
}

// The sentences of a line of plain text, each ending at a Japanese full stop: the places where
// such a line may break when it is too wide.
std::vector<QString> sentencesOf(const QString& line) {
    std::vector<QString> sentences;
    qsizetype start = 0;
    for (qsizetype at = line.indexOf(QChar(0x3002)); at >= 0;
         at = line.indexOf(QChar(0x3002), at + 1)) {
        sentences.push_back(line.mid(start, at + 1 - start));
        start = at + 1;
    }
    if (start < line.size() || sentences.empty()) sentences.push_back(line.mid(start));
    return sentences;
}

}  // namespace

bool speakInQt(std::string_view language) {
    const QLocale locale(qs(language));
    QLocale::setDefault(locale);
    static QTranslator* translator = nullptr;
    if (translator) {
        QCoreApplication::removeTranslator(translator);
        delete translator;
        translator = nullptr;
    }
    auto* loaded = new QTranslator;
    if (!loaded->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                      QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete loaded;
        return false;
    }
    QCoreApplication::installTranslator(loaded);
    translator = loaded;
    return true;
}

void applyToolTipLook() {
    QPalette palette = QToolTip::palette();
    const QColor background(28, 28, 30);
    const QColor text = toQColor(Duvela::text);
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::ToolTipBase, background);
        palette.setColor(group, QPalette::ToolTipText, text);
        palette.setColor(group, QPalette::Window, background);
        palette.setColor(group, QPalette::WindowText, text);
    }
    QToolTip::setPalette(palette);
    QToolTip::setFont(uiFont(12));
}

void applyApplicationLook() {
    speakInQt(textLanguage);
    applyToolTipLook();
    installScreenReaderRules();
}

QString phraseToolTip(std::string_view marked, const QFont& font, int width) {
    std::vector<std::vector<QString>> lines;
    for (const auto& line : PhraseText::lines(marked)) {
        lines.emplace_back();
        for (const auto& phrase : PhraseText::phrasesOfLine(line))
            lines.back().push_back(qs(phrase));
    }
    return toolTipOf(lines, font, width);
}

void setPhraseToolTip(QWidget* widget, std::string_view marked) {
    widget->setToolTip(marked.empty() ? QString() : phraseToolTip(marked, QToolTip::font()));
    describeForScreenReaders(widget, qs(PhraseText::plainText(marked)));
}

void setPlainToolTip(QWidget* widget, std::string_view text) {
    if (text.empty()) {
        widget->setToolTip(QString());
        describeForScreenReaders(widget, {});
        return;
    }
    std::vector<std::vector<QString>> lines;
    std::string spoken;
    for (const auto& line : qs(text).split(QLatin1Char('\n'))) {
        lines.push_back(sentencesOf(line));
        // Read as one text: the lines joined as a phrase text joins its lines.
        spoken += (spoken.empty() ? "" : "\n") + PhraseText::escapeOutsideText(line.toStdString());
    }
    widget->setToolTip(toolTipOf(lines, QToolTip::font(), toolTipLineWidth));
    describeForScreenReaders(widget, qs(PhraseText::plainText(spoken)));
}

}  // namespace duvela::ui
