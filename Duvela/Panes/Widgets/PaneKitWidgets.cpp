/*
 * Supplies the building parts that panes share: labels, symbols, switches, option tiles, link rows
 * and setting sections. The factory functions put labels and glyphs into a layout, often inside a
 * painted button whose children let the mouse through, and report clicks to callbacks given by the
 * caller. The parts show the values they were built with and do not store settings. Which help
 * texts are unfolded is kept in a set that LentUnfoldedHelp lends through one static pointer, so
 * the loan must be in force while settingToggle builds its row. followModelAfterToggle comes after
 * settingToggle, since it relies on the order of their queued handlers.
 */
#include "Duvela/Panes/Widgets/PaneKitWidgets.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "Duvela/Panel/Widgets/PanelPieces.h"
#include "DuvelaUI/Core/PhraseText.h"
#include "DuvelaUI/Widgets/Accessibility.h"
#include "DuvelaUI/Widgets/ApplicationLook.h"
#include "DuvelaUI/Widgets/Glass.h"
#include "DuvelaUI/Widgets/Keyboard.h"
#include "DuvelaUI/Widgets/Motion.h"
#include "DuvelaUI/Widgets/PartShown.h"
#include "DuvelaUI/Widgets/PhraseTextWidget.h"
#include "DuvelaUI/Widgets/Symbols.h"

namespace duvela::panes {
namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

QColor white(double opacity) {
    return QColor::fromRgbF(1, 1, 1, static_cast<float>(opacity));
}

// The opacity replaces the colour's own alpha; it is not multiplied with it.
QColor faded(const Color& color, double opacity) {
    QColor c = ui::toQColor(color);
    c.setAlphaF(static_cast<float>(opacity));
    return c;
}

// Gives a GlyphPainter a place in a layout. The painter runs on each repaint with the widget's
// whole rectangle, so it must hold a callable and centre its drawing itself.
class GlyphWidget : public QWidget {
  public:
    GlyphWidget(GlyphPainter paint, QColor color, bool on)
        : paint_(std::move(paint)), color_(color), on_(on) {
        setFixedHeight(22);
        setMinimumWidth(40);
        // The tile around the glyph is the button; the glyph must not take the press from it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        paint_(p, QRectF(rect()), color_, on_);
    }

  private:
    GlyphPainter paint_;
    QColor color_;
    bool on_;
};

// One choice in a row of options. Its look follows `selected_`, fixed when it is built, and not
// the button's checked flag, so a new selection shows once the row is built anew.
class TileButton : public QAbstractButton {
  public:
    explicit TileButton(bool selected) : selected_(selected) {
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }
    // Until a layout is set the tile answers 60 by 60.
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(60, 60); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const double width = selected_ ? 1.5 : 1.0;
        // A pen draws half its width to either side of the line, so the frame moves in by that
        // half: 0.75 for the selected tile's 1.5 pen. Otherwise the outer half would be cut off at
        // the widget's edge.
        const QRectF r = QRectF(rect()).adjusted(width / 2, width / 2, -width / 2, -width / 2);
        p.setBrush(white(selected_ ? 0.14 : 0.04));
        p.setPen(QPen(selected_ ? faded(Duvela::text, 0.85) : white(0.08), width));
        p.drawRoundedRect(r, 10, 10);
        ui::paintFocusRing(p, this, QRectF(rect()), 10);
    }

  private:
    bool selected_;
};

// The clickable base of both link rows. Alone it paints its own glass card; grouped it paints just
// the focus ring, as it lies on a card shared with other rows.
class LinkRow : public QAbstractButton {
  public:
    LinkRow(bool grouped) : grouped_(grouped) { setCursor(Qt::PointingHandCursor); }
    // Both hints read the layout, so the row must be given one before it is measured.
    QSize sizeHint() const override { return layout()->sizeHint(); }
    QSize minimumSizeHint() const override { return layout()->minimumSize(); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (!grouped_) ui::paintGlassCard(p, QRectF(rect()), false, 16);
        // A grouped row fills its card edge to edge: its ring keeps off the card's edge.
        ui::paintFocusRing(p, this,
                           QRectF(rect()).adjusted(grouped_ ? 3 : 0, grouped_ ? 1 : 0,
                                                   grouped_ ? -3 : 0, grouped_ ? -1 : 0),
                           grouped_ ? 10 : 16);
    }

