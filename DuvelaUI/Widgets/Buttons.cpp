/*
 * Sizes and paints the push buttons by hand on top of QAbstractButton, which supplies the press
 * and click handling. The constructors set font, size policy and shortcuts; the size hints measure
 * the title in that font, and paintEvent lays out the same content again, cutting the title with
 * an ellipsis when the widget is narrower. Paddings and symbol sizes stand in both the measuring
 * and the painting code, so a change to one needs the same change in the other.
 */
#include "DuvelaUI/Widgets/Buttons.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QShortcut>

#include <cmath>

#include "DuvelaUI/Core/Theme.h"
#include "DuvelaUI/Widgets/Fonts.h"
#include "DuvelaUI/Widgets/Glass.h"
#include "DuvelaUI/Widgets/Keyboard.h"
#include "DuvelaUI/Widgets/Shapes.h"
#include "DuvelaUI/Widgets/Symbols.h"

namespace duvela::ui {

namespace {

constexpr int buttonMinimumHeight = 30;
// Disabled buttons keep their look, faded.
constexpr double disabledOpacity = 0.4;

// The shortcut is a child of the button and goes away with it. Its context is the whole window, so
// the keys work while another widget has the focus. If two active shortcuts of one window share
// the same keys, Qt reports them as ambiguous and does not emit `activated`, so neither button is
// clicked.
void attachShortcut(QAbstractButton* button, const QKeySequence& keys) {
    auto* shortcut = new QShortcut(keys, button);
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, button, [button] {
        // Going through click() gives the keys the same signals as a mouse click.
        if (button->isEnabled() && button->isVisible()) button->click();
    });
}

int ceilInt(double v) {
    return static_cast<int>(std::ceil(v));
}

}  // namespace

MacPrimaryButton::MacPrimaryButton(const QString& title, bool isDefault, QWidget* parent)
    : QAbstractButton(parent), isDefault_(isDefault) {
    setText(title);
    setAccessibleName(title);
    setFont(uiFont(13, FontWeight::semibold));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    if (isDefault) {
        // Qt tells the main Return key from the keypad's Enter, so each needs its own shortcut.
        attachShortcut(this, QKeySequence(Qt::Key_Return));
        attachShortcut(this, QKeySequence(Qt::Key_Enter));
    }
}

QSize MacPrimaryButton::sizeHint() const {
    // The 28 leaves 14 on each side while painting insets the title by only 12, so rounding cannot
    // cut a title shown at its hinted width: an advance of 61.3 gives a width of 90 and a text
    // area of 66.
    const QFontMetricsF metrics(font());
    return {ceilInt(metrics.horizontalAdvance(text())) + 28,
            std::max(buttonMinimumHeight, ceilInt(metrics.height()) + 8)};
}

QSize MacPrimaryButton::minimumSizeHint() const {
    // Lets a layout squeeze the button to 60 wide whatever its title; the title is then elided.
    return {buttonMinimumHeight * 2, sizeHint().height()};
}

void MacPrimaryButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Set before anything is painted, so that face, title and focus ring fade together.
    if (!isEnabled()) painter.setOpacity(disabledOpacity);
    QColor face = toQColor(Duvela::text);
    if (isDown()) face = face.darker(115);
    painter.fillPath(capsule(QRectF(rect())), face);
    painter.setFont(font());
    painter.setPen(Qt::black);
    const QRectF textArea = QRectF(rect()).adjusted(12, 0, -12, 0);
    const QString shown =
        QFontMetricsF(font()).elidedText(text(), Qt::ElideRight, textArea.width());
    painter.drawText(textArea, Qt::AlignCenter | Qt::TextSingleLine, shown);
    paintFocusRing(painter, this, QRectF(rect()), height() / 2.0);
}

