/*
 * Draws the first-connect notice and hosts it in a window that takes neither focus nor clicks.
 * Each new content replaces the whole card, and the window is resized at once so that the caller
 * can place it by the size returned. The controller works through a wrapper that holds the window
 * by a guarded pointer: once the window is gone, its calls do nothing and the size is zero.
 */
#include "Duvela/Windows/FirstConnectPanel.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "Duvela/Panes/Widgets/PaneKitWidgets.h"
#include "DuvelaUI/Widgets/Accessibility.h"
#include "DuvelaUI/Widgets/PairHeroWidget.h"

namespace duvela::windows {

FirstConnectNoticeView::FirstConnectNoticeView(PhoneSide side, bool trying, QWidget* parent)
    : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 14, 16, 14);
    row->setSpacing(14);
    row->addWidget(new ui::PairHeroWidget(PairHeroGlow::on, 58, 18, side == PhoneSide::left), 0,
                   Qt::AlignVCenter);
    auto* column = new QWidget;
    column->setFixedWidth(200);
    auto* texts = new QVBoxLayout(column);
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(4);
    const auto title = firstConnectTexts::title();
    const auto detail = firstConnectTexts::detail(side, trying);
    texts->addWidget(panes::plainLabel(title, 13, ui::FontWeight::semibold, Duvela::text));
    texts->addWidget(
        panes::phraseLabel(detail, 1, 12, ui::FontWeight::regular, Duvela::secondaryText));
    row->addWidget(column, 0, Qt::AlignVCenter);
    // One element for assistive technology: the title and the line together.
    QString plain = QString::fromStdString(detail);
    // Left in, the phrase marks could be read aloud: "a|b" becomes "ab".
    plain.remove(QLatin1Char('|'));
    ui::readAsOneText(this, QString::fromStdString(title) + QStringLiteral("、") + plain);
}

void FirstConnectNoticeView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    // The outline is 1 wide and centred on the path, so half of it falls outside. Drawn in by 0.5,
    // a card 300 wide has its path from 0.5 to 299.5 and the stroke fills 0 to 300 without being
    // clipped.
    card.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
    p.fillPath(card, QColor::fromRgbF(0, 0, 0, 0.94f));
    p.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.12f), 1));
    p.drawPath(card);
}

FirstConnectPanelWindow::FirstConnectPanelWindow()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput) {
    // Without this the corners outside the rounded card would be filled instead of showing what
    // lies beneath.
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void FirstConnectPanelWindow::setContent(PhoneSide side, bool trying) {
    if (view_) {
        // Deletion comes later, from the event loop; out of the layout, the old card no longer
        // counts towards the size.
        layout()->removeWidget(view_);
        view_->deleteLater();
    }
    view_ = new FirstConnectNoticeView(side, trying);
    layout()->addWidget(view_);
    // The layout is worked out now and not at the next event, because the width is read straight
    // after this to align the panel to the right edge.
    layout()->activate();
    adjustSize();
}

QtFirstConnectPanel::QtFirstConnectPanel() : window_(new FirstConnectPanelWindow) {}

// The window has no parent, so it is deleted here unless it is already gone.
QtFirstConnectPanel::~QtFirstConnectPanel() {
    if (window_) {
        window_->hide();
        window_->deleteLater();
    }
}

std::pair<double, double> QtFirstConnectPanel::setContent(PhoneSide side, bool trying) {
    if (!window_) return {0, 0};
    window_->setContent(side, trying);
    return {static_cast<double>(window_->width()), static_cast<double>(window_->height())};
}

void QtFirstConnectPanel::moveTo(double x, double y) {
    if (window_) window_->move(static_cast<int>(x), static_cast<int>(y));
}

void QtFirstConnectPanel::showInFront() {
    if (!window_) return;
    window_->show();
    window_->raise();
}

void QtFirstConnectPanel::hide() {
    if (window_) window_->hide();
}

std::unique_ptr<QWidget> firstConnectDemoContent(std::string_view scene) {
    if (scene != "first-notice" && scene != "first-notice-try") return nullptr;
    auto content = std::make_unique<QWidget>();
    // The card is partly transparent, so the demo puts it on solid black.
    content->setAutoFillBackground(true);
    QPalette palette = content->palette();
    palette.setColor(QPalette::Window, Qt::black);
    content->setPalette(palette);
    auto* layout = new QVBoxLayout(content.get());
    layout->setContentsMargins(20, 20, 20, 20);
    layout->addWidget(new FirstConnectNoticeView(PhoneSide::right, scene == "first-notice-try"));
    layout->activate();
    content->adjustSize();
    return content;
}

}  // namespace duvela::windows