  private:
    bool grouped_;
};

// Shows the first status text that fits on one line, the last one cut when none does, and
// tells `chosen` which one it shows (whole, as it is read).
class FittingDetail : public QLabel {
  public:
    FittingDetail(std::vector<std::string> details, std::function<void(const QString&)> chosen)
        : details_(std::move(details)), chosen_(std::move(chosen)) {
        setFont(ui::uiFont(12));
        setTextFormat(Qt::PlainText);
        QPalette palette = this->palette();
        palette.setColor(QPalette::WindowText, ui::toQColor(Duvela::secondaryText));
        setPalette(palette);
        setForegroundRole(QPalette::WindowText);
        // The width is ignored in layouts, so a long status cannot widen the row; the label takes
        // what is left and picks a text for it.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // Chooses once for a very wide label, so there is a text before the first resize. This
        // already calls `chosen` inside the constructor, so whatever that callback uses must be
        // ready by then.
        choose(10000);
    }
    QSize sizeHint() const override {
        if (details_.empty()) return {0, fontMetrics().height()};
        // Asks for the width of the first text, the one preferred when there is room.
        return {fontMetrics().horizontalAdvance(q(details_.front())), fontMetrics().height()};
    }

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        choose(width());
    }

  private:
    void choose(int available) {
        std::vector<double> widths;
        for (const auto& d : details_) widths.push_back(fontMetrics().horizontalAdvance(q(d)));
        // Without an index, as may happen with no details at all, the label becomes empty and
        // `chosen_` is told an empty text.
        const auto index = firstFittingDetail(widths, available);
        const QString chosen = index ? q(details_[*index]) : QString();
        // Cuts the text only when it is wider than the room; `chosen_` below still gets it uncut.
        setText(fontMetrics().elidedText(chosen, Qt::ElideRight, available));
        if (chosen_) chosen_(chosen);
    }
    std::vector<std::string> details_;
    std::function<void(const QString&)> chosen_;
};

// One line that shrinks to `smallest` of its size before it is cut.
class ShrinkingLine : public QLabel {
  public:
    ShrinkingLine(std::string text, double size, double smallest)
        : text_(std::move(text)), size_(size), smallest_(smallest) {
        setTextFormat(Qt::PlainText);
        setFont(ui::uiFont(size_));
        setMinimumWidth(0);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        // The height stays that of the full size, so a line that shrinks does not move its
        // neighbours.
        setFixedHeight(QFontMetrics(ui::uiFont(size_)).height());
        // The name holds the whole text, since the visible one may be cut.
        setAccessibleName(q(text_));
        setText(q(text_));
    }

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        fit(width());
    }

  private:
    // Starts from the full size on every resize, so the text grows back when there is more room.
    // For a size of 11 and a smallest of 9.35 it tries 11, 10.75 and so on down to 9.5; the next
    // step, 9.25, is too small and ends the loop.
    void fit(int available) {
        const QString whole = q(text_);
        // Quarter-point steps: the size stays on a grid the eye cannot tell apart.
        for (double size = size_; size >= smallest_ - 1e-9; size -= 0.25) {
            const QFont font = ui::uiFont(size);
            if (QFontMetricsF(font).horizontalAdvance(whole) <= available) {
                setFont(font);
                setText(whole);
                return;
            }
        }
        // The steps may miss the exact smallest size, so it is set here. The text is then measured
        // in this font and cut only if it is still too wide.
        setFont(ui::uiFont(smallest_));
        setText(QFontMetrics(font()).elidedText(whole, Qt::ElideRight, available));
    }
    std::string text_;
    double size_;
    double smallest_;
};

// Unfolds the help under the explanation and says whether it is open.
UnfoldedHelp*& lentHelp() {
    // One pointer for the whole program, null while no set is lent. It is returned by reference so
    // that LentUnfoldedHelp can change it.
    static UnfoldedHelp* help = nullptr;
    return help;
}

