/*
 * Builds the panel's widgets from view models. The builder functions make a card or row, fill it
 * through the layout helpers and hand it back without a parent, so the caller takes it over by
 * placing it in a layout or deleting it. Clicks travel the other way: each button's handler keeps
 * its own copy of the callback and action, so neither the model nor the caller's reference has to
 * outlive the build. Where space is limited, rows are chosen by adding up the size hints of real
 * widgets, so fonts and texts must be set before anything is measured.
 */
#include "Duvela/Panel/Widgets/PanelPieces.h"

#include "DuvelaUI/Widgets/ApplicationLook.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QResizeEvent>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>

#include "Duvela/Panel/Widgets/PanelLayout.h"
#include "DuvelaUI/Core/PhraseText.h"
#include "DuvelaUI/Widgets/Accessibility.h"
#include "DuvelaUI/Widgets/Controls.h"
#include "DuvelaUI/Widgets/Glass.h"
#include "DuvelaUI/Widgets/Keyboard.h"
#include "DuvelaUI/Widgets/Popover.h"
#include "DuvelaUI/Widgets/ProgressSpinner.h"
#include "DuvelaUI/Widgets/Symbols.h"

namespace duvela::panel {

using layout::column;
using layout::qs;
using layout::row;
using layout::setTextColor;
using ui::FontWeight;
using ui::toQColor;
using ui::uiFont;

namespace layout {

// The bytes are read as UTF-8, which the Japanese literals passed through here rely on.
QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// Works on a copy of the palette and sets it back, so the other roles keep their colors. Without a
// group argument setColor fills the active, inactive and disabled groups alike, so a disabled
// widget gets the same color too.
void setTextColor(QWidget* widget, const Color& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, toQColor(color));
    palette.setColor(QPalette::Text, toQColor(color));
    widget->setPalette(palette);
}

// Giving the owner to the constructor installs the layout on it at once. A widget takes only one
// layout, so call this once per owner.
QVBoxLayout* column(QWidget* owner, int spacing, QMargins margins) {
    auto* layout = new QVBoxLayout(owner);
    layout->setSpacing(spacing);
    layout->setContentsMargins(margins);
    return layout;
}

// Has no parent yet: the layout it is added to with addLayout takes ownership.
QHBoxLayout* row(int spacing) {
    auto* layout = new QHBoxLayout;
    layout->setSpacing(spacing);
    layout->setContentsMargins(0, 0, 0, 0);
    return layout;
}

}  // namespace layout

namespace {

// Width the widgets need side by side, without outer margins. Hints of 50, 60 and 70 at spacing 12
// give 180 + 2 * 12 = 204. The size becomes an int before 1 is subtracted, since an unsigned 0 - 1
// would wrap; an empty list thus gives 0.
int hintWidth(const std::vector<QWidget*>& widgets, int spacing) {
    int width = 0;
    for (auto* w : widgets) width += w->sizeHint().width();
    return width + spacing * std::max<int>(0, static_cast<int>(widgets.size()) - 1);
}

// Buttons in one row when they fit `width`, else stacked.
QWidget* fittingButtons(std::vector<QWidget*> buttons, double width, int rowSpacing,
                        int columnSpacing) {
    auto* holder = new QWidget;
    // An exact fit still counts as one row. The spacing measured here must be the one set on the
    // row below, or the choice and the result drift apart.
    if (hintWidth(buttons, rowSpacing) <= width) {
        auto* layout = new QHBoxLayout(holder);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(rowSpacing);
        for (auto* b : buttons) layout->addWidget(b, 0, Qt::AlignVCenter);
        // The stretch takes the spare width, so the buttons stay together on the left.
        layout->addStretch(1);
    } else {
        auto* layout = column(holder, columnSpacing);
        for (auto* b : buttons) layout->addWidget(b, 0, Qt::AlignLeft);
    }
    return holder;
}

}  // namespace

WrappingLabel::WrappingLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setWordWrap(true);
}

