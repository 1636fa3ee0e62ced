#include "Duvela/Panel/Widgets/PanelPieces.h"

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

#include "DuvelaUI/Core/PhraseText.h"
#include "DuvelaUI/Widgets/Accessibility.h"
#include "DuvelaUI/Widgets/Controls.h"
#include "DuvelaUI/Widgets/Glass.h"
#include "DuvelaUI/Widgets/Popover.h"
#include "DuvelaUI/Widgets/Symbols.h"

namespace duvela::panel {

using ui::FontWeight;
using ui::toQColor;
using ui::uiFont;

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

void setTextColor(QWidget* widget, const Color& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, toQColor(color));
    palette.setColor(QPalette::Text, toQColor(color));
    widget->setPalette(palette);
}

QVBoxLayout* column(QWidget* owner, int spacing, QMargins margins = {}) {
    auto* layout = new QVBoxLayout(owner);
    layout->setSpacing(spacing);
    layout->setContentsMargins(margins);
    return layout;
}

QHBoxLayout* row(int spacing) {
    auto* layout = new QHBoxLayout;
    layout->setSpacing(spacing);
    layout->setContentsMargins(0, 0, 0, 0);
    return layout;
}

// A symbol as a menu item's icon, drawn at twice its size for dense screens.
QIcon symbolIcon(const std::string& name, int size, const QColor& color) {
    QPixmap pixmap(size * 2, size * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    ui::paintSymbol(painter, name, QRectF(0, 0, size, size), color, FontWeight::regular);
    return QIcon(pixmap);
}

int hintWidth(const std::vector<QWidget*>& widgets, int spacing) {
    int width = 0;
    for (auto* w : widgets) width += w->sizeHint().width();
    return width + spacing * std::max<int>(0, static_cast<int>(widgets.size()) - 1);
}

// Buttons in one row when they fit `width`, else stacked.
QWidget* fittingButtons(std::vector<QWidget*> buttons, double width, int rowSpacing,
                        int columnSpacing) {
    auto* holder = new QWidget;
    if (hintWidth(buttons, rowSpacing) <= width) {
        auto* layout = new QHBoxLayout(holder);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(rowSpacing);
        for (auto* b : buttons) layout->addWidget(b, 0, Qt::AlignVCenter);
        layout->addStretch(1);
    } else {
        auto* layout = column(holder, columnSpacing);
        for (auto* b : buttons) layout->addWidget(b, 0, Qt::AlignLeft);
    }
    return holder;
}

}  // namespace

QLabel* plainLabel(const std::string& text, double size, FontWeight weight, const Color& color,
                   bool wrap) {
    auto* label = new QLabel(qs(text));
    label->setTextFormat(Qt::PlainText);
    label->setFont(uiFont(size, weight));
    label->setWordWrap(wrap);
    label->setAccessibleName(qs(text));
    setTextColor(label, color);
    return label;
}

ui::PhraseTextWidget* phraseLabel(const std::string& marked, double lineSpacing, double size,
                                  FontWeight weight, const Color& color) {
    auto* label = new ui::PhraseTextWidget(PhraseText::initVerbatim(marked, lineSpacing));
    label->setFont(uiFont(size, weight));
    label->setTextColor(toQColor(color));
    return label;
}

OneLineLabel::OneLineLabel(const std::string& text, double size, FontWeight weight,
                           const Color& color)
    : full_(qs(text)) {
    setTextFormat(Qt::PlainText);
    setFont(uiFont(size, weight));
    setText(full_);
    setAccessibleName(full_);
    setTextColor(this, color);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void OneLineLabel::setFullText(const std::string& text) {
    full_ = qs(text);
    setAccessibleName(full_);
    setText(fontMetrics().elidedText(full_, Qt::ElideRight, width()));
}

QSize OneLineLabel::minimumSizeHint() const {
    return {0, QLabel::minimumSizeHint().height()};
}

void OneLineLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    const QString shown = fontMetrics().elidedText(full_, Qt::ElideRight, width());
    if (shown != text()) setText(shown);
}

void setPlainToolTip(QWidget* widget, const std::string& text) {
    // Rich text with the text escaped: what the tooltip shows is exactly the text.
    widget->setToolTip("<qt>" + qs(text).toHtmlEscaped() + "</qt>");
}

SymbolWidget::SymbolWidget(std::string name, double size, FontWeight weight, const Color& color,
                           QSize box, QWidget* parent)
    : QWidget(parent),
      name_(std::move(name)),
      size_(size),
      weight_(weight),
      color_(toQColor(color)) {
    setFixedSize(box);
    setAccessibleName({});
    ui::hideFromScreenReaders(this);
}

void SymbolWidget::setName(std::string name) {
    name_ = std::move(name);
    update();
}

void SymbolWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = rect();
    const QRectF box(area.center().x() - size_ / 2, area.center().y() - size_ / 2, size_, size_);
    ui::paintSymbol(painter, name_, box, color_, weight_);
}

ui::MacSymbolButton* panelButton(const PanelButton& button, ui::MacSymbolButton::Style style,
                                 const Dispatch& dispatch) {
    auto* b = new ui::MacSymbolButton(style, qs(button.title), button.symbol, std::nullopt);
    b->setEnabled(button.enabled);
    if (button.tooltip) setPlainToolTip(b, *button.tooltip);
    b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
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
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize FilledPillButton::sizeHint() const {
    return {fontMetrics().horizontalAdvance(text()) + 24, 24};
}

void FilledPillButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = toQColor(Duvela::text);
    if (isDown()) fill = fill.darker(115);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    const QRectF r = QRectF(rect());
    painter.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    painter.setPen(Qt::black);
    painter.setFont(font());
    painter.drawText(r, Qt::AlignCenter, text());
}

StatusPillWidget::StatusPillWidget(StatusPillModel pill, QWidget* parent)
    : QWidget(parent), pill_(std::move(pill)) {
    setFont(uiFont(11, FontWeight::semibold));
    setAccessibleName(qs(pill_.label));
    setFixedSize(sizeHint());
}

QSize StatusPillWidget::sizeHint() const {
    return {10 + 7 + 6 + fontMetrics().horizontalAdvance(qs(pill_.label)) + 10, 22};
}

void StatusPillWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect());
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, static_cast<int>(0.07 * 255)));
    painter.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    const QRectF dot(10, r.center().y() - 3.5, 7, 7);
    if (pill_.active) {
        QColor glow = toQColor(Duvela::glow);
        for (int ring = 4; ring >= 1; --ring) {
            glow.setAlphaF(0.9 * 0.18 * (5 - ring) / 4.0);
            painter.setBrush(glow);
            painter.drawEllipse(dot.adjusted(-ring, -ring, ring, ring));
        }
        painter.setBrush(toQColor(Duvela::glowLight));
    } else {
        painter.setBrush(toQColor(Duvela::secondaryText.withOpacity(0.6)));
    }
    painter.drawEllipse(dot);
    painter.setPen(toQColor(pill_.active ? Duvela::text : Duvela::secondaryText));
    painter.setFont(font());
    painter.drawText(QRectF(23, 0, r.width() - 33, r.height()), Qt::AlignVCenter | Qt::AlignLeft,
                     qs(pill_.label));
}

MiniChipWidget::MiniChipWidget(ChipModel chip, QWidget* parent)
    : QAbstractButton(parent), chip_(std::move(chip)) {
    setFont(uiFont(11, FontWeight::medium));
    setAccessibleName(qs(chip_.accessibilityLabel()));
    if (chip_.tooltip) setPlainToolTip(this, *chip_.tooltip);
    setEnabled(true);
    setFocusPolicy(chip_.interactive ? Qt::TabFocus : Qt::NoFocus);
    if (chip_.interactive) setCursor(Qt::PointingHandCursor);
    setFixedSize(sizeHint());
}

QSize MiniChipWidget::sizeHint() const {
    int width = 14;
    if (chip_.symbol) width += 10;
    if (chip_.symbol && chip_.text) width += 3;
    if (chip_.text) width += fontMetrics().horizontalAdvance(qs(*chip_.text));
    return {width, 19};
}

void MiniChipWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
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
        x += 13;
    }
    if (chip_.text) {
        painter.setPen(color);
        painter.setFont(font());
        painter.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft,
                         qs(*chip_.text));
    }
}

namespace {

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

QWidget* chipLine(const std::vector<QWidget*>& widgets) {
    auto* holder = new QWidget;
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    for (auto* w : widgets) layout->addWidget(w, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    return holder;
}

void deleteAll(const std::vector<QWidget*>& widgets) {
    for (auto* w : widgets) delete w;
}

}  // namespace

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
            break;
    }
    deleteAll(all), deleteAll(first), deleteAll(second);
    return chipLine(compact);
}

namespace {

class ClickableGlassCard : public ui::GlassCard {
  public:
    explicit ClickableGlassCard(std::function<void()> click) : click_(std::move(click)) {
        setCursor(Qt::PointingHandCursor);
    }

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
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
        for (std::string_view mark : {std::string_view("、"), std::string_view("。")}) {
            const auto at = plain.find(mark, start);
            if (at != std::string_view::npos && at < end) {
                end = at;
                markLength = mark.size();
            }
        }
        marked += PhraseText::escapeOutsideText(plain.substr(start, end + markLength - start));
        start = end + markLength;
        if (start < plain.size()) marked += '|';
    }
    return marked;
}

}  // namespace