// The small round button that folds a help text in and out. It keeps the open state itself and
// notes it in the lent set, from which settingToggle takes it when the row is built again.
class InfoButton : public QAbstractButton {
  public:
    InfoButton(const std::string& title, bool expanded, QWidget* help)
        : expanded_(expanded), help_(help) {
        // The pointer is read now and kept for the clicks, because the loan may be over by then.
        // The set it points to must therefore outlive the button.
        UnfoldedHelp* unfolded = lentHelp();
        setObjectName("infoButton");
        setFixedSize(18, 18);
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(q(infoButtonLabel(title)));
        update_();
        QObject::connect(this, &QAbstractButton::clicked, this, [this, unfolded, title] {
            expanded_ = !expanded_;
            ui::disclose(help_, expanded_);
            if (unfolded) {
                // Help is remembered by title, so two toggles with the same title in one set share
                // their open state.
                if (expanded_)
                    unfolded->insert(title);
                else
                    unfolded->erase(title);
            }
            update_();
        });
    }
    bool expanded() const { return expanded_; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The 11 wide symbol with 3.5 on each side fills the 18 of the fixed size.
        ui::paintSymbol(p, infoButtonSymbol(expanded_), QRectF(3.5, 3.5, 11, 11),
                        ui::toQColor(Duvela::secondaryText));
        ui::paintFocusRing(p, this, QRectF(rect()), width() / 2.0);
    }

  private:
    // Every change of `expanded_` must end here: it brings what screen readers are told and the
    // painted symbol back in line with the flag.
    void update_() {
        setAccessibleDescription(q(infoButtonValue(expanded_)));
        setProperty("accessibleValue", q(infoButtonValue(expanded_)));
        update();
    }
    bool expanded_;
    QWidget* help_;
};

}  // namespace

QLabel* shrinkingLine(const std::string& text, double size, const Color& color) {
    // The smallest size is 85 percent of the full one: 11 may go down to 9.35 before the text is
    // cut.
    auto* line = new ShrinkingLine(text, size, size * 0.85);
    QPalette palette = line->palette();
    palette.setColor(QPalette::WindowText, ui::toQColor(color));
    line->setPalette(palette);
    line->setForegroundRole(QPalette::WindowText);
    return line;
}

// A label in the theme's font and colour. `wrap` chooses a label that breaks its text over several
// lines; without it the text stays on one line unless it holds line breaks.
QLabel* plainLabel(const std::string& text, double size, ui::FontWeight weight, const Color& color,
                   bool wrap) {
    auto* label = wrap ? new panel::WrappingLabel(q(text)) : new QLabel(q(text));
    // Titles may hold characters that look like markup; as plain text they are shown as they are.
    label->setTextFormat(Qt::PlainText);
    label->setFont(ui::uiFont(size, weight));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, ui::toQColor(color));
    label->setPalette(palette);
    // Inside a button a label would take the button's text role instead.
    label->setForegroundRole(QPalette::WindowText);
    return label;
}

QWidget* phraseLabel(const std::string& marked, double lineSpacing, double size,
                     ui::FontWeight weight, const Color& color) {
    auto* widget = new ui::PhraseTextWidget(PhraseText::initVerbatim(marked, lineSpacing));
    widget->setFont(ui::uiFont(size, weight));
    widget->setTextColor(ui::toQColor(color));
    return widget;
}

void setPlainToolTip(QWidget* widget, const std::string& text) {
    ui::setPlainToolTip(widget, text);
}

// A symbol centred in a box of fixed size, with a faint rounded plate behind it when plateRadius
// is above 0. It is decoration: screen readers skip it and the mouse passes through, so the name
// and the click must come from the widget around it.
SymbolBox::SymbolBox(std::string name, double size, ui::FontWeight weight, const Color& color,
                     QSize box, double plateRadius, QWidget* parent)
    : QWidget(parent),
      name_(std::move(name)),
      size_(size),
      weight_(weight),
      color_(ui::toQColor(color)),
      plateRadius_(plateRadius) {
    setFixedSize(box);
    ui::hideFromScreenReaders(this);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

// Only the drawing changes; the box keeps its size, so no new layout is needed.
void SymbolBox::setSymbol(std::string name) {
    name_ = std::move(name);
    update();
}

void SymbolBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (plateRadius_ > 0) {
        p.setPen(Qt::NoPen);
        p.setBrush(white(0.08));
        p.drawRoundedRect(QRectF(rect()), plateRadius_, plateRadius_);
    }
    // The symbol's square sits in the middle: a size of 13 in a box of 30 starts at 15 - 6.5 =
    // 8.5.
    const QRectF box(QPointF(width() / 2.0 - size_ / 2, height() / 2.0 - size_ / 2),
                     QSizeF(size_, size_));
    ui::paintSymbol(p, name_, box, color_, weight_);
}

