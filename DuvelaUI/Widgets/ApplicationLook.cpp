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
    // Qt wraps a rich tooltip wherever the script allows; the lines above are the only breaks.
    return "<qt><nobr>" + shown.join("<br>") + "</nobr></qt>";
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
}

void setPlainToolTip(QWidget* widget, std::string_view text) {
    if (text.empty()) {
        widget->setToolTip(QString());
        return;
    }
    std::vector<std::vector<QString>> lines;
    for (const auto& line : qs(text).split(QLatin1Char('\n'))) lines.push_back({line});
    widget->setToolTip(toolTipOf(lines, QToolTip::font(), toolTipLineWidth));
}

}  // namespace duvela::ui
