#include "DuvelaUI/Widgets/PhraseTextWidget.h"

#include <QEvent>
#include <QPainter>
#include <QTextLayout>

#include <cmath>
#include <utility>

#include "DuvelaUI/Core/Theme.h"
#include "DuvelaUI/Widgets/Accessibility.h"
#include "DuvelaUI/Widgets/Fonts.h"

namespace duvela::ui {

namespace {

// One pass of the layout below; the line at `narrowed.first`, when given, gets the narrower width
// `narrowed.second`.
PhraseSize layOutPass(QTextLayout& layout, std::optional<double> width, double lineSpacing,
                      std::optional<std::pair<int, double>> narrowed) {
    QTextOption option;
    option.setWrapMode(width ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    PhraseSize size;
    double y = 0;
    bool first = true;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        const bool narrow = narrowed && line.lineNumber() == narrowed->first;
        line.setLineWidth(narrow ? narrowed->second : width ? *width : 1e9);
        if (!first) y += lineSpacing;
        line.setPosition(QPointF(0, y));
        y += line.height();
        // A one-line phrase counts its trailing joining space; wrapped lines let spaces hang.
        size.width =
            std::max(size.width, width ? line.naturalTextWidth() : line.horizontalAdvance());
        first = false;
    }
    layout.endLayout();
    size.height = y;
    if (width) size.width = std::min(size.width, *width);
    return size;
}

// Lays a phrase out as its own text view would: one line, or wrapped at `width` with the text's
// line spacing between the lines. The layout is left ready to draw. A phrase is what the text keeps
// together ("「…」に"): one that must wrap never leaves a single character alone on its last line,
// which would read as a phrase of its own; the line before breaks one place earlier instead.
PhraseSize layOut(QTextLayout& layout, std::optional<double> width, double lineSpacing) {
    const PhraseSize size = layOutPass(layout, width, lineSpacing, std::nullopt);
    const int lines = layout.lineCount();
    if (!width || lines < 2) return size;
    const QTextLine last = layout.lineAt(lines - 1);
    if (layout.text().mid(last.textStart(), last.textLength()).trimmed().size() > 1) return size;
    const QTextLine before = layout.lineAt(lines - 2);
    if (layout.text().mid(before.textStart(), before.textLength()).trimmed().size() < 2)
        return size;
    return layOutPass(layout, width, lineSpacing,
                      std::pair{lines - 2, std::max(1.0, before.naturalTextWidth() - 0.5)});
}

}  // namespace

PhraseTextWidget::PhraseTextWidget(PhraseText text, QWidget* parent)
    : QWidget(parent), color_(toQColor(Duvela::text)) {
    setFont(uiFont(13));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setPhraseText(std::move(text));
    markText(this);
}

void PhraseTextWidget::setPhraseText(PhraseText text) {
    text_ = std::move(text);
    phrases_.clear();
    for (const std::string& line : PhraseText::lines(text_.text)) {
        phrases_.emplace_back();
        for (const std::string& phrase : PhraseText::phrasesOfLine(line))
            phrases_.back().push_back(QString::fromStdString(phrase));
    }
    setAccessibleName(plainText());
    keepFullHeight();
    updateGeometry();
    update();
}

void PhraseTextWidget::setTextColor(const QColor& color) {
    color_ = color;
    update();
}

void PhraseTextWidget::setCentred(bool centred) {
    centred_ = centred;
    update();
}

QString PhraseTextWidget::plainText() const {
    return QString::fromStdString(PhraseText::plainText(text_.text));
}

PhraseSize PhraseTextWidget::measure(const QString& phrase, std::optional<double> width) const {
    const QString key = font().key() + QChar(0x1F) +
                        (width ? QString::number(*width, 'g', 17) : QStringLiteral("ideal")) +
                        QChar(0x1F) + QString::number(text_.lineSpacing) + QChar(0x1F) + phrase;
    if (const auto found = measured_.constFind(key); found != measured_.constEnd()) return *found;
    QTextLayout layout(phrase, font());
    const PhraseSize size = layOut(layout, width, text_.lineSpacing);
    measured_.insert(key, size);
    return size;
}

PhraseTextLayout PhraseTextWidget::layoutModel() const {
    PhraseTextLayout model;
    for (const auto& line : phrases_) model.phraseCounts.push_back(line.size());
    model.lineSpacing = text_.lineSpacing;
    model.centred = centred_;
    return model;
}

PhraseTextLayout::Measure PhraseTextWidget::measurer() const {
    return [this](std::size_t line, std::size_t index, std::optional<double> width) {
        return measure(phrases_[line][index], width);
    };
}

QStringList PhraseTextWidget::linesOf(const QString& phrase, std::optional<double> width) const {
    QTextLayout layout(phrase, font());
    layOut(layout, width, text_.lineSpacing);
    QStringList lines;
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        lines.push_back(phrase.mid(line.textStart(), line.textLength()));
    }
    return lines;
}

std::vector<PhraseTextWidget::Placed> PhraseTextWidget::layoutAt(double width) const {
    std::vector<Placed> result;
    for (const auto& p : layoutModel().place(width, measurer())) {
        const QString& phrase = phrases_[p.line][p.index];
        result.push_back({phrase, QRectF(p.x, p.y, p.width, p.height),
                          measure(phrase, std::nullopt).width > p.width});
    }
    return result;
}

int PhraseTextWidget::heightForWidth(int width) const {
    return static_cast<int>(std::ceil(layoutModel().size(double(width), measurer()).height));
}

QSize PhraseTextWidget::sizeHint() const {
    const PhraseSize ideal = layoutModel().size(std::nullopt, measurer());
    return {static_cast<int>(std::ceil(ideal.width)), static_cast<int>(std::ceil(ideal.height))};
}

QSize PhraseTextWidget::minimumSizeHint() const {
    // Any width works (a phrase wider than the space wraps inside itself); a few characters'
    // room keeps a layout from squeezing the text into a column. The height a layout gives is
    // its height for the width it gives, so the minimum claims no more than one row per line.
    const int width = std::min(sizeHint().width(), font().pixelSize() * 4);
    return {width, sizeHint().height()};
}

void PhraseTextWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(color_);
    for (const Placed& placed : layoutAt(width())) {
        QTextLayout layout(placed.phrase, font());
        layOut(layout,
               placed.wrapsInside ? std::optional<double>(placed.rect.width()) : std::nullopt,
               text_.lineSpacing);
        layout.draw(&painter, placed.rect.topLeft());
    }
}

void PhraseTextWidget::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange) {
        keepFullHeight();
        updateGeometry();
        update();
    }
    QWidget::changeEvent(event);
}

void PhraseTextWidget::resizeEvent(QResizeEvent* event) {
    keepFullHeight();
    QWidget::resizeEvent(event);
}

// Not every layout asks for the height at the width it gives (a fixed width drops the
// height-for-width flag, top-level windows ignore it), so the widget claims its full height for
// its current width as its minimum.
void PhraseTextWidget::keepFullHeight() {
    const int needed = heightForWidth(width());
    if (minimumHeight() == needed) return;
    setMinimumHeight(needed);
    updateGeometry();
}

}  // namespace duvela::ui