QWidget* updateBanner(const MenuNotice& n, const Dispatch& dispatch) {
    const PanelAction action = n.actions.empty() ? PanelAction{} : n.actions.front().action;
    auto* card = new ClickableGlassCard([dispatch, action] { dispatch(action); });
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
    if (n.subtitle)
        texts->addWidget(phraseLabel(phrasedAtPunctuation(*n.subtitle), 1, 11, FontWeight::regular,
                                     Duvela::secondaryText));
    if (n.warning)
        texts->addWidget(
            phraseLabel(*n.warning, 1, 11, FontWeight::regular, Duvela::secondaryText));
    outer->addLayout(texts, 1);
    if (!n.actions.empty()) {
        auto* pill = new FilledPillButton(qs(n.actions.front().title));
        QObject::connect(pill, &QAbstractButton::clicked, pill,
                         [dispatch, action] { dispatch(action); });
        outer->addWidget(pill, 0, Qt::AlignVCenter);
    }
    return card;
}

class Spinner : public QWidget {
  public:
    Spinner() {
        setFixedSize(14, 14);
        ui::hideFromScreenReaders(this);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor faint = toQColor(Duvela::secondaryText);
        faint.setAlphaF(0.35);
        painter.setPen(QPen(faint, 2));
        painter.drawEllipse(QRectF(rect()).adjusted(2, 2, -2, -2));
        painter.setPen(QPen(toQColor(Duvela::text), 2, Qt::SolidLine, Qt::RoundCap));
        painter.drawArc(QRectF(rect()).adjusted(2, 2, -2, -2), 90 * 16, -120 * 16);
    }
};

QWidget* removalCard(const MenuNotice& n, const Dispatch& dispatch) {
    auto* card = new ui::GlassCard(nullptr, false, 16);
    auto* layout = column(card, 6, {14, 14, 14, 14});
    auto* top = row(8);
    top->addWidget(new Spinner, 0, Qt::AlignVCenter);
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

QWidget* noticeCardWidget(const MenuNotice& n, double width, const Dispatch& dispatch) {
    if (n.style == MenuNotice::Style::update) return updateBanner(n, dispatch);
    if (n.style == MenuNotice::Style::removal) return removalCard(n, dispatch);
    auto* card = new ui::GlassCard(nullptr, false, 16);
    if (n.tooltip) setPlainToolTip(card, *n.tooltip);
    auto* outer = new QHBoxLayout(card);
    outer->setContentsMargins(14, 12, 14, 12);
    outer->setSpacing(10);
    auto* icon = new SymbolWidget(n.symbol, 14, FontWeight::semibold, n.tint, {18, 18});
    auto* iconColumn = new QVBoxLayout;
    iconColumn->setContentsMargins(0, 1, 0, 0);
    iconColumn->addWidget(icon);
    iconColumn->addStretch(1);
    outer->addLayout(iconColumn);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(5);
    auto* title = phraseLabel(n.title, 1, 13, FontWeight::semibold, Duvela::text);
    ui::markHeading(title);
    texts->addWidget(title);
    if (n.detail)
        texts->addWidget(phraseLabel(*n.detail, 1, 11, FontWeight::regular, Duvela::secondaryText));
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
        close->setStyleSheet("QToolButton { border: none; background: transparent; }");
        auto* mark = new SymbolWidget("xmark", 10, FontWeight::semibold, Duvela::secondaryText,
                                      {20, 20}, close);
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

namespace {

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
    }

  private:
    std::string symbol_;
};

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
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, QColor(255, 255, 255, static_cast<int>(0.08 * 255)));
    line->setPalette(palette);
    return line;
}

QWidget* stat(const std::string& value, const std::string& label, QPointer<QLabel>* shown) {
    auto* holder = new QWidget;
    auto* layout = column(holder, 2);
    auto* v = plainLabel(value, 14, FontWeight::semibold, Duvela::text);
    *shown = v;
    layout->addWidget(v);
    layout->addWidget(plainLabel(label, 11, FontWeight::regular, Duvela::secondaryText));
    holder->setAccessibleName(qs(value + " " + label));
    return holder;
}