MacSymbolButton::MacSymbolButton(Style style, const QString& title,
                                 std::optional<std::string> symbol,
                                 std::optional<QKeySequence> shortcut, QWidget* parent)
    : QAbstractButton(parent), style_(style), symbol_(std::move(symbol)) {
    setText(title);
    setAccessibleName(title);
    // A glass button also stretches to the width its layout offers, while a text button stays at
    // its hinted size.
    setFont(style == Style::glass ? uiFont(13, FontWeight::medium)
                                  : uiFont(12, FontWeight::medium));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(style == Style::glass ? QSizePolicy::Expanding : QSizePolicy::Fixed,
                  QSizePolicy::Fixed);
    // A text button is as wide as its words: its ring goes round it, not over them.
    if (style == Style::text) ringOutside(this, 5);
    if (shortcut) attachShortcut(this, *shortcut);
}

void MacSymbolButton::setSymbol(std::optional<std::string> symbol) {
    if (symbol == symbol_) return;
    symbol_ = std::move(symbol);
    // Gaining or losing a symbol changes the hinted width, so the layout has to ask again;
    // swapping one symbol for another leaves the size alone and needs just the repaint.
    updateGeometry();
    update();
}

QSizeF MacSymbolButton::contentSize() const {
    const QFontMetricsF metrics(font());
    double width = metrics.horizontalAdvance(text());
    // The symbol's side of 11 and the gap to the title, as in paintEvent. A glass title 50 wide
    // with a symbol measures 67, and sizeHint makes that 95.
    if (symbol_) width += 11 + (style_ == Style::glass ? 6 : 5);
    return {width, metrics.height()};
}

QSize MacSymbolButton::sizeHint() const {
    const QSizeF content = contentSize();
    if (style_ == Style::text) return {ceilInt(content.width()), ceilInt(content.height()) + 8};
    return {ceilInt(content.width()) + 28,
            std::max(buttonMinimumHeight, ceilInt(content.height()) + 8)};
}

QSize MacSymbolButton::minimumSizeHint() const {
    // A text button has no padding to give up, so its minimum is its full size.
    return style_ == Style::text ? sizeHint() : QSize(buttonMinimumHeight * 2, sizeHint().height());
}

void MacSymbolButton::enterEvent(QEnterEvent* event) {
    // Shows only in the glass style, whose capsule is painted from this flag.
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void MacSymbolButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void MacSymbolButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) painter.setOpacity(disabledOpacity);
    const QRectF area(rect());
    if (style_ == Style::glass) paintGlassCapsule(painter, area, false, hovered_, isDown());
    const QColor ink = toQColor(style_ == Style::glass ? Duvela::text : Duvela::secondaryText);
    const QFontMetricsF metrics(font());
    const double gap = style_ == Style::glass ? 6 : 5;
    const double symbolSide = symbol_ ? 11 : 0;
    // At a hinted width of 95 this leaves 71, and 54 for the title after symbol and gap, enough
    // for its 50. The clamp below keeps the room from turning negative in a very narrow button.
    const double available = area.width() - (style_ == Style::glass ? 24 : 0);
    const double textRoom = std::max(0.0, available - (symbol_ ? symbolSide + gap : 0));
    const QString shown = metrics.elidedText(text(), Qt::ElideRight, textRoom);
    const double textWidth = metrics.horizontalAdvance(shown);
    const double rowWidth = textWidth + (symbol_ ? symbolSide + gap : 0);
    // Symbol and title are centred as one row, measured after eliding: in a glass button 120 wide,
    // a row of 67 starts at 26.5 and its title at 43.5.
    double x = area.center().x() - rowWidth / 2;
    if (symbol_) {
        paintSymbol(painter, *symbol_,
                    QRectF(x, area.center().y() - symbolSide / 2, symbolSide, symbolSide), ink,
                    FontWeight::semibold);
        x += symbolSide + gap;
    }
    painter.setFont(font());
    painter.setPen(ink);
    // drawText with a point expects the baseline, not the top: with height 16 and ascent 12 in a
    // button 30 high it lies at 15 - 8 + 12 = 19.
    const double baseline = area.center().y() - metrics.height() / 2 + metrics.ascent();
    painter.drawText(QPointF(x, baseline), shown);
    if (style_ == Style::glass) paintFocusRing(painter, this, area, area.height() / 2);
}

}  // namespace duvela::ui
