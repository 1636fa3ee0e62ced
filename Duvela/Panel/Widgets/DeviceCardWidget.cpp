/*
 * Draws the connected phone's card and keeps it up to date in place. The constructor lays out the
 * header, the optional notes, the strip of figures or the paused line, and the two buttons, and
 * keeps pointers to the parts that change. New values come in through take(), which either refuses
 * them untouched or writes them into those parts and stores them in model_. Clicks on the two
 * buttons read model_ at that moment and go out through dispatch_. The classes and helpers ahead
 * of the card are its small parts, among them a name line that fits itself to its width.
 */
#include "Duvela/Panel/Widgets/DeviceCardWidget.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>

#include "Duvela/Panel/Widgets/PanelLayout.h"
#include "DuvelaUI/Widgets/Accessibility.h"
#include "DuvelaUI/Widgets/Controls.h"
#include "DuvelaUI/Widgets/Glass.h"
#include "DuvelaUI/Widgets/Keyboard.h"
#include "DuvelaUI/Widgets/Popover.h"
#include "DuvelaUI/Widgets/Symbols.h"

namespace duvela::panel {

using layout::column;
using layout::qs;
using layout::row;
using layout::setTextColor;
using ui::FontWeight;
using ui::toQColor;
using ui::uiFont;

namespace {

// A symbol as a menu item's icon, drawn at twice its size for dense screens.
QIcon symbolIcon(const std::string& name, int size, const QColor& color) {
    // A size of 14 makes a 28 by 28 pixel pixmap. With the ratio set before the painter starts,
    // drawing still uses coordinates from 0 to 14.
    QPixmap pixmap(size * 2, size * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    ui::paintSymbol(painter, name, QRectF(0, 0, size, size), color, FontWeight::regular);
    return QIcon(pixmap);
}

class DisconnectButton : public QAbstractButton {
  public:
    explicit DisconnectButton(const PanelButton& b) : symbol_(b.symbol.value_or("")) {
        setText(qs(b.title));
        setFont(uiFont(13, FontWeight::semibold));
        setAccessibleName(text());
        if (b.tooltip) setPlainToolTip(this, *b.tooltip);
        setEnabled(b.enabled);
        setCursor(Qt::PointingHandCursor);
        setMinimumHeight(30);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // The 40 extra pixels hold the 12 pixel symbol, the 6 pixel gap and 11 pixels on each side: a
    // 60 pixel text asks for 100, and paintEvent() then starts its 78 pixel group at x = 11.
    QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(text()) + 40, 30}; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(isEnabled() ? 1.0 : 0.45);
        const QRectF r = QRectF(rect());
        painter.setPen(Qt::NoPen);
        painter.setBrush(toQColor(Duvela::warning.withOpacity(isDown() ? 0.2 : 0.12)));
        painter.drawRoundedRect(r, r.height() / 2, r.height() / 2);
        const int textWidth = fontMetrics().horizontalAdvance(text());
        const double total = 12 + 6 + textWidth;
        const double x = (r.width() - total) / 2;
        const QColor color = toQColor(Duvela::warning);
        ui::paintSymbol(painter, symbol_, QRectF(x, (r.height() - 12) / 2, 12, 12), color,
                        FontWeight::semibold);
        painter.setPen(color);
        painter.setFont(font());
        painter.drawText(QRectF(x + 18, 0, textWidth + 2, r.height()),
                         Qt::AlignVCenter | Qt::AlignLeft, text());
        ui::paintFocusRing(painter, this, r, r.height() / 2);
    }

  private:
    std::string symbol_;
};

// The 20 pixel symbol sits 7 pixels from each edge of the 34 pixel tile. chipsWidth() subtracts
// that 34, so the two must change together.
class IconTile : public QWidget {
  public:
    IconTile() {
        setFixedSize(34, 34);
        setAccessibleName({});
        ui::hideFromScreenReaders(this);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(255, 255, 255, static_cast<int>(0.08 * 255)));
        painter.drawRoundedRect(QRectF(rect()), 9, 9);
        ui::paintSymbol(painter, "iphone", QRectF(7, 7, 20, 20), toQColor(Duvela::text));
    }
};

QWidget* hairline() {
    auto* line = new QWidget;
    line->setFixedHeight(1);
    // A plain child QWidget does not paint its palette's window colour unless this is set; without
    // it the line would not show.
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, QColor(255, 255, 255, static_cast<int>(0.08 * 255)));
    line->setPalette(palette);
    return line;
}