// The height of wrapped text depends on the width, so it is worked out again after each resize.
void WrappingLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    keepFullHeight();
}

void WrappingLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // A new font changes the line breaks and line height even when the width stays the same, so no
    // resize would tell of it.
    if (event->type() == QEvent::FontChange) keepFullHeight();
}

// Asks the label how tall its text is at the current width and makes that the minimum height. The
// minimum can also shrink again when the label gets wider and needs fewer lines.
void WrappingLabel::keepFullHeight() {
    if (width() <= 0) return;
    const int needed = heightForWidth(width());
    // Stops the cycle: setting the minimum can cause a new layout and another resize, which ends
    // here once the height is already right. It also skips a label that reports no height for its
    // width.
    if (needed <= 0 || minimumHeight() == needed) return;
    setMinimumHeight(needed);
    updateGeometry();
}

QLabel* plainLabel(const std::string& text, double size, FontWeight weight, const Color& color,
                   bool wrap) {
    auto* label = wrap ? new WrappingLabel(qs(text)) : new QLabel(qs(text));
    // A label guesses the format by default, so text that looks like markup would otherwise be
    // rendered as such.
    label->setTextFormat(Qt::PlainText);
    label->setFont(uiFont(size, weight));
    // Set once from the first text. Code that later calls setText on the label has to set this
    // name again as well.
    label->setAccessibleName(qs(text));
    setTextColor(label, color);
    return label;
}

// The text is taken as already marked with phrases. Plain text from elsewhere is escaped first, as
// phrasedAtPunctuation does for the banner's subtitle.
ui::PhraseTextWidget* phraseLabel(const std::string& marked, double lineSpacing, double size,
                                  FontWeight weight, const Color& color) {
    auto* label = new ui::PhraseTextWidget(PhraseText::initVerbatim(marked, lineSpacing));
    label->setFont(uiFont(size, weight));
    label->setTextColor(toQColor(color));
    return label;
}

// Starts with the whole text, since the final width is not known yet; the first resize cuts it.
// The uncut text stays in full_, so a wider label can show again what a narrow one dropped.
OneLineLabel::OneLineLabel(const std::string& text, double size, FontWeight weight,
                           const Color& color, Qt::TextElideMode cut)
    : full_(qs(text)), cut_(cut) {
    setTextFormat(Qt::PlainText);
    setFont(uiFont(size, weight));
    setText(full_);
    setAccessibleName(full_);
    setTextColor(this, color);
    // Ignored makes the layout disregard the text's own width, so a long name takes the room it is
    // given and does not push the panel wider.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

// Cuts the new text right here, because changing the text need not bring a resize event that would
// do it.
void OneLineLabel::setFullText(const std::string& text) {
    full_ = qs(text);
    setAccessibleName(full_);
    setText(fontMetrics().elidedText(full_, cut_, width()));
}

// A minimum width of 0 lets a layout squeeze the label below its text; the height remains the one
// a normal label asks for.
QSize OneLineLabel::minimumSizeHint() const {
    return {0, QLabel::minimumSizeHint().height()};
}

void OneLineLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    // Cuts from full_, not from the text on display, which may already have lost characters to an
    // earlier, narrower width.
    const QString shown = fontMetrics().elidedText(full_, cut_, width());
    // Setting a text makes the label ask for a new layout, so an unchanged result is left alone.
    if (shown != text()) setText(shown);
}

void setPlainToolTip(QWidget* widget, const std::string& text) {
    // Rich text with the text escaped: what the tooltip shows is exactly the text.
    ui::setPlainToolTip(widget, text);
}

// The symbol's size and the widget's box are separate: the widget is fixed at the box, and the
// symbol is centered in it when painted.
SymbolWidget::SymbolWidget(std::string name, double size, FontWeight weight, const Color& color,
                           QSize box, QWidget* parent)
    : QWidget(parent),
      name_(std::move(name)),
      size_(size),
      weight_(weight),
      color_(toQColor(color)) {
    setFixedSize(box);
    setAccessibleName({});
    // The symbol is decoration; the texts beside it carry the meaning.
    ui::hideFromScreenReaders(this);
}