// A checkable button drawn as a switch. Setting it from code also sends `toggled`, so code that
// only wants to show a value must set it before connecting or block the signal.
SwitchButton::SwitchButton(const std::string& label, bool mini, QWidget* parent)
    : QAbstractButton(parent), mini_(mini) {
    setCheckable(true);
    setAccessibleName(q(label));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize SwitchButton::sizeHint() const {
    return mini_ ? QSize(26, 15) : QSize(32, 19);
}

void SwitchButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) p.setOpacity(0.4);
    const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? ui::toQColor(Duvela::glow) : white(0.18));
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    // The knob keeps 1.5 from the track. At 32 by 19 the track runs from 0.5 to 31.5 and is 18
    // high, so the knob is 15 wide; it starts at 2 when off and at 31.5 - 15 - 1.5 = 15 when on.
    const double d = track.height() - 3;
    const double x = isChecked() ? track.right() - d - 1.5 : track.left() + 1.5;
    p.setBrush(QColor(255, 255, 255));
    p.drawEllipse(QRectF(x, track.top() + 1.5, d, d));
    ui::paintFocusRing(p, this, QRectF(rect()), height() / 2.0);
}

// The top line of a pane: a round back button and the title, which is marked as a heading for
// screen readers. `back` must hold a callable, since the click calls it without a check.
PaneHeader::PaneHeader(const std::string& title, std::function<void()> back, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    class BackButton : public QAbstractButton {
      public:
        QSize sizeHint() const override { return {26, 26}; }

      protected:
        void paintEvent(QPaintEvent*) override {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            ui::paintGlassCapsule(p, QRectF(rect()), false, underMouse(), isDown());
            // The 12 wide symbol with 7 on each side fills the fixed 26.
            ui::paintSymbol(p, "chevron.backward", QRectF(7, 7, 12, 12), ui::toQColor(Duvela::text),
                            ui::FontWeight::semibold);
            ui::paintFocusRing(p, this, QRectF(rect()), height() / 2.0);
        }
    };
    auto* button = new BackButton;
    button->setFixedSize(26, 26);
    button->setAccessibleName(QStringLiteral("戻る"));
    button->setCursor(Qt::PointingHandCursor);
    back_ = button;
    QObject::connect(button, &QAbstractButton::clicked, this, [back] { back(); });
    row->addWidget(button);
    auto* heading = plainLabel(title, 17, ui::FontWeight::bold, Duvela::text);
    heading->setObjectName("paneTitle");
    heading->setAccessibleName(q(title));
    ui::markHeading(heading);
    row->addWidget(heading);
    row->addStretch(1);
}

QWidget* settingBlock(const std::string& title, const std::optional<std::string>& trailing,
                      const std::string& detail, QWidget* content) {
    auto* block = new QWidget;
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(7);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    // Title and trailing text differ in size, 13 against 11, so they are aligned by baseline to
    // stand on one line.
    titleRow->addWidget(plainLabel(title, 13, ui::FontWeight::semibold, Duvela::text), 0,
                        Qt::AlignBaseline);
    titleRow->addStretch(1);
    if (trailing) {
        auto* label = plainLabel(*trailing, 11, ui::FontWeight::regular, Duvela::secondaryText);
        label->setObjectName("blockTrailing");
        titleRow->addWidget(label, 0, Qt::AlignBaseline);
    }
    column->addLayout(titleRow);
    column->addWidget(phraseLabel(detail, 1, 11, ui::FontWeight::regular, Duvela::secondaryText));
    column->addWidget(content);
    return block;
}

