/*
 * Draws the pairing building blocks that the model side decides: the code, its countdown, the
 * hidden and expired states, the notes and the progress of a new phone. The functions that return
 * a widget read the state once and do not follow later changes, so their caller builds a new one
 * when the state changes. The countdown polls the clock with a timer, and the hidden-code
 * announcement listens to the model. Button clicks go back through the slots of
 * `PairingOperations`, copied into each handler so that the caller's object need not outlive the
 * view.
 */
#include "Duvela/Windows/PairingStateViews.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cmath>

#include "Duvela/Panel/Core/Notices.h"
#include "Duvela/Panel/Widgets/PanelPieces.h"
#include "DuvelaUI/Core/Localized.h"
#include "DuvelaUI/Widgets/Accessibility.h"
#include "DuvelaUI/Widgets/Announcer.h"
#include "DuvelaUI/Widgets/Buttons.h"
#include "DuvelaUI/Widgets/Fonts.h"
#include "DuvelaUI/Widgets/PartShown.h"
#include "DuvelaUI/Widgets/PhraseTextWidget.h"

namespace duvela::windows {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

ui::PhraseTextWidget* centredPhrase(const std::string& marked, double spacing, double size,
                                    ui::FontWeight weight, const Color& color) {
    auto* text = panel::phraseLabel(marked, spacing, size, weight, color);
    text->setCentred(true);
    return text;
}

QWidget* symbol(const std::string& name, double size, const Color& color) {
    // The box is a quarter larger than the symbol and rounded up, so a size of 30 gets 38 pixels
    // and 26 gets 33.
    const int box = static_cast<int>(std::ceil(size * 1.25));
    auto* widget =
        new panel::SymbolWidget(name, size, ui::FontWeight::regular, color, QSize(box, box));
    widget->setAccessibleName({});
    return widget;
}

template <class Button>
Button* sized(Button* button, int width) {
    // Hands the same pointer back with its own type, so a button can be made, sized and stored in
    // one expression.
    button->setFixedWidth(width);
    return button;
}

}  // namespace

QImage moduleImage(const PairingQRImage& code) {
    QImage image(code.modules, code.modules, QImage::Format_Grayscale8);
    // Reads the top-left pixel of each module: at a scale of 4, module (2, 1) is looked up at (8,
    // 4). Rows of a `QImage` are padded to four bytes, so each one is reached through `scanLine`
    // and not by counting pixels.
    for (int y = 0; y < code.modules; ++y)
        for (int x = 0; x < code.modules; ++x)
            image.scanLine(y)[x] = code.isDark(x * code.scale, y * code.scale) ? 0 : 255;
    return image;
}

QRCodeBlock::QRCodeBlock(QImage modules, double codeSide, double margin, double radius,
                         QWidget* parent)
    : QWidget(parent),
      modules_(std::move(modules)),
      codeSide_(codeSide),
      margin_(margin),
      radius_(radius) {
    // The margin is added on both sides, so a code of 128 with a margin of 8 makes a square of
    // 144.
    const int side = static_cast<int>(std::lround(codeSide + 2 * margin));
    setFixedSize(side, side);
    // Read as the picture it is, by the name its view gives it.
    ui::markPicture(this);
}

void QRCodeBlock::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(rect()), radius_, radius_);
    // With no modules only the white plate is drawn. Leaving here also keeps the division by the
    // image's width below from meeting a zero.
    if (modules_.isNull()) return;
    // Whole device pixels per module, never smoothed, so every module stays a sharp square.
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    const double ratio = devicePixelRatioF();
    // Worked out at every paint, so it follows the window to a screen of another density. For 128
    // points at a ratio of 2 and 33 modules, 256 / 33 gives 7 device pixels per module. The lower
    // bound of 1 keeps a code with more modules than pixels from vanishing, though it then exceeds
    // `codeSide_`.
    const int scale = std::max(1, static_cast<int>(codeSide_ * ratio) / modules_.width());
    const double drawn = scale * modules_.width() / ratio;
    // Rounding the scale down leaves some room over, which is shared between both sides. In the
    // example the code is 7 × 33 / 2 = 115.5 points wide, so with a margin of 8 it starts at 8 +
    // 6.25 = 14.25.
    const double offset = margin_ + (codeSide_ - drawn) / 2;
    p.drawImage(QRectF(offset, offset, drawn, drawn), modules_);
}