// A repaint is enough, since the widget's size comes from the box and does not depend on the
// symbol.
void SymbolWidget::setName(std::string name) {
    name_ = std::move(name);
    update();
}

void SymbolWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = rect();
    // A square of size_ around the middle. Size 16 in an 18 by 18 box runs from 1 to 17 on both
    // axes. The area is a QRectF because the center of an integer rectangle is rounded.
    const QRectF box(area.center().x() - size_ / 2, area.center().y() - size_ / 2, size_, size_);
    ui::paintSymbol(painter, name_, box, color_, weight_);
}

// Shared by the cards for their text and glass buttons. The dispatch callback must hold a function
// by the time of a click, as calling an empty std::function throws.
ui::MacSymbolButton* panelButton(const PanelButton& button, ui::MacSymbolButton::Style style,
                                 const Dispatch& dispatch) {
    auto* b = new ui::MacSymbolButton(style, qs(button.title), button.symbol, std::nullopt);
    b->setEnabled(button.enabled);
    if (button.tooltip) setPlainToolTip(b, *button.tooltip);
    b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The lambda copies the callback and the action, since both references may be gone when the
    // click comes. With the button as context, the connection ends when the button is destroyed.
    QObject::connect(b, &QAbstractButton::clicked, b,
                     [dispatch, action = button.action] { dispatch(action); });
    return b;
}

FilledPillButton::FilledPillButton(const QString& title, QWidget* parent)
    : QAbstractButton(parent) {
    setText(title);
    setFont(uiFont(12, FontWeight::semibold));
    setAccessibleName(title);
    setCursor(Qt::PointingHandCursor);
    // Fixed in both directions makes the layout use exactly sizeHint, so the capsule keeps its
    // shape.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize FilledPillButton::sizeHint() const {
    // 24 is 12 of padding on each side of the title; the height of 24 gives round ends of radius
    // 12. The measure uses the font set in the constructor.
    return {fontMetrics().horizontalAdvance(text()) + 24, 24};
}

void FilledPillButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = toQColor(Duvela::text);
    // darker(115) divides the brightness by 1.15, a slight dimming while the button is held down.
    if (isDown()) fill = fill.darker(115);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    const QRectF r = QRectF(rect());
    painter.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    painter.setPen(Qt::black);
    painter.setFont(font());
    painter.drawText(r, Qt::AlignCenter, text());
    ui::paintFocusRing(painter, this, r, r.height() / 2);
}

// The size is fixed here from the label and the font, so the font has to be set first. The pill
// has no setter: a new status needs a new widget.
StatusPillWidget::StatusPillWidget(StatusPillModel pill, QWidget* parent)
    : QWidget(parent), pill_(std::move(pill)) {
    setFont(uiFont(11, FontWeight::semibold));
    setAccessibleName(qs(pill_.label));
    ui::markText(this);
    setFixedSize(sizeHint());
}

QSize StatusPillWidget::sizeHint() const {
    // Left padding 10, dot 7, gap 6, the label, right padding 10. paintEvent repeats these
    // numbers, so change both together. A label 40 wide gives a pill of 73.
    return {10 + 7 + 6 + fontMetrics().horizontalAdvance(qs(pill_.label)) + 10, 22};
}

void StatusPillWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect());
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, static_cast<int>(0.07 * 255)));
    painter.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    // Starts after the left padding and is centered by half its size: in the pill's height of 22
    // it runs from 7.5 to 14.5.
    const QRectF dot(10, r.center().y() - 3.5, 7, 7);
    if (pill_.active) {
        QColor glow = toQColor(Duvela::glow);
        // Fakes a soft glow with four discs, painted from the largest to the smallest. Their
        // opacity grows inwards, from about 0.04 at ring 4 to about 0.16 at ring 1, and as they
        // overlap it adds up towards the dot.
        for (int ring = 4; ring >= 1; --ring) {
            glow.setAlphaF(0.9 * 0.18 * (5 - ring) / 4.0);
            painter.setBrush(glow);
            painter.drawEllipse(dot.adjusted(-ring, -ring, ring, ring));
        }
        painter.setBrush(toQColor(Duvela::glowLight));
    } else {
        painter.setBrush(toQColor(Duvela::secondaryText.withOpacity(0.6)));
    }
    // Drawn after the glow so that the dot lies on top, with the brush chosen in the branch above.
    painter.drawEllipse(dot);
    painter.setPen(toQColor(pill_.active ? Duvela::text : Duvela::secondaryText));
    painter.setFont(font());
    // 23 is where the label starts (10 + 7 + 6), and 33 adds the right padding of 10. In a pill 73
    // wide this leaves 40, just the measured label.
    painter.drawText(QRectF(23, 0, r.width() - 33, r.height()), Qt::AlignVCenter | Qt::AlignLeft,
                     qs(pill_.label));
}

// Both kinds of chip share this button class. Only an interactive one takes the keyboard focus, by
// Tab and not by a click, and shows the hand cursor; the others stay out of the Tab order.
MiniChipWidget::MiniChipWidget(ChipModel chip, QWidget* parent)
    : QAbstractButton(parent), chip_(std::move(chip)) {
    setFont(uiFont(11, FontWeight::medium));
    setAccessibleName(qs(chip_.accessibilityLabel()));
    if (chip_.tooltip) setPlainToolTip(this, *chip_.tooltip);
    setEnabled(true);
    setFocusPolicy(chip_.interactive ? Qt::TabFocus : Qt::NoFocus);
    if (chip_.interactive) setCursor(Qt::PointingHandCursor);
    // sizeHint reads the font and chip_, so this comes after both are set.
    setFixedSize(sizeHint());
}

QSize MiniChipWidget::sizeHint() const {
    // 14 is a padding of 7 on each side. The symbol adds 10, and the gap of 3 counts only when
    // there is a text as well: with a text 30 wide the chip is 14 + 10 + 3 + 30 = 57, with the
    // symbol alone 24.
    int width = 14;
    if (chip_.symbol) width += 10;
    if (chip_.symbol && chip_.text) width += 3;
    if (chip_.text) width += fontMetrics().horizontalAdvance(qs(*chip_.text));
    return {width, 19};
}

void MiniChipWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Pulled in by half a pixel so that the outline, 1 wide and centered on its path, stays inside
    // the widget and is not clipped.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(
        QColor(255, 255, 255, static_cast<int>((chip_.interactive ? 0.1 : 0.07) * 255)));
    painter.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    if (chip_.interactive) {
        painter.setPen(QPen(QColor(255, 255, 255, static_cast<int>(0.3 * 255)), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    }
    const QColor color = toQColor(chip_.interactive ? Duvela::text : Duvela::secondaryText);
    double x = 7;
    if (chip_.symbol) {
        ui::paintSymbol(painter, *chip_.symbol, QRectF(x, (height() - 10) / 2.0, 10, 10), color,
                        FontWeight::semibold);
        // The symbol's 10 and the gap of 3, as in sizeHint; a text after a symbol starts at 20,
        // without one at 7.
        x += 13;
    }
    if (chip_.text) {
        painter.setPen(color);
        painter.setFont(font());
        painter.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft,
                         qs(*chip_.text));
    }
    ui::paintFocusRing(painter, this, QRectF(rect()), height() / 2.0);
}