QWidget* infoPopoverContent(const std::vector<std::string>& lines) {
    auto* content = new QWidget;
    content->setFixedWidth(280);
    auto* layout = column(content, 8, {16, 16, 16, 16});
    for (const auto& line : lines)
        layout->addWidget(phraseLabel(line, 1, 12, FontWeight::regular, Duvela::text));
    return content;
}

}  // namespace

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
    nameRow->setContentsMargins(0, 0, 26, 0);
    name_ = new OneLineLabel(m.nameLine, 14, FontWeight::semibold, Duvela::text);
    nameRow->addWidget(name_, 1);
    info_ = new QToolButton;
    info_->setObjectName("deviceInfoButton");
    info_->setFixedSize(18, 18);
    info_->setStyleSheet("QToolButton { border: none; background: transparent; }");
    info_->setAccessibleName(QStringLiteral("接続の情報"));
    setPlainToolTip(info_, m.infoTooltip());
    infoMark_ = new SymbolWidget("info.circle", 11, FontWeight::regular, Duvela::secondaryText,
                                 {18, 18}, info_);
    infoMark_->setAttribute(Qt::WA_TransparentForMouseEvents);
    QObject::connect(info_, &QToolButton::clicked, this, [this] { toggleInfo(); });
    nameRow->addWidget(info_, 0, Qt::AlignVCenter);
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
    more->setStyleSheet(
        "QToolButton { border: none; background: transparent; }"
        "QToolButton::menu-indicator { image: none; width: 0; }");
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
    if (popover_) popover_->close();
}

double DeviceCardWidget::chipsWidth() const {
    return width_ - 28 - 34 - 12;
}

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

bool DeviceCardWidget::take(const DeviceCardModel& m, const PanelInput& input,
                            const ReceiverPeer& peer) {
    // What adds or takes away a part of the card is built anew.
    if (m.paused != model_.paused || m.problemMarkCode != model_.problemMarkCode ||
        m.problemMarkSentToPhone != model_.problemMarkSentToPhone ||
        m.batteryCriticalText != model_.batteryCriticalText)
        return false;
    if (m.nameLine != model_.nameLine) name_->setFullText(m.nameLine);
    if (m.infoLines != model_.infoLines) setPlainToolTip(info_, m.infoTooltip());
    const auto showStat = [](QLabel* value, const std::string& text, const std::string& label) {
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
        chipsHolder_->hide();
        chipsHolder_->deleteLater();
        chipsHolder_ = next;
    }
    return true;
}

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
        popover->setOnHidden([mark = QPointer<SymbolWidget>(infoMark_)] {
            if (mark) mark->setName("info.circle");
        });
        popover_ = popover;
        popoverLines_ = model_.infoLines;
    }
    infoMark_->setName("info.circle.fill");
    static_cast<ui::Popover*>(popover_.data())->showBeside(info_);
}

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
        mark->setFixedWidth(14);
        mark->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        mark->setAccessibleName({});
        line->addWidget(mark, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(plainLabel(r.title, 12, FontWeight::medium, Duvela::text, true));
        if (r.detail)
            texts->addWidget(
                phraseLabel(*r.detail, 1, 11, FontWeight::regular, Duvela::secondaryText));
        if (r.action)
            texts->addWidget(panelButton(*r.action, ui::MacSymbolButton::Style::text, dispatch), 0,
                             Qt::AlignLeft);
        line->addLayout(texts, 1);
        std::string name = r.title;
        if (r.detail) name += " " + PhraseText::plainText(*r.detail);
        rowWidget->setAccessibleName(qs(name));
        layout->addWidget(rowWidget);
    }
    if (m.toggle) {
        auto* toggle = new ui::MacTextButton(qs(m.toggle->title), m.toggle->symbol);
        QObject::connect(toggle, &QAbstractButton::clicked, toggle,
                         [toggleShowsAll] { toggleShowsAll(); });
        layout->addWidget(toggle, 0, Qt::AlignLeft);
    }
    layout->addWidget(panelButton(m.help, ui::MacSymbolButton::Style::text, dispatch), 0,
                      Qt::AlignLeft);
    return card;
}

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
        layout->addWidget(panelButton({m.relaunchTitle, "arrow.clockwise",
                                       PanelAction::of(PanelAction::Kind::relaunch)},
                                      ui::MacSymbolButton::Style::glass, dispatch),
                          0, Qt::AlignLeft);
    }
    return holder;
}

QWidget* failureActionsWidget(const FailureActionsModel& m, double width,
                              const Dispatch& dispatch) {
    auto* report = panelButton(m.report, ui::MacSymbolButton::Style::text, dispatch);
    auto* support = panelButton(m.support, ui::MacSymbolButton::Style::text, dispatch);
    if (!m.showsPrimary) return fittingButtons({report, support}, width, 12, 8);
    auto* primary = panelButton(m.primary, ui::MacSymbolButton::Style::glass, dispatch);
    if (hintWidth({primary, report, support}, 12) <= width)
        return fittingButtons({primary, report, support}, width, 12, 8);
    auto* holder = new QWidget;
    auto* layout = column(holder, 8);
    layout->addWidget(primary, 0, Qt::AlignLeft);
    layout->addWidget(fittingButtons({report, support}, width, 12, 8));
    return holder;
}

}  // namespace duvela::panel