// Returns a painter for three bars standing on one bottom line. The painter keeps the level by
// value, so it can be used long after this call.
GlyphPainter levelBarsGlyph(int level) {
    return [level](QPainter& p, const QRectF& box, const QColor& color, bool on) {
        // Three bars of 4 and two gaps of 2.5 make 17, so the first bar starts 8.5 left of the
        // middle and the others follow at steps of 6.5.
        const double total = 3 * 4 + 2 * 2.5;
        double x = box.center().x() - total / 2;
        const double bottom = box.center().y() + 19.0 / 2;
        p.setPen(Qt::NoPen);
        for (int bar = 1; bar <= 3; ++bar) {
            const double h = levelBarHeight(bar);
            // Bars above the level are still drawn, only faintly, and somewhat brighter on a
            // chosen tile.
            p.setBrush(levelBarFilled(level, bar) ? color : white(on ? 0.22 : 0.12));
            p.drawRoundedRect(QRectF(x, bottom - h, 4, h), 1.2, 1.2);
            x += 4 + 2.5;
        }
    };
}

// Returns a painter that draws the parts of a placement from left to right, all standing on one
// bottom line and centred as a group.
GlyphPainter placementGlyph(std::optional<PhonePlacement> placement) {
    return [placement](QPainter& p, const QRectF& box, const QColor& color, bool on) {
        const auto parts = placementGlyphParts(placement);
        // Each part adds its width and a gap of 4; starting at -4 takes back the gap after the
        // last one. A Mac and one phone give -4 + 40 + 14 = 50, which is 36 + 4 + 10.
        double total = -4;
        for (const auto part : parts) total += (part == GlyphPart::mac ? 36 : 10) + 4;
        double x = box.center().x() - total / 2;
        const double bottom = box.center().y() + 21.5 / 2;
        for (const auto part : parts) {
            if (part == GlyphPart::mac) {
                // Every branch sets pen and brush anew, because the part drawn before leaves its
                // own behind.
                p.setBrush(Qt::NoBrush);
                p.setPen(QPen(color, 1.3));
                // The .65 is half of the 1.3 pen, so the outline stays inside the 30 by 19 screen.
                p.drawRoundedRect(
                    QRectF(x + 3, bottom - 21.5, 30, 19).adjusted(.65, .65, -.65, -.65), 2.5, 2.5);
                p.setPen(Qt::NoPen);
                p.setBrush(color);
                p.drawRoundedRect(QRectF(x, bottom - 2, 36, 2), 1, 1);
                x += 36 + 4;
                continue;
            }
            const QRectF r = QRectF(x, bottom - 19, 10, 19).adjusted(.65, .65, -.65, -.65);
            if (part == GlyphPart::dashedOutline) {
                QPen pen(color, 1.3);
                // Qt counts dash lengths in pen widths. Dividing by 1.3 gives dashes of 2.5 and
                // gaps of 2 in the painter's units.
                pen.setDashPattern({2.5 / 1.3, 2 / 1.3});
                p.setPen(pen);
                p.setBrush(Qt::NoBrush);
            } else {
                // The glow is painted before the outline, so the outline lies on top of it; it
                // reaches 2 beyond the phone on each side.
                if (on) {
                    p.setPen(Qt::NoPen);
                    p.setBrush(faded(Duvela::glow, 0.35));
                    p.drawRoundedRect(r.adjusted(-2, -2, 2, 2), 4, 4);
                }
                p.setPen(QPen(color, 1.3));
                p.setBrush(on ? ui::toQColor(Duvela::glowLight) : QColor(Qt::transparent));
            }
            p.drawRoundedRect(r, 2.5, 2.5);
            x += 10 + 4;
        }
    };
}