// Hands the value label back through shown, so take() can change the figure later. The label has
// to stay a direct child of the holder, because take() reaches the holder by parentWidget() to
// renew the text read for the pair.
QWidget* stat(const std::string& value, const std::string& label, QPointer<QLabel>* shown) {
    auto* holder = new QWidget;
    auto* layout = column(holder, 2);
    auto* v = plainLabel(value, 14, FontWeight::semibold, Duvela::text);
    *shown = v;
    layout->addWidget(v);
    layout->addWidget(plainLabel(label, 11, FontWeight::regular, Duvela::secondaryText));
    ui::readAsOneText(holder, qs(value + " " + label));
    return holder;
}

// The name line's type at its size and at the least it shrinks to (0.8 of it, in whole pixels).
constexpr int nameSize = 14;
// 0.8 of 14 is 11.2, and 12 is the smallest whole size not below it.
constexpr int leastNameSize = 12;

QWidget* infoPopoverContent(const std::vector<std::string>& lines) {
    auto* content = new QWidget;
    content->setFixedWidth(280);
    auto* layout = column(content, 8, {16, 16, 16, 16});
    for (const auto& line : lines)
        layout->addWidget(phraseLabel(line, 1, 12, FontWeight::regular, Duvela::text));
    return content;
}

}  // namespace

// The phone's name and its state ("に表示しています") on one line, as wide as its text, with the
// info button after it. Where the row is too narrow the line shrinks, as far as the card's figures
// do, and past that the name is cut: the words that say whether the phone shows the screen never
// are ("iPhone への表示を止めて…" reads as a request).
class DeviceNameLine : public QLabel {
  public:
    DeviceNameLine(const std::string& name, const std::string& state) {
        setObjectName("deviceNameLine");
        setTextFormat(Qt::PlainText);
        setTextColor(this, Duvela::text);
        setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        setLine(name, state);
    }
    // The accessible name carries the whole line even when the shown text is cut. fit() is called
    // directly because new text need not change the width, and then no resize event would come.
    void setLine(const std::string& name, const std::string& state) {
        name_ = qs(name);
        state_ = qs(state);
        setAccessibleName(name_ + state_);
        updateGeometry();
        fit();
    }
    // Measured at nameSize and not at the font in use, so a line that has shrunk still asks for
    // its full width and can grow back. It also keeps fit() from changing the hint the line was
    // laid out by.
    QSize sizeHint() const override {
        const QFontMetrics metrics(uiFont(nameSize, FontWeight::semibold));
        return {metrics.horizontalAdvance(name_ + state_) + 1, metrics.height()};
    }
    QSize minimumSizeHint() const override { return {0, sizeHint().height()}; }

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        fit();
    }

  private:
    // Tries 14, 13 and 12 and takes the first size at which the whole line fits; 12 is taken even
    // if it does not. After that the name gives way first: in a width of 150 with a state 100
    // wide, the name gets 50.
    void fit() {
        const QString whole = name_ + state_;
        for (int size = nameSize; size >= leastNameSize; --size) {
            const QFont font = uiFont(size, FontWeight::semibold);
            const QFontMetrics metrics(font);
            if (metrics.horizontalAdvance(whole) <= width() || size == leastNameSize) {
                setFont(font);
                break;
            }
        }
        const QFontMetrics metrics(font());
        QString shown = whole;
        if (metrics.horizontalAdvance(whole) > width()) {
            const int room = width() - metrics.horizontalAdvance(state_);
            const QString name = metrics.elidedText(name_, Qt::ElideRight, std::max(room, 0));
            // elidedText() gives an empty string when not even the ellipsis fits the room left for
            // the name. In that case the whole line is cut as one.
            shown =
                name.isEmpty() ? metrics.elidedText(whole, Qt::ElideRight, width()) : name + state_;
        }
        if (shown != text()) setText(shown);
    }

    QString name_;
    QString state_;
};