PairingQRCountdown::PairingQRCountdown(std::shared_ptr<MacAppModel> model,
                                       PairingOperations operations, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), operations_(std::move(operations)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    label_ = panel::plainLabel("", 11, ui::FontWeight::regular, Duvela::secondaryText);
    more_ = new ui::MacTextButton(qs(localized({"もう 1 分出す"})),
                                  std::string("clock.arrow.circlepath"));
    QObject::connect(more_, &QAbstractButton::clicked, this, [this] {
        if (operations_.reveal) operations_.reveal();
    });
    row->addStretch(1);
    row->addWidget(label_, 0, Qt::AlignVCenter);
    row->addWidget(more_, 0, Qt::AlignVCenter);
    row->addStretch(1);
    timer_.setInterval(1000);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
    // Sets the text and visibility before the row is first shown, so an empty countdown takes no
    // room from the start.
    tick();
}

void PairingQRCountdown::tick() {
    const std::uint64_t now = operations_.continuousNowNs ? operations_.continuousNowNs() : 0;
    const auto line = countdownLine(model_->state().pairingScreens.hideAt, now);
    label_->setText(line ? qs(line->text) : QString());
    ui::setShown(label_, line.has_value());
    ui::setShown(more_, line && line->offersMinute);
    // An empty slot takes no room, nor the stack's step before it; it keeps ticking so that it
    // comes back when the code gets a time to hide at.
    const bool empty = !line;
    if (empty != selfHidden_) {
        // Set before the visibility changes, because the events that follow depend on it:
        // `hideEvent` reads it to keep the timer running, and `showEvent` calls `tick` again,
        // which must find nothing left to change.
        selfHidden_ = empty;
        ui::setShown(this, !empty);
        // A row found empty in the constructor was never shown, so no `showEvent` has started its
        // timer. Without this it would never notice a hide time set later.
        if (empty) timer_.start();
    }
}

QString PairingQRCountdown::text() const {
    // Asks whether the label would be visible if the row were, so the answer does not depend on
    // the window around it being open.
    return label_->isVisibleTo(this) ? label_->text() : QString();
}

bool PairingQRCountdown::offersMinute() const {
    return more_->isVisibleTo(this);
}

void PairingQRCountdown::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Refreshed at once, or the row would show the seconds from before it was hidden until the
    // next timeout.
    tick();
    timer_.start();
}

void PairingQRCountdown::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Hidden along with its parent, the row has nothing to update and rests until `showEvent`.
    // Hidden by its own `tick`, it has to go on polling.
    if (!selfHidden_) timer_.stop();
}

PairingQRHiddenAnnouncement::PairingQRHiddenAnnouncement(std::shared_ptr<MacAppModel> model,
                                                         bool fromMenu)
    : model_(std::move(model)),
      fromMenu_(fromMenu),
      shown_(model_->state().pairingScreens.qrShown) {
    subscription_ = model_->subscribe([this] {
        const bool shown = model_->state().pairingScreens.qrShown;
        // Only the change from shown to hidden counts. The model notifies for other changes too,
        // and since `shown_` starts from the current state, a code already hidden at the start is
        // not announced.
        const bool hid = shown_ && !shown;
        shown_ = shown;
        if (hid && announcesHiddenQR(model_->state(), fromMenu_))
            ui::announce(qs(localized({hiddenAnnouncement})), ui::AnnouncePriority::normal);
    });
}

