#include "DuvelaUI/Widgets/Controls.h"

#include <QAbstractItemView>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include <algorithm>

#include "DuvelaUI/Core/Theme.h"
#include "DuvelaUI/Widgets/Fonts.h"
#include "DuvelaUI/Widgets/Keyboard.h"
#include "DuvelaUI/Widgets/Symbols.h"

namespace duvela::ui {
namespace {

// The quiet whites laid over the glass, and the lifted grey of lists that float over it.
constexpr Color fieldFill = Duvela::text.withOpacity(0.07);
constexpr Color faceFill = Duvela::text.withOpacity(0.10);
constexpr Color faceHover = Duvela::text.withOpacity(0.15);
constexpr Color edge = Duvela::text.withOpacity(0.16);
constexpr Color listFill = Duvela::color(0x1F1E1C);
constexpr Color selection = Duvela::glow.withOpacity(0.45);

QString css(const Color& color) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(static_cast<int>(color.red * 255 + 0.5))
        .arg(static_cast<int>(color.green * 255 + 0.5))
        .arg(static_cast<int>(color.blue * 255 + 0.5))
        .arg(color.opacity);
}

// The list of a menu, shared by the drop-down menus and the pop-up menu's list.
QString listRules(const QString& list, const QString& item) {
    return QStringLiteral(
               "%1 { background: %3; color: %4; border: 1px solid %5; border-radius: 8px;"
               " padding: 4px; }"
               "%2 { padding: 4px 18px 4px 10px; border-radius: 4px; background: transparent; }"
               "%2:selected { background: %6; color: %7; }"
               "%2:disabled { color: %8; }")
        .arg(list, item, css(listFill), css(Duvela::text), css(edge), css(Duvela::glow),
             css(Duvela::background), css(Duvela::secondaryText));
}

}  // namespace

void applyTextFieldLook(QLineEdit* field) {
    field->setFont(uiFont(11));
    // The colours of the text go through the palette: a colour in the style sheet would also
    // paint the placeholder, half transparent, in the text's colour.
    QPalette palette = field->palette();
    palette.setColor(QPalette::Text, toQColor(Duvela::text));
    palette.setColor(QPalette::Disabled, QPalette::Text, toQColor(Duvela::secondaryText));
    palette.setColor(QPalette::PlaceholderText, toQColor(Duvela::secondaryText));
    field->setPalette(palette);
    // One pixel of padding moves to the ring when focused, so the text stays put.
    field->setStyleSheet(
        QStringLiteral("QLineEdit { background: %1; border: 1px solid %2; border-radius: 6px;"
                       " padding: 2px 6px; min-height: 16px; selection-background-color: %3;"
                       " selection-color: %4; }"
                       "QLineEdit:focus { border: 2px solid %5; padding: 1px 5px; }")
            .arg(css(fieldFill), css(edge), css(selection), css(Duvela::text), css(Duvela::glow)));
}

void applyMenuLook(QMenu* menu) {
    menu->setFont(uiFont(13));
    // Rounded corners over whatever lies behind, where the desktop composes windows.
    menu->setAttribute(Qt::WA_TranslucentBackground);
    menu->setStyleSheet(listRules(QStringLiteral("QMenu"), QStringLiteral("QMenu::item")) +
                        QStringLiteral("QMenu::separator { height: 1px; background: %1;"
                                       " margin: 4px 8px; }")
                            .arg(css(edge)));
}

QPoint menuPlaceAt(const QWidget* button, const QSize& size) {
    const QRect at(button->mapToGlobal(QPoint(0, 0)), button->size());
    QPoint place(at.left(), at.bottom() + 1);
    const QScreen* screen = button->screen();
    if (!screen) return place;
    const QRect area = screen->availableGeometry();
    if (place.y() + size.height() > area.bottom() + 1 && at.top() - size.height() >= area.top())
        place.setY(at.top() - size.height());
    place.setX(std::max(area.left(), std::min(place.x(), area.right() + 1 - size.width())));
    return place;
}

PopUpMenu::PopUpMenu(QWidget* parent) : QComboBox(parent) {
    // Escape closes the open list and nothing else.
    watchKeyboard();
    setFont(uiFont(13));
    setCursor(Qt::PointingHandCursor);
    setSizeAdjustPolicy(QComboBox::AdjustToContents);
    auto* list = view();
    list->setFont(uiFont(13));
    QPalette palette = list->palette();
    palette.setColor(QPalette::Base, toQColor(listFill));
    palette.setColor(QPalette::Window, toQColor(listFill));
    palette.setColor(QPalette::Text, toQColor(Duvela::text));
    palette.setColor(QPalette::WindowText, toQColor(Duvela::text));
    palette.setColor(QPalette::Highlight, toQColor(Duvela::glow));
    palette.setColor(QPalette::HighlightedText, toQColor(Duvela::background));
    list->setPalette(palette);
    list->setStyleSheet(
        listRules(QStringLiteral("QAbstractItemView"), QStringLiteral("QAbstractItemView::item")));
    if (auto* frame = list->parentWidget()) {
        // The list's own rounded edge is the popup's edge: the frame around it stays clear.
        frame->setAttribute(Qt::WA_TranslucentBackground);
        frame->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    }
}

void PopUpMenu::showPopup() {
    // The list is a little wider than the button, as a menu is, so that its rows breathe.
    view()->setMinimumWidth(width() + 24);
    QComboBox::showPopup();
}

QSize PopUpMenu::sizeHint() const {
    const QFontMetrics metrics(font());
    int widest = 0;
    for (int i = 0; i < count(); ++i)
        widest = std::max(widest, metrics.horizontalAdvance(itemText(i)));
    // The text's inset, then the chevrons' column.
    return {10 + widest + 8 + 12 + 8, std::max(24, metrics.height() + 8)};
}

QSize PopUpMenu::minimumSizeHint() const {
    return sizeHint();
}

void PopUpMenu::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) p.setOpacity(0.5);
    const QRectF face = QRectF(rect()).adjusted(1, 1, -1, -1);
    QPainterPath shape;
    shape.addRoundedRect(face, cornerRadius, cornerRadius);
    p.fillPath(shape, toQColor(hovered_ && isEnabled() ? faceHover : faceFill));
    p.setPen(QPen(toQColor(edge), 1));
    p.drawPath(shape);
    const QRectF chevrons(face.right() - 8 - 12, face.top(), 12, face.height());
    const QColor mark = toQColor(Duvela::text);
    const double half = std::min(8.0, chevrons.height() / 2 - 2);
    const double middle = chevrons.center().y();
    paintSymbol(p, "chevron.up", QRectF(chevrons.left(), middle - half, 12, half), mark,
                FontWeight::semibold);
    paintSymbol(p, "chevron.down", QRectF(chevrons.left(), middle, 12, half), mark,
                FontWeight::semibold);
    p.setPen(mark);
    p.setFont(font());
    const QRectF text(face.left() + 9, face.top(), chevrons.left() - face.left() - 9 - 6,
                      face.height());
    p.drawText(
        text, Qt::AlignLeft | Qt::AlignVCenter,
        fontMetrics().elidedText(currentText(), Qt::ElideRight, static_cast<int>(text.width())));
    paintFocusRing(p, this, face.adjusted(-1, -1, 1, 1), cornerRadius + 1);
}

void PopUpMenu::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QComboBox::enterEvent(event);
}

void PopUpMenu::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QComboBox::leaveEvent(event);
}

}  // namespace duvela::ui