// chips_ records what chipRowWidget() is about to show, so that take() has something to compare
// with. The dispatch parameter has been moved from by the time the body runs, so the body uses
// dispatch_.
DeviceCardWidget::DeviceCardWidget(const DeviceCardModel& m, const PanelInput& input,
                                   const ReceiverPeer& peer, double width, Dispatch dispatch)
    : ui::GlassCard(nullptr, false, 16),
      model_(m),
      chips_(chipModels(input, peer)),
      width_(width),
      dispatch_(std::move(dispatch)) {
    auto* layout = column(this, 12, {14, 14, 14, 14});

    auto* header = new QWidget;
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(12);
    headerRow->addWidget(new IconTile, 0, Qt::AlignVCenter);
    nameColumn_ = new QVBoxLayout;
    nameColumn_->setSpacing(2);
    auto* nameRow = row(4);
    // The right margin of 26 keeps the name and the info button clear of the 20 pixel menu button
    // laid over that corner, with 6 to spare.
    nameRow->setContentsMargins(0, 0, 26, 0);
    name_ = new DeviceNameLine(m.name, m.nameState);
    nameRow->addWidget(name_);
    info_ = new QToolButton;
    info_->setObjectName("deviceInfoButton");
    info_->setFixedSize(18, 18);
    info_->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }") +
                         ui::focusRingRule(QStringLiteral("QToolButton"), 9));
    info_->setAccessibleName(QStringLiteral("接続の情報"));
    setPlainToolTip(info_, m.infoTooltip());
    infoMark_ = new SymbolWidget("info.circle", 11, FontWeight::regular, Duvela::secondaryText,
                                 {18, 18}, info_);
    // The mark covers the whole button, so it must let the mouse through for clicks to reach
    // info_.
    infoMark_->setAttribute(Qt::WA_TransparentForMouseEvents);
    QObject::connect(info_, &QToolButton::clicked, this, [this] { toggleInfo(); });
    nameRow->addWidget(info_, 0, Qt::AlignVCenter);
    nameRow->addStretch(1);
    nameColumn_->addLayout(nameRow);
    chipsHolder_ = chipRowWidget(input, peer, chipsWidth(), dispatch_);
    chipsHolder_->setContentsMargins(0, 2, 0, 0);
    nameColumn_->addWidget(chipsHolder_);
    if (m.batteryCriticalText) {
        auto* note =
            phraseLabel(*m.batteryCriticalText, 1, 11, FontWeight::regular, Duvela::secondaryText);
        note->setContentsMargins(0, 4, 0, 0);
        nameColumn_->addWidget(note);
    }
    headerRow->addLayout(nameColumn_, 1);
    layout->addWidget(header);

    // The more-actions menu lies over the header's top-trailing corner.
    auto* more = new QToolButton(header);
    more->setObjectName("moreActionsButton");
    more->setFixedSize(20, 20);
    more->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"
                                       "QToolButton::menu-indicator { image: none; width: 0; }") +
                        ui::focusRingRule(QStringLiteral("QToolButton"), 10));
    more->setAccessibleName(QStringLiteral("その他の操作"));
    setPlainToolTip(more, "その他の操作");
    more->setPopupMode(QToolButton::InstantPopup);
    menu_ = new QMenu(more);
    ui::applyMenuLook(menu_);
    menu_->addAction(symbolIcon("flag", 14, toQColor(Duvela::text)),
                     qs(std::string(markProblemTitle)), this,
                     [this] { dispatch_(PanelAction::of(PanelAction::Kind::markProblemTime)); });
    more->setMenu(menu_);
    auto* moreMark = new SymbolWidget("ellipsis.circle", 14, FontWeight::regular,
                                      Duvela::secondaryText, {20, 20}, more);
    moreMark->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The button belongs to no layout, so it is placed by hand. The header is width - 28 wide
    // inside the card's margins of 14: at a width of 300 the button starts at 252 and ends at 272,
    // the header's edge.
    more->move(static_cast<int>(width - 28 - 20), 0);
    more->raise();

    if (m.problemMarkCode) {
        auto* note = new QWidget;
        auto* noteLayout = column(note, 2);
        noteLayout->addWidget(plainLabel("記録しました（照合番号 " + *m.problemMarkCode + "）", 11,
                                         FontWeight::regular, Duvela::secondaryText));
        if (m.problemMarkSentToPhone)
            noteLayout->addWidget(phraseLabel("iPhone の|記録にも|同じ番号を|送りました。", 1, 11,
                                              FontWeight::regular, Duvela::secondaryText));
        layout->addWidget(note);
    }

    auto* strip = new QWidget;
    auto* stripLayout = column(strip, 0);
    stripLayout->addWidget(hairline());
    if (m.paused) {
        auto* text =
            plainLabel(m.pausedStripText(), 11, FontWeight::regular, Duvela::secondaryText);
        text->setAccessibleName(qs(m.pausedStripAccessibility()));
        text->setContentsMargins(0, 6, 0, 0);
        stripLayout->addWidget(text);
    } else {
        auto* stats = row(0);
        stats->setContentsMargins(0, 10, 0, 10);
        stats->addWidget(stat(m.latencyText, "遅延", &latency_), 1);
        stats->addWidget(stat(m.resolutionText, "解像度", &resolution_), 1);
        stats->addWidget(stat(m.rateText, "通信量", &rate_), 1);
        stripLayout->addLayout(stats);
    }
    layout->addWidget(strip);

    // The buttons send the action of the values shown now, not of the values they were made with.
    pause_ = new ui::MacSymbolButton(ui::MacSymbolButton::Style::glass, qs(m.pauseButton.title),
                                     m.pauseButton.symbol, std::nullopt);
    pause_->setObjectName("pauseButton");
    pause_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    QObject::connect(pause_, &QAbstractButton::clicked, this,
                     [this] { dispatch_(model_.pauseButton.action); });
    layout->addWidget(pause_);
    disconnect_ = new DisconnectButton(m.disconnectButton);
    disconnect_->setObjectName("disconnectButton");
    QObject::connect(disconnect_, &QAbstractButton::clicked, this,
                     [this] { dispatch_(model_.disconnectButton.action); });
    layout->addWidget(disconnect_);
    showButtons();
}

