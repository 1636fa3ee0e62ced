// Shows a phrase-marked text: rows break only between phrases, lines at line feeds, and the
// widget is as tall as its width needs (height for width), so it is never cut vertically.
// Measurements are kept per phrase, width and font, because layouts ask for the same heights
// many times. Screen readers read it as a text (a label) by its plain text. Text is never read
// as markup.
#pragma once

#include <QColor>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>
#include <vector>

#include "DuvelaUI/Core/PhraseFlow.h"
#include "DuvelaUI/Core/PhraseText.h"

namespace duvela::ui {

class PhraseTextWidget : public QWidget {
    Q_OBJECT
  public:
    struct Placed {
        QString phrase;
        QRectF rect;
        bool wrapsInside = false;  // wider than the space: wraps within its own rectangle
    };

    explicit PhraseTextWidget(PhraseText text = {}, QWidget* parent = nullptr);

    void setPhraseText(PhraseText text);
    const PhraseText& phraseText() const { return text_; }
    void setTextColor(const QColor& color);
    // Only a centred alignment changes the layout; leading and trailing both start at the left.
    void setCentred(bool centred);
    QString plainText() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // The phrases and their rectangles when laid out at `width`.
    std::vector<Placed> layoutAt(double width) const;
    // The size of one phrase in the widget's font: its one-line size, or wrapped at `width`.
    PhraseSize measure(const QString& phrase, std::optional<double> width) const;
    // The lines one phrase is drawn in: one, or those it wraps into at `width`.
    QStringList linesOf(const QString& phrase, std::optional<double> width) const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    PhraseTextLayout layoutModel() const;
    PhraseTextLayout::Measure measurer() const;
    void keepFullHeight();

    PhraseText text_;
    std::vector<std::vector<QString>> phrases_;
    QColor color_;
    bool centred_ = false;
    mutable QHash<QString, PhraseSize> measured_;
};

}  // namespace duvela::ui