// Returns a painter for a short text at a size that need not be whole. `points` must be above
// zero, as it is divided by its rounded-up value.
GlyphPainter textGlyph(const std::string& text, double points) {
    return [text, points](QPainter& p, const QRectF& box, const QColor& color, bool) {
        // Fonts come in whole pixels here: a size between two is the next one up, scaled down
        // about the tile's middle.
        const double whole = std::ceil(points);
        p.save();
        p.setFont(ui::uiFont(whole, ui::FontWeight::semibold));
        p.setPen(color);
        const QPointF middle = box.center();
        // Moving to the middle, scaling and moving back keeps the centre in place; scaling alone
        // would pull the text towards the origin.
        p.translate(middle);
        p.scale(points / whole, points / whole);
        p.translate(-middle);
        p.drawText(box, Qt::AlignCenter, q(text));
        // Gives the painter back without the scaling, so later drawing is not affected.
        p.restore();
    };
}

// Builds one tile per option and reports a click with the option's index. The glyphs are matched
// by position, and `select` must hold a callable.
QWidget* optionTilesRow(const std::vector<OptionTile>& tiles,
                        const std::vector<GlyphPainter>& glyphs,
                        const std::function<void(std::size_t)>& select) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        const auto& tile = tiles[i];
        auto* button = new TileButton(tile.selected);
        button->setObjectName("optionTile");
        button->setCheckable(true);
        button->setChecked(tile.selected);
        button->setAccessibleName(q(tile.accessibilityLabel));
        ui::readAsOneButton(button);
        const Color& fg = tile.selected ? Duvela::text : Duvela::secondaryText;
        auto* face = new QVBoxLayout(button);
        face->setContentsMargins(4, 8, 4, 8);
        face->setSpacing(3);
        // The glyph list may be shorter than the tiles; those beyond its end show only their text.
        if (i < glyphs.size())
            face->addWidget(new GlyphWidget(glyphs[i], ui::toQColor(fg), tile.selected));
        auto* title =
            plainLabel(tile.title, 12,
                       tile.selected ? ui::FontWeight::semibold : ui::FontWeight::medium, fg, true);
        title->setAlignment(Qt::AlignCenter);
        title->setAttribute(Qt::WA_TransparentForMouseEvents);
        face->addWidget(title);
        if (tile.subtitle) {
            auto* sub =
                plainLabel(*tile.subtitle, 11, ui::FontWeight::regular, Duvela::secondaryText);
            sub->setAlignment(Qt::AlignCenter);
            sub->setAttribute(Qt::WA_TransparentForMouseEvents);
            face->addWidget(sub);
        }
        QObject::connect(button, &QAbstractButton::clicked, row,
                         [select, i, button, selected = tile.selected] {
                             // The tile shows as chosen once the caller passes the new selection.
                             button->setChecked(selected);
                             select(i);
                         });
        // Equal stretch shares the width evenly among the tiles.
        layout->addWidget(button, 1);
    }
    return row;
}

// Builds a one-line link: symbol, title, a status picked to fit, and an optional symbol at the
// end. Grouped rows get smaller measures because they lie inside a shared card. `action` must hold
// a callable.
QWidget* settingsLinkRow(const std::string& symbol, const std::string& title,
                         const std::vector<std::string>& details, bool grouped,
                         const std::string& trailing, std::function<void()> action) {
    auto* button = new LinkRow(grouped);
    button->setObjectName("settingsLinkRow");
    auto* row = new QHBoxLayout(button);
    row->setContentsMargins(14, grouped ? 7 : 10, 14, grouped ? 7 : 10);
    row->setSpacing(12);
    const int square = grouped ? 24 : 30;
    row->addWidget(new SymbolBox(symbol, grouped ? 12 : 13, ui::FontWeight::semibold, Duvela::text,
                                 QSize(square, square), grouped ? 6 : 8));
    auto* label = plainLabel(title, 13, ui::FontWeight::medium, Duvela::text);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(label);
    row->addSpacing(8);
    // Read as one button: its title and the status it shows.
    button->setAccessibleName(q(title));
    ui::readAsOneButton(button);
    auto* detail = new FittingDetail(details, [button, title](const QString& shown) {
        // The name follows the status in view: title "Text" with status "Large" reads "Text
        // Large", and an empty status leaves the title alone.
        const QString name = shown.isEmpty() ? q(title) : q(title) + QLatin1Char(' ') + shown;
        // The label chooses again on every resize; the name is written only when it really
        // changes.
        if (button->accessibleName() != name) button->setAccessibleName(name);
    });
    detail->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(detail, 1);
    if (!trailing.empty())
        row->addWidget(new SymbolBox(trailing, 11, ui::FontWeight::semibold, Duvela::secondaryText,
                                     QSize(12, 12)));
    QObject::connect(button, &QAbstractButton::clicked, button, [action] { action(); });
    return button;
}