DeviceCardWidget::~DeviceCardWidget() {
    // The pointer is null if no popover was made or it is already gone. Child widgets are
    // destroyed after this body, so infoMark_ is still there if closing runs the hidden callback.
    if (popover_) popover_->close();
}

double DeviceCardWidget::chipsWidth() const {
    // Both card margins (28), the icon tile (34) and the header's spacing (12) come off, so a card
    // 300 wide leaves 226 for the chips.
    return width_ - 28 - 34 - 12;
}

// The chips are not compared through DeviceCardModel, so they are gathered here for take() to
// check. A difference in any of the lists rebuilds the row.
std::vector<std::vector<ChipModel>> DeviceCardWidget::chipModels(const PanelInput& input,
                                                                 const ReceiverPeer& peer) {
    return {chipRow(input, peer, ChipRowPart::all, false),
            chipRow(input, peer, ChipRowPart::first, false),
            chipRow(input, peer, ChipRowPart::second, false),
            chipRow(input, peer, ChipRowPart::all, true)};
}

void DeviceCardWidget::showButtons() {
    pause_->setText(qs(model_.pauseButton.title));
    pause_->setAccessibleName(qs(model_.pauseButton.title));
    pause_->setSymbol(model_.pauseButton.symbol);
    pause_->setEnabled(model_.pauseButton.enabled);
    setPlainToolTip(pause_, model_.pauseButton.tooltip.value_or(""));
    if (!model_.pauseButton.tooltip) pause_->setToolTip({});
    disconnect_->setEnabled(model_.disconnectButton.enabled);
    if (model_.disconnectButton.tooltip)
        setPlainToolTip(disconnect_, *model_.disconnectButton.tooltip);
    else
        disconnect_->setToolTip({});
}