PairingQRHiddenAnnouncement::~PairingQRHiddenAnnouncement() {
    // The callback captures `this`, so it must not stay with the model after this object is gone.
    if (subscription_) model_->unsubscribe(*subscription_);
}

QWidget* connectionBlockers(const MacAppModel& model, double width, const PanelDispatch& dispatch) {
    // The banners as the panel words them, whatever the panel itself would show right now.
    ModelState state = model.state();
    // Changes a local copy only; the model keeps its real phase and permission.
    state.hasScreenCapture = true;
    state.phase = ModelState::Phase::listening();
    const AppUpdater::State updater;
    const panel::PanelInput input(state, updater, model.now());
    std::vector<panel::MenuNotice> cards;
    for (auto& card : panel::orderedNotices(input))
        if (card.id == "localNetwork" || card.id == "firewall") cards.push_back(std::move(card));
    // Null means there is nothing to show, so a caller has to check before adding it to a layout.
    // Otherwise the holder comes without a parent, and the caller takes it over.
    if (cards.empty()) return nullptr;
    auto* holder = new QWidget;
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    // Keeps its own copy of `dispatch`, since the cards are clicked long after this function
    // returns; with an empty one a click does nothing.
    const panel::Dispatch send = [dispatch](const panel::PanelAction& action) {
        if (dispatch) dispatch(action);
    };
    for (const auto& card : cards) column->addWidget(panel::noticeCardWidget(card, width, send));
    holder->setFixedWidth(static_cast<int>(width));
    return holder;
}

QWidget* pairingQRHiddenView(std::shared_ptr<MacAppModel> model, const PairingOperations& ops,
                             double side, double fontSize) {
    (void)model;
    auto* view = new QWidget;
    view->setObjectName("pairingQRHidden");
    view->setFixedSize(static_cast<int>(side), static_cast<int>(side));
    auto* stack = new QVBoxLayout(view);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(12);
    stack->addStretch(1);
    stack->addWidget(symbol("qrcode", hiddenQRSymbolSize(side), Duvela::secondaryText), 0,
                     Qt::AlignHCenter);
    stack->addWidget(centredPhrase(localized({"画面の|共有や|収録に|写らないよう、|QR は|"
                                              "隠しています。"}),
                                   1, fontSize, ui::FontWeight::regular, Duvela::secondaryText));
    // The button is 180 wide but never wider than the square inside its insets.
    const int buttonWidth = std::min(180, static_cast<int>(side) - 32);
    // A side of 200 gives a button of 168, and from 212 upwards it stays at 180.
    auto* show = sized(new ui::MacPrimaryButton(qs(localized({"QR を表示"})), true), buttonWidth);
    QObject::connect(show, &QAbstractButton::clicked, show, [reveal = ops.reveal] {
        if (reveal) reveal();
    });
    stack->addWidget(show, 0, Qt::AlignHCenter);
    stack->addStretch(1);
    return view;
}

QWidget* pairingExpiredView(std::shared_ptr<MacAppModel> model, const PairingOperations& ops,
                            double fontSize) {
    (void)model;
    // Unlike the hidden view this one has no fixed size; the stretches at both ends centre its
    // parts in whatever height it is given.
    auto* view = new QWidget;
    view->setObjectName("pairingExpired");
    auto* stack = new QVBoxLayout(view);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(14);
    stack->addStretch(1);
    stack->addWidget(symbol("qrcode", 30, Duvela::secondaryText), 0, Qt::AlignHCenter);
    stack->addWidget(centredPhrase(localized({"時間が|過ぎたので、|QR を|隠しました。"}), 5,
                                   fontSize, ui::FontWeight::regular, Duvela::secondaryText));
    auto* again = sized(
        new ui::MacGlassButton(qs(localized({"QR をもう一度出す"})), std::string("qrcode")), 200);
    // Calls `restart` rather than `reveal`: the pairing itself has run out, so showing the old
    // code again would not be enough.
    QObject::connect(again, &QAbstractButton::clicked, again, [restart = ops.restart] {
        if (restart) restart();
    });
    stack->addWidget(again, 0, Qt::AlignHCenter);
    stack->addStretch(1);
    return view;
}

