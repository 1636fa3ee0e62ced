/*
 * Builds a modal dialog with an icon beside a column of texts and buttons, and records which
 * button ended it. Clicks, Return and Escape meet in one routine that settles the chosen index
 * before it closes the dialog. Indexes follow the content's button list throughout; only the row
 * on screen runs the other way. The texts wrap at a fixed width worked out from the margins and
 * the icon.
 */
#include "DuvelaUI/Widgets/Alert.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <string_view>

#include "DuvelaUI/Core/JP.h"
#include "DuvelaUI/Core/Theme.h"
#include "DuvelaUI/Widgets/Buttons.h"
#include "DuvelaUI/Widgets/Fonts.h"
#include "DuvelaUI/Widgets/Glass.h"
#include "DuvelaUI/Widgets/MenuBarIcon.h"
#include "DuvelaUI/Widgets/PhraseTextWidget.h"
#include "DuvelaUI/Widgets/Symbols.h"

namespace duvela::ui {

namespace {

constexpr int iconSide = 56;
constexpr int buttonMinimumWidth = 96;

// The application's mark on a glass tile, the computer and the phone in the text colour.
void paintMark(QPainter& painter, const QRectF& tile) {
    paintGlassCard(painter, tile, true, tile.width() * 0.22);
    // The mark takes 62% of the tile's width on a grid of 22 by 16: the icon's tile of 48 gives a
    // scale of about 1.35 and a mark of about 29.8 by 21.6. The image itself is asked for at the
    // device's pixel ratio so that it stays sharp.
    const double scale = tile.width() * 0.62 / 22;
    QImage mark = menuBarIconImage(2, false, scale * painter.device()->devicePixelRatioF());
    // Tinted pixel by pixel: the whole image, whatever its ratio.
    mark.setDevicePixelRatio(1);
    QPainter tint(&mark);
    // SourceIn keeps the image's alpha and replaces its colour, so the shape survives the fill.
    tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
    tint.fillRect(mark.rect(), toQColor(Duvela::text));
    tint.end();
    const QSizeF size(22 * scale, 16 * scale);
    painter.drawImage(QRectF(tile.center() - QPointF(size.width(), size.height()) / 2, size), mark);
}

class AlertIcon : public QWidget {
  public:
    explicit AlertIcon(AlertContent::Style style) : style_(style) {
        setFixedSize(iconSide, iconSide);
        setAccessibleName({});
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const QRectF all(rect());
        if (style_ != AlertContent::Style::critical) {
            paintMark(painter, all.adjusted(4, 4, -4, -4));
            return;
        }
        paintSymbol(painter, "exclamationmark.triangle.fill", all, toQColor(Duvela::glow),
                    FontWeight::bold);
    }

  private:
    AlertContent::Style style_;
};

PhraseTextWidget* alertText(const std::string& plain, double size, FontWeight weight,
                            const Color& color) {
    auto* text = new PhraseTextWidget(PhraseText::initVerbatim(JP::markPhrases(plain), 2));
    text->setFont(uiFont(size, weight));
    text->setTextColor(toQColor(color));
    return text;
}

// Cuts at each pair of line feeds; a third one is stripped from the front of the next piece, and
// empty pieces are dropped, so an empty text gives no paragraphs. For the last piece `end` is the
// text's size, and the step of two then ends the loop.
std::vector<std::string> paragraphs(std::string_view text) {
    std::vector<std::string> found;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find("\n\n", start), text.size());
        auto paragraph = text.substr(start, end - start);
        while (paragraph.starts_with('\n')) paragraph.remove_prefix(1);
        if (!paragraph.empty()) found.emplace_back(paragraph);
        start = end + 2;
    }
    return found;
}

}  // namespace

Alert::Alert(AlertContent content, QWidget* parent)
    : QDialog(parent), content_(std::move(content)) {
    setObjectName("alert");
    setWindowTitle("Duvela");
    setModal(true);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, toQColor(Duvela::background));
    palette.setColor(QPalette::WindowText, toQColor(Duvela::text));
    setPalette(palette);
    setFixedWidth(width);

    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(20, 20, 20, 18);
    outer->setSpacing(16);
    // Holds the dialog at the layout's size hint, so its height follows the texts and the user
    // cannot resize it.
    outer->setSizeConstraint(QLayout::SetFixedSize);
    outer->addWidget(new AlertIcon(content_.style), 0, Qt::AlignTop);

    auto* column = new QVBoxLayout;
    column->setSpacing(10);
    message_ = alertText(content_.message, 13, FontWeight::bold, Duvela::text);
    message_->setObjectName("alertMessage");
    column->addWidget(message_);
    // A blank line parts paragraphs, which the phrase layout would not show.
    for (const std::string& paragraph : paragraphs(content_.informative)) {
        auto* text = alertText(paragraph, 11, FontWeight::regular, Duvela::text);
        text->setObjectName("alertInformative");
        column->addWidget(text);
        informative_.push_back(text);
    }
    column->addSpacing(10);

    // The first button stands at the trailing edge, the others before it in turn.
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    row->addStretch(1);
    for (std::size_t i = 0; i < content_.buttons.size(); ++i) {
        const QString title = QString::fromStdString(content_.buttons[i]);
        QAbstractButton* button = nullptr;
        // Return is the alert's to route (below), so no button takes it on its own.
        if (content_.defaultButton == i)
            button = new MacPrimaryButton(title, false);
        else
            button = new MacGlassButton(title);
        button->setMinimumWidth(std::max(buttonMinimumWidth, button->sizeHint().width()));
        button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        connect(button, &QAbstractButton::clicked, this, [this, i] { press(i); });
        buttons_.push_back(button);
        // Position 0 is the stretch, so each button goes in before the earlier ones: 0, 1, 2 stand
        // as 2, 1, 0 from the leading edge. `buttons_` keeps the content's order, which `press`
        // relies on.
        row->insertWidget(1, button);
    }
    column->addLayout(row);
    outer->addLayout(column, 1);
    // The width less both margins, the icon and the gap, 112 in all; it must change with the
    // margins and spacing set above.
    const int textWidth = width - 20 - 20 - iconSide - 16;
    message_->setFixedWidth(textWidth);
    for (auto* text : informative_) text->setFixedWidth(textWidth);
    if (content_.defaultButton && *content_.defaultButton < buttons_.size())
        buttons_[*content_.defaultButton]->setFocus();
}

QAbstractButton* Alert::button(std::size_t index) const {
    return index < buttons_.size() ? buttons_[index] : nullptr;
}

// An index outside the list counts as none: no choice and a rejected dialog. `chosen_` is settled
// first because slots connected to the dialog's signals may run inside accept() or reject().
void Alert::press(std::optional<std::size_t> index) {
    if (index && *index < buttons_.size()) {
        chosen_ = index;
        accept();
        return;
    }
    chosen_.reset();
    reject();
}

void Alert::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Without a usable default button Return does nothing, yet the event is accepted, so
            // QDialog's own handling of the key never runs.
            if (content_.defaultButton && *content_.defaultButton < buttons_.size())
                press(content_.defaultButton);
            event->accept();
            return;
        case Qt::Key_Escape:
            // With a valid cancel index this ends in accept(), as a click on that button would, so
            // only the chosen index tells a cancel from a consent. Without one the dialog is
            // rejected with no choice.
            press(content_.cancelButton);
            event->accept();
            return;
        default:
            QDialog::keyPressEvent(event);
    }
}

}  // namespace duvela::ui