// Tests the card's shape before touching anything, so a refusal leaves the old card whole. The
// comparisons need the old model_ and showButtons() needs the new one, which fixes the place of
// the assignment between them.
bool DeviceCardWidget::take(const DeviceCardModel& m, const PanelInput& input,
                            const ReceiverPeer& peer) {
    // What adds or takes away a part of the card is built anew.
    if (m.paused != model_.paused || m.problemMarkCode != model_.problemMarkCode ||
        m.problemMarkSentToPhone != model_.problemMarkSentToPhone ||
        m.batteryCriticalText != model_.batteryCriticalText)
        return false;
    if (m.nameLine != model_.nameLine) name_->setLine(m.name, m.nameState);
    if (m.infoLines != model_.infoLines) setPlainToolTip(info_, m.infoTooltip());
    const auto showStat = [](QLabel* value, const std::string& text, const std::string& label) {
        // The pointer is null on a paused card, which has no figures. An equal text returns early,
        // so an unchanged figure causes no repaint or accessibility update.
        if (!value || value->text() == qs(text)) return;
        value->setText(qs(text));
        value->setAccessibleName(qs(text));
        value->parentWidget()->setAccessibleName(qs(text + " " + label));
    };
    showStat(latency_, m.latencyText, "遅延");
    showStat(resolution_, m.resolutionText, "解像度");
    showStat(rate_, m.rateText, "通信量");
    model_ = m;
    showButtons();
    auto chips = chipModels(input, peer);
    if (chips != chips_) {
        // The chips are the one part made again: the buttons and the menu beside them stay.
        chips_ = std::move(chips);
        auto* next = chipRowWidget(input, peer, chipsWidth(), dispatch_);
        next->setContentsMargins(0, 2, 0, 0);
        nameColumn_->replaceWidget(chipsHolder_, next);
        // The old row is still a child until it is deleted, so it is hidden at once. Deletion
        // waits for the event loop, so a chip whose own click led here is not destroyed while its
        // handler runs.
        chipsHolder_->hide();
        chipsHolder_->deleteLater();
        chipsHolder_ = next;
    }
    return true;
}

// Hiding relies on the popover's callback to set the mark back to its unfilled form. A popover
// that is open keeps the lines it was made with; newer ones appear the next time it is opened.
void DeviceCardWidget::toggleInfo() {
    if (popover_ && popover_->isVisible()) {
        popover_->hide();
        return;
    }
    // The popover is made once and kept; only lines that changed since it was made build its
    // content again.
    if (!popover_ || popoverLines_ != model_.infoLines) {
        if (popover_) popover_->deleteLater();
        auto* popover =
            new ui::Popover(infoPopoverContent(model_.infoLines), ui::PopoverEdge::top, this);
        popover->setObjectName("connectionInfo");
        // The callback holds a guarded pointer and not the card, so it does nothing if it runs
        // after the mark is gone.
        popover->setOnHidden([mark = QPointer<SymbolWidget>(infoMark_)] {
            if (mark) mark->setName("info.circle");
        });
        popover_ = popover;
        popoverLines_ = model_.infoLines;
    }
    infoMark_->setName("info.circle.fill");
    // Only this method fills popover_, and with a ui::Popover, so the cast from QWidget holds.
    static_cast<ui::Popover*>(popover_.data())->showBeside(info_);
}

}  // namespace duvela::panel