void addPairingBusyNotes(QVBoxLayout* layout, const MacAppModel& model,
                         const PairingOperations& ops) {
    // Asked once, before the loop; an empty slot counts as addresses that need no note.
    const bool lacksIPv4 = ops.hostsLackIPv4 && ops.hostsLackIPv4();
    for (const auto& note : pairingBusyNotes(model.state(), lacksIPv4)) {
        auto* text = centredPhrase(note, 1, 12, ui::FontWeight::regular, Duvela::secondaryText);
        text->setObjectName("pairingBusyNote");
        layout->addWidget(text);
    }
}

QWidget* pairingProgressView(std::shared_ptr<MacAppModel> model, const PairingOperations& ops,
                             const PairingProgress& progress, double fontSize, double width,
                             bool reduceMotion, const PanelDispatch& dispatch) {
    const auto content = progressContent(model->state(), progress, fontSize);
    auto* view = new QWidget;
    view->setObjectName("pairingProgress");
    auto* stack = new QVBoxLayout(view);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(14);
    stack->addStretch(1);
    if (content.lead == ProgressContent::Lead::spinner) {
        stack->addWidget(new PairingSpinner(reduceMotion), 0, Qt::AlignHCenter);
    } else {
        stack->addWidget(symbol(content.symbol, content.symbolSize,
                                content.symbolPrimary ? Duvela::text : Duvela::secondaryText),
                         0, Qt::AlignHCenter);
    }
    const Color& colour = content.textPrimary ? Duvela::text : Duvela::secondaryText;
    // Phrase text that is emphasised is medium, as for a registered phone. Of the plain lines, the
    // connected one is semibold and the preparing one medium. Stalled, failed and busy texts are
    // not emphasised and stay regular.
    const auto weight = !content.textEmphasised ? ui::FontWeight::regular
                        : content.phrase        ? ui::FontWeight::medium
                        : progress.kind == PairingProgress::Kind::connected
                            ? ui::FontWeight::semibold
                            : ui::FontWeight::medium;
    if (content.phrase) {
        stack->addWidget(centredPhrase(content.text, 5, content.textSize, weight, colour));
    } else {
        auto* line = panel::plainLabel(content.text, content.textSize, weight, colour);
        line->setAlignment(Qt::AlignCenter);
        stack->addWidget(line);
    }
    // The cards come right below the sentence that announces them. They are looked up separately
    // from the flag, so there may be none, and then the sentence stands alone.
    if (content.blockers)
        if (auto* blockers = connectionBlockers(*model, width, dispatch))
            stack->addWidget(blockers, 0, Qt::AlignHCenter);
    if (content.action != ProgressContent::Action::none) {
        auto* button = sized(new ui::MacGlassButton(qs(content.actionTitle), content.actionSymbol),
                             static_cast<int>(content.actionWidth));
        // Held weakly so that a button still on the screen does not keep the model alive; a click
        // after the model is gone is ignored.
        std::weak_ptr<MacAppModel> weak = model;
        const auto action = content.action;
        QObject::connect(button, &QAbstractButton::clicked, button, [weak, ops, action] {
            auto m = weak.lock();
            if (!m) return;
            // `none` was ruled out before the button was made, so whatever is not a disconnect
            // here is a request to show the code again.
            if (action == ProgressContent::Action::disconnect)
                m->disconnectPhone();
            else
                ops.showQRAgain(*m);
        });
        stack->addWidget(button, 0, Qt::AlignHCenter);
    }
    // One group holding its parts, each read once by itself: the group has no words of its own.
    stack->addStretch(1);
    return view;
}

}  // namespace duvela::windows