namespace {

// The chips are made without a parent, so the caller owns them and has to pass them to chipLine or
// deleteAll. A chip is connected only when it is interactive and has an action; otherwise a click
// does nothing.
std::vector<QWidget*> chips(const std::vector<ChipModel>& models, const Dispatch& dispatch) {
    std::vector<QWidget*> widgets;
    for (const auto& model : models) {
        auto* chip = new MiniChipWidget(model);
        if (model.interactive && model.action)
            QObject::connect(chip, &QAbstractButton::clicked, chip,
                             [dispatch, action = *model.action] { dispatch(action); });
        widgets.push_back(chip);
    }
    return widgets;
}

// Adding the chips to the holder's layout makes the holder their parent, so from then on they are
// deleted with it.
QWidget* chipLine(const std::vector<QWidget*>& widgets) {
    auto* holder = new QWidget;
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    for (auto* w : widgets) layout->addWidget(w, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    return holder;
}

// Meant for chips that were never placed: they have no parent and would leak if merely dropped.
void deleteAll(const std::vector<QWidget*>& widgets) {
    for (auto* w : widgets) delete w;
}

}  // namespace

// Builds the chips for all the arrangements, since only real widgets can tell their width, then
// keeps the set or sets that were chosen and deletes the rest. Each path must place or delete all
// four sets exactly once.
QWidget* chipRowWidget(const PanelInput& input, const ReceiverPeer& peer, double available,
                       const Dispatch& dispatch) {
    auto all = chips(chipRow(input, peer, ChipRowPart::all, false), dispatch);
    auto first = chips(chipRow(input, peer, ChipRowPart::first, false), dispatch);
    auto second = chips(chipRow(input, peer, ChipRowPart::second, false), dispatch);
    auto compact = chips(chipRow(input, peer, ChipRowPart::all, true), dispatch);
    const auto arrangement =
        chooseChipArrangement(available, hintWidth(all, 5), hintWidth(first, 5),
                              hintWidth(second, 5), hintWidth(compact, 5));
    switch (arrangement) {
        case ChipArrangement::oneRow:
            deleteAll(first), deleteAll(second), deleteAll(compact);
            return chipLine(all);
        case ChipArrangement::twoRows: {
            deleteAll(all), deleteAll(compact);
            auto* holder = new QWidget;
            auto* layout = column(holder, 4);
            layout->addWidget(chipLine(first));
            layout->addWidget(chipLine(second));
            return holder;
        }
        case ChipArrangement::compactRow:
            // The compact row is built after the switch, so the function returns a widget on every
            // path.
            break;
    }
    deleteAll(all), deleteAll(first), deleteAll(second);
    return chipLine(compact);
}

namespace {

// Glass card that can act as one large button. The callback is tested both for the cursor and on
// release, because calling an empty std::function throws.
class ClickableGlassCard : public ui::GlassCard {
  public:
    // Without `click` the card is only a card.
    explicit ClickableGlassCard(std::function<void()> click) : click_(std::move(click)) {
        if (click_) setCursor(Qt::PointingHandCursor);
    }

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        // The release has to happen over the card, so dragging off it before letting go cancels
        // the click.
        if (rect().contains(event->position().toPoint()) && click_) click_();
    }