// Builds a link with the detail under the title instead of beside it. It always paints its own
// card, and the detail is a single line that shrinks before it is cut.
QWidget* stackedLinkRow(const std::string& symbol, const std::string& title,
                        const std::string& detail, const std::string& trailing,
                        std::function<void()> action) {
    auto* button = new LinkRow(false);
    button->setObjectName("stackedLinkRow");
    auto* row = new QHBoxLayout(button);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(12);
    row->addWidget(
        new SymbolBox(symbol, 14, ui::FontWeight::semibold, Duvela::text, QSize(30, 30), 8));
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    auto* label = plainLabel(title, 13, ui::FontWeight::medium, Duvela::text);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    column->addWidget(label);
    auto* line = shrinkingLine(detail, 11, Duvela::secondaryText);
    line->setAttribute(Qt::WA_TransparentForMouseEvents);
    column->addWidget(line);
    row->addLayout(column, 1);
    if (!trailing.empty())
        row->addWidget(new SymbolBox(trailing, 11, ui::FontWeight::semibold, Duvela::secondaryText,
                                     QSize(12, 12)));
    // The name takes the whole detail, so a reader hears it in full even when the line on screen
    // is cut.
    button->setAccessibleName(q(detail.empty() ? title : title + " " + detail));
    ui::readAsOneButton(button);
    QObject::connect(button, &QAbstractButton::clicked, button, [action] { action(); });
    return button;
}

// Puts the switch back to what the model says when a flip was not taken over. The row must come
// from settingToggle: queued handlers run in the order they were connected, so its write comes
// before this check. A row without a switch is left alone.
void followModelAfterToggle(QWidget* row, std::function<bool()> isOn) {
    auto* toggle = row->findChild<SwitchButton*>();
    if (!toggle) return;
    // Queued behind the switch's own write, which waits for the flip's end (`settingToggle`).
    QObject::connect(
        toggle, &QAbstractButton::toggled, toggle,
        [toggle, isOn = std::move(isOn)] {
            // The model is asked only now, after the write: if the switch shows on and `isOn`
            // still answers false, it goes back to off.
            const bool now = isOn();
            if (toggle->isChecked() == now) return;
            // Without the blocker the correction would itself send `toggled` and be written as if
            // the user had flipped the switch.
            const QSignalBlocker quiet(toggle);
            toggle->setChecked(now);
        },
        Qt::QueuedConnection);
}

// Lends a set for as long as this object lives and remembers the one lent before, so loans can be
// nested. They must end in reverse order, and the set must outlive the buttons built meanwhile.
LentUnfoldedHelp::LentUnfoldedHelp(UnfoldedHelp& help) : before_(lentHelp()) {
    lentHelp() = &help;
}

LentUnfoldedHelp::~LentUnfoldedHelp() {
    // Brings back the earlier loan, or null when there was none.
    lentHelp() = before_;
}