  private:
    std::function<void()> click_;
};

namespace {

// A plain Japanese line that must wrap breaks after its commas and stops, never inside a word:
// the pieces between them become the phrases of a phrase text.
std::string phrasedAtPunctuation(std::string_view plain) {
    std::string marked;
    std::size_t start = 0;
    while (start < plain.size()) {
        std::size_t end = plain.size();
        std::size_t markLength = 0;
        // Finds the nearer of the two marks from start on. If neither follows, end stays at the
        // end of the text and markLength at 0, so the last piece is simply the rest.
        for (std::string_view mark : {std::string_view("、"), std::string_view("。")}) {
            const auto at = plain.find(mark, start);
            if (at != std::string_view::npos && at < end) {
                end = at;
                markLength = mark.size();
            }
        }
        // The mark stays with the piece before it, so a line does not begin with one. Escaping is
        // done piece by piece, before the '|' is added, so the separators do not go through it.
        marked += PhraseText::escapeOutsideText(plain.substr(start, end + markLength - start));
        // Moves past the mark by its length in bytes, not by one, since each mark takes several in
        // UTF-8. Every pass advances, even with two marks in a row, so the loop ends.
        start = end + markLength;
        // Only between pieces: a text that ends with a mark gets no empty phrase after it.
        if (start < plain.size()) marked += '|';
    }
    return marked;
}

}  // namespace

// Only the first action is used, by the card and the pill alike.
QWidget* updateBanner(const MenuNotice& n, const Dispatch& dispatch) {
    // front() must not be called on an empty list. The default action only fills the variable
    // then: both handlers are made only when an action exists.
    const PanelAction action = n.actions.empty() ? PanelAction{} : n.actions.front().action;
    // The card acts as its button does; with no button shown a click does nothing.
    std::function<void()> click;
    if (!n.actions.empty()) click = [dispatch, action] { dispatch(action); };
    auto* card = new ClickableGlassCard(std::move(click));
    auto* outer = new QHBoxLayout(card);
    outer->setContentsMargins(14, 11, 14, 11);
    outer->setSpacing(10);
    outer->addWidget(new SymbolWidget(n.symbol, 16, FontWeight::semibold, Duvela::text, {18, 18}),
                     0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto* updateTitle = phraseLabel(n.title, 1, 13, FontWeight::semibold, Duvela::text);
    ui::markHeading(updateTitle);
    texts->addWidget(updateTitle);
    // The subtitle is treated as plain text and gets its phrases here, while title and warning are
    // passed on as already marked.
    if (n.subtitle)
        texts->addWidget(phraseLabel(phrasedAtPunctuation(*n.subtitle), 1, 11, FontWeight::regular,
                                     Duvela::secondaryText));
    if (n.warning)
        texts->addWidget(
            phraseLabel(*n.warning, 1, 11, FontWeight::regular, Duvela::secondaryText));
    outer->addLayout(texts, 1);
    if (!n.actions.empty()) {
        auto* pill = new FilledPillButton(qs(n.actions.front().title));
        // A completed left click is accepted by the pill and does not go on to the card, so the
        // action is sent once and not twice.
        QObject::connect(pill, &QAbstractButton::clicked, pill,
                         [dispatch, action] { dispatch(action); });
        outer->addWidget(pill, 0, Qt::AlignVCenter);
    }
    return card;
}

QWidget* removalCard(const MenuNotice& n, const Dispatch& dispatch) {
    auto* card = new ui::GlassCard(nullptr, false, 16);
    auto* layout = column(card, 6, {14, 14, 14, 14});
    auto* top = row(8);
    // The look kit's indicator: it turns while the removal waits, unless motion is reduced.
    auto* spinner = new ui::ProgressSpinner(14);
    // The title beside it already says what is going on.
    ui::hideFromScreenReaders(spinner);
    top->addWidget(spinner, 0, Qt::AlignVCenter);
    auto* removalTitle = phraseLabel(n.title, 1, 12, FontWeight::semibold, Duvela::text);
    ui::markHeading(removalTitle);
    top->addWidget(removalTitle, 1);
    layout->addLayout(top);
    if (n.note)
        layout->addWidget(phraseLabel(*n.note, 1, 11, FontWeight::regular, Duvela::secondaryText));
    for (const auto& b : n.actions)
        layout->addWidget(panelButton(b, ui::MacSymbolButton::Style::text, dispatch), 0,
                          Qt::AlignLeft);
    return card;
}

}  // namespace

// Update and removal notices have cards of their own, which do not use the width; the other styles
// share the layout below.
QWidget* noticeCardWidget(const MenuNotice& n, double width, const Dispatch& dispatch) {
    if (n.style == MenuNotice::Style::update) return updateBanner(n, dispatch);
    if (n.style == MenuNotice::Style::removal) return removalCard(n, dispatch);
    auto* card = new ui::GlassCard(nullptr, false, 16);
    if (n.tooltip) ui::setPhraseToolTip(card, *n.tooltip);
    auto* outer = new QHBoxLayout(card);
    outer->setContentsMargins(14, 12, 14, 12);
    outer->setSpacing(10);
    auto* icon = new SymbolWidget(n.symbol, 14, FontWeight::semibold, n.tint, {18, 18});
    auto* iconColumn = new QVBoxLayout;
    iconColumn->setContentsMargins(0, 1, 0, 0);
    iconColumn->addWidget(icon);
    // Keeps the icon at the top, level with the title, when the texts run over several lines.
    iconColumn->addStretch(1);
    outer->addLayout(iconColumn);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(5);
    auto* title = phraseLabel(n.title, 1, 13, FontWeight::semibold, Duvela::text);
    ui::markHeading(title);
    texts->addWidget(title);
    if (n.detail)
        texts->addWidget(phraseLabel(*n.detail, 1, 11, FontWeight::regular, Duvela::secondaryText));
    // What remains for the buttons: 28 for the side margins, 18 for the icon, 10 for the spacing,
    // and with a close button 30 more (20 for it and 10 for spacing). A card 320 wide leaves 264,
    // or 234 with the close button. Changing those sizes means changing this line.
    const double textWidth = width - 28 - 18 - 10 - (n.close ? 30 : 0);
    if (!n.actions.empty()) {
        std::vector<QWidget*> buttons;
        for (const auto& b : n.actions) {
            if (n.pillActions) {
                auto* pill = new FilledPillButton(qs(b.title));
                QObject::connect(pill, &QAbstractButton::clicked, pill,
                                 [dispatch, action = b.action] { dispatch(action); });
                buttons.push_back(pill);
            } else {
                buttons.push_back(panelButton(b, ui::MacSymbolButton::Style::text, dispatch));
            }
        }
        texts->addWidget(fittingButtons(std::move(buttons), textWidth, 14, 4));
    }
    outer->addLayout(texts, 1);
    if (n.close) {
        auto* close = new QToolButton;
        close->setAutoRaise(true);
        close->setFixedSize(20, 20);
        close->setAccessibleName(QStringLiteral("閉じる"));
        setPlainToolTip(close, "閉じる");
        close->setStyleSheet(
            QStringLiteral("QToolButton { border: none; background: transparent; }") +
            ui::focusRingRule(QStringLiteral("QToolButton"), 10));
        auto* mark = new SymbolWidget("xmark", 10, FontWeight::semibold, Duvela::secondaryText,
                                      {20, 20}, close);
        // The symbol covers the whole button, so without this it would be the widget under the
        // pointer and not the button.
        mark->setAttribute(Qt::WA_TransparentForMouseEvents);
        QObject::connect(close, &QToolButton::clicked, close,
                         [dispatch, action = *n.close] { dispatch(action); });
        auto* closeColumn = new QVBoxLayout;
        closeColumn->addWidget(close);
        closeColumn->addStretch(1);
        outer->addLayout(closeColumn);
    }
    return card;
}

// Buttons that carry a PanelAction go through dispatch; the toggle calls toggleShowsAll instead,
// which therefore must hold a function whenever the card has a toggle.
QWidget* connectionChecksCardWidget(const ConnectionChecksCard& m, const Dispatch& dispatch,
                                    const std::function<void()>& toggleShowsAll) {
    auto* card = new ui::GlassCard(nullptr, false, 16);
    auto* layout = column(card, 8, {14, 14, 14, 14});
    auto* header = row(8);
    auto* title = plainLabel(m.title, 13, FontWeight::semibold, Duvela::text);
    ui::markHeading(title);
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(panelButton(m.close, ui::MacSymbolButton::Style::text, dispatch));
    layout->addLayout(header);
    layout->addWidget(phraseLabel(m.note, 1, 11, FontWeight::regular, Duvela::secondaryText));
    for (const auto& r : m.rows) {
        auto* rowWidget = new QWidget;
        auto* line = new QHBoxLayout(rowWidget);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        auto* mark = plainLabel(r.mark, 12, FontWeight::bold, r.markColor);
        // One width for all marks, so the titles line up from row to row whatever the mark is.
        mark->setFixedWidth(14);
        mark->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        mark->setAccessibleName({});
        line->addWidget(mark, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        // Wraps, unlike the card's title, so a long check name grows downwards and is not cut off.
        texts->addWidget(plainLabel(r.title, 12, FontWeight::medium, Duvela::text, true));
        if (r.detail)
            texts->addWidget(
                phraseLabel(*r.detail, 1, 11, FontWeight::regular, Duvela::secondaryText));
        if (r.action)
            texts->addWidget(panelButton(*r.action, ui::MacSymbolButton::Style::text, dispatch), 0,
                             Qt::AlignLeft);
        // Its title, detail and button are read, each once: the row has no words of its own.
        line->addLayout(texts, 1);
        layout->addWidget(rowWidget);
    }
    if (m.toggle) {
        auto* toggle = new ui::MacTextButton(qs(m.toggle->title), m.toggle->symbol);
        // Copies the callback, as the reference may not last until the click.
        QObject::connect(toggle, &QAbstractButton::clicked, toggle,
                         [toggleShowsAll] { toggleShowsAll(); });
        layout->addWidget(toggle, 0, Qt::AlignLeft);
    }
    layout->addWidget(panelButton(m.help, ui::MacSymbolButton::Style::text, dispatch), 0,
                      Qt::AlignLeft);
    return card;
}

// A plain column without a glass card around it. The steps and the relaunch button appear
// together, only when the model asks for them.
QWidget* permissionCardWidget(const PermissionCardModel& m, const Dispatch& dispatch) {
    auto* holder = new QWidget;
    auto* layout = column(holder, 10);
    auto* primary = new ui::MacPrimaryButton(qs(m.primaryTitle), true);
    QObject::connect(primary, &QAbstractButton::clicked, primary, [dispatch] {
        dispatch(PanelAction::of(PanelAction::Kind::allowScreenCapture));
    });
    layout->addWidget(primary);
    if (m.showsSteps) {
        layout->addWidget(phraseLabel(m.steps, 5, 12, FontWeight::regular, Duvela::secondaryText));
        // The button is put together here from the model's title and a fixed symbol and action, so
        // it gets the same wiring as the ones that come ready from a model.
        layout->addWidget(panelButton({m.relaunchTitle, "arrow.clockwise",
                                       PanelAction::of(PanelAction::Kind::relaunch)},
                                      ui::MacSymbolButton::Style::glass, dispatch),
                          0, Qt::AlignLeft);
    }
    return holder;
}

// Tries three shapes in turn. With hints of 120, 90 and 80, one row needs 290 + 24 = 314: a width
// of 320 takes it. At 300 the primary goes on top, with the other two in a row of 182 below. At
// 170 those two are stacked as well.
QWidget* failureActionsWidget(const FailureActionsModel& m, double width,
                              const Dispatch& dispatch) {
    auto* report = panelButton(m.report, ui::MacSymbolButton::Style::text, dispatch);
    auto* support = panelButton(m.support, ui::MacSymbolButton::Style::text, dispatch);
    // Returns before the primary button is made, so no unplaced widget is left behind.
    if (!m.showsPrimary) return fittingButtons({report, support}, width, 12, 8);
    auto* primary = panelButton(m.primary, ui::MacSymbolButton::Style::glass, dispatch);
    // Tested here first because fittingButtons alone would stack all three, whereas the two text
    // buttons should still share a row when they can.
    if (hintWidth({primary, report, support}, 12) <= width)
        return fittingButtons({primary, report, support}, width, 12, 8);
    auto* holder = new QWidget;
    auto* layout = column(holder, 8);
    layout->addWidget(primary, 0, Qt::AlignLeft);
    layout->addWidget(fittingButtons({report, support}, width, 12, 8));
    return holder;
}

}  // namespace duvela::panel