// Builds a row with a title, an optional detail, an optional help text that unfolds, and a switch.
// `set` gets the new value after each flip and must hold a callable.
QWidget* settingToggle(const std::string& title, const std::optional<std::string>& detail,
                       const std::optional<std::string>& help, bool isOn,
                       std::function<void(bool)> set, bool expanded, bool enabled) {
    // Help opens when the caller asks for it or when the lent set remembers this title; a
    // remembered title wins over `expanded` being false.
    if (const UnfoldedHelp* unfolded = lentHelp()) expanded = expanded || unfolded->contains(title);
    auto* row = new QWidget;
    row->setObjectName("settingToggle");
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(14, 10, 14, 10);
    layout->setSpacing(12);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(4);
    auto* titleLabel = plainLabel(title, 13, ui::FontWeight::medium, Duvela::text, true);
    // The switch beside it is named by the same title: a reader hears it once, on the switch.
    ui::hideFromScreenReaders(titleLabel);
    titleRow->addWidget(titleLabel);
    QWidget* helpText = nullptr;
    InfoButton* info = nullptr;
    if (help) {
        helpText = phraseLabel(*help, 5, 11, ui::FontWeight::regular, Duvela::secondaryText);
        helpText->setObjectName("toggleHelp");
        // The starting state is set directly, without the unfolding that a click on the info
        // button goes through.
        ui::setShown(helpText, expanded);
        info = new InfoButton(title, expanded, helpText);
        titleRow->addWidget(info, 0, Qt::AlignVCenter);
    }
    titleRow->addStretch(1);
    column->addLayout(titleRow);
    if (detail)
        column->addWidget(
            phraseLabel(*detail, 5, 11, ui::FontWeight::regular, Duvela::secondaryText));
    if (helpText) {
        column->addSpacing(2);
        column->addWidget(helpText);
    }
    layout->addLayout(column, 1);
    auto* toggle = new SwitchButton(title);
    // The value is set before the handler is connected, so building the row does not write the
    // setting back.
    toggle->setChecked(isOn);
    toggle->setEnabled(enabled);
    // Written once the flip has finished: the pane the change builds anew takes this switch
    // away, which must not happen in the middle of its own signal.
    QObject::connect(
        toggle, &QAbstractButton::toggled, row, [set](bool on) { set(on); }, Qt::QueuedConnection);
    layout->addWidget(toggle, 0, Qt::AlignTop);
    ui::setPhraseToolTip(row, help ? *help : std::string());
    if (info) {
        // The unfolded help is read where it shows; the row's description says it only while
        // it is folded away.
        const auto describe = [row, info, plain = q(PhraseText::plainText(*help))] {
            ui::describeForScreenReaders(row, info->expanded() ? QString() : plain);
        };
        describe();
        // Connected after InfoButton's own click handler, which therefore runs first; expanded()
        // already gives the new state when the description is chosen.
        QObject::connect(info, &QAbstractButton::clicked, row, describe);
    }
    return row;
}

// Builds a titled card and hands back through `rows` the layout inside it, to which the caller
// adds the rows. `rows` must point to a variable; what it held before is overwritten.
QWidget* settingSection(const std::string& title, QVBoxLayout** rows) {
    auto* section = new QWidget;
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* heading = plainLabel(title, 11, ui::FontWeight::semibold, Duvela::secondaryText);
    heading->setContentsMargins(4, 0, 0, 0);
    ui::markHeading(heading);
    column->addWidget(heading);
    // Made without a parent; adding it to the column below gives it to the section.
    auto* card = new ui::GlassCard(nullptr, false, 16);
    *rows = new QVBoxLayout(card);
    (*rows)->setContentsMargins(0, 0, 0, 0);
    (*rows)->setSpacing(0);
    column->addWidget(card);
    return section;
}

// A hairline to put between the rows of a card. It leaves `leading` free on the left: with 50 in a
// width of 300 it is 250 long and reaches the right edge.
QWidget* settingDivider(int leading) {
    class Line : public QWidget {
      public:
        explicit Line(int leading) : leading_(leading) { setFixedHeight(1); }

      protected:
        void paintEvent(QPaintEvent*) override {
            QPainter p(this);
            p.fillRect(QRect(leading_, 0, width() - leading_, 1), white(0.08));
        }

      private:
        int leading_;
    };
    return new Line(leading);
}

// Puts margins around a widget by wrapping it. The holder becomes its parent, so the caller places
// and deletes the holder, not the widget.
QWidget* inset(QWidget* widget, QMargins margins) {
    auto* holder = new QWidget;
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(margins);
    layout->addWidget(widget);
    return holder;
}

// The common frame of a pane: returns the widget and gives its column through `layout`, which must
// not be null. Margins and spacing are set here, so panes built on it line up with each other.
QWidget* paneColumn(QVBoxLayout** layout) {
    auto* pane = new QWidget;
    *layout = new QVBoxLayout(pane);
    (*layout)->setContentsMargins(18, 18, 18, 18);
    (*layout)->setSpacing(14);
    return pane;
}

}  // namespace duvela::panes
