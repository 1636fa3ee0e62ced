/*
 * Shows the pane for adding an iPhone: two numbered steps, then an area whose content depends on
 * the pairing state, with a QR code as the main case. build() collects the facts and the image,
 * lets PairingPaneModel choose the state and the texts, and builds one body for that state. The
 * buttons go out through callbacks in actions_.pairing, and an unset one makes its button do
 * nothing. Showing and hiding the pane opens and closes the pairing screen named "menu", with
 * minimising treated apart from a real hide.
 */
#include "Duvela/Panes/Widgets/PaneWidgets.h"

#include <QComboBox>

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>

#include "Duvela/Panes/Core/DisplaySettingsModel.h"
#include "Duvela/Panes/Core/SettingsModels.h"
#include "Duvela/Panes/Widgets/PaneKitWidgets.h"
#include "Duvela/Panes/Widgets/PaneWidgetParts.h"
#include "DuvelaUI/Core/MacThemeTexts.h"
#include "DuvelaUI/Core/PhraseText.h"
#include "DuvelaUI/Widgets/Accessibility.h"
#include "DuvelaUI/Widgets/Buttons.h"
#include "DuvelaUI/Widgets/Glass.h"
#include "DuvelaUI/Widgets/ProgressSpinner.h"
#include "DuvelaUI/Widgets/Symbols.h"

namespace duvela::panes {
namespace {

// The code drawn pixel-exact: a whole number of device pixels per module, never smoothed.
class QRBlock : public QWidget {
  public:
    // The 212 points are a 188 point field for the code plus a white margin of 12 on each side;
    // paintEvent counts on these numbers.
    explicit QRBlock(QImage image) : image_(std::move(image)) {
        setFixedSize(212, 212);
        ui::markPicture(this);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(rect()), 14, 14);
        // Without an image the white plate is still painted, so the block keeps its look and
        // place.
        if (image_.isNull()) return;
        p.setRenderHint(QPainter::SmoothPixmapTransform, false);
        const double ratio = devicePixelRatioF();
        const int devicePixels = static_cast<int>(188 * ratio);
        // Whole division keeps every module the same number of device pixels. With a ratio of 2
        // and an image 29 wide, 376 / 29 gives 12, the side is 12 * 29 / 2 = 174 points, and the
        // code starts at 12 + 7 = 19. An image wider than the field is drawn at scale 1 and
        // reaches into the margin.
        const int scale = std::max(1, devicePixels / std::max(1, image_.width()));
        const double side = scale * image_.width() / ratio;
        const QRectF target(12 + (188 - side) / 2, 12 + (188 - side) / 2, side, side);
        p.drawImage(target, image_);
    }

  private:
    QImage image_;
};

// A filled disc with the step's number in it. The number is painted, not a label, so it is handed
// to screen readers as text separately.
class StepNumber : public QWidget {
  public:
    explicit StepNumber(int number) : number_(number) {
        setFixedSize(18, 18);
        ui::readAsOneText(this, QString::number(number));
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(ui::toQColor(Duvela::text));
        p.drawEllipse(QRectF(rect()));
        p.setPen(Qt::black);
        p.setFont(ui::uiFont(11, ui::FontWeight::bold));
        p.drawText(rect(), Qt::AlignCenter, QString::number(number_));
    }

  private:
    int number_;
};

QWidget* stepLine(int number, const std::string& text) {
    auto* line = new QWidget;
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    // Held at the top, the number stays beside the first line when the step's text wraps.
    row->addWidget(new StepNumber(number), 0, Qt::AlignTop);
    row->addWidget(phraseLabel(text, 1, 12, ui::FontWeight::regular, Duvela::text), 1);
    return line;
}

// The text and the button side by side when they fit the width, else the button under the text.
class InstallRow : public QWidget {
  public:
    // The row becomes the parent of both widgets and so owns them. It has no layout: resizeEvent
    // places them by hand.
    InstallRow(QLabel* text, QAbstractButton* button) : text_(text), button_(button) {
        text_->setParent(this);
        button_->setParent(this);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    // Decides the arrangement for both the height and the placing, so the two agree. With a text
    // 180 wide and a button 70 wide, 180 + 6 + 70 = 256 still fits side by side, while 255 stacks
    // them.
    bool sideBySide(int width) const {
        return text_->sizeHint().width() + gap + button_->sizeHint().width() <= width;
    }
    QSize sizeHint() const override {
        const QSize t = text_->sizeHint(), b = button_->sizeHint();
        return {t.width() + gap + b.width(), std::max(t.height(), b.height())};
    }
    QSize minimumSizeHint() const override {
        // At width 0 the two never fit side by side, so the minimum height is that of the stacked
        // form. The minimum width is that of the wider part, since stacked parts share the width.
        return {std::max(text_->minimumSizeHint().width(), button_->sizeHint().width()),
                heightForWidth(0)};
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        const QSize t = text_->sizeHint(), b = button_->sizeHint();
        // Side by side the taller part sets the height; stacked, the heights add up with no gap
        // between them.
        return sideBySide(width) ? std::max(t.height(), b.height()) : t.height() + b.height();
    }

  protected:
    void resizeEvent(QResizeEvent*) override {
        const QSize t = text_->sizeHint(), b = button_->sizeHint();
        if (sideBySide(width())) {
            const int h = std::max(t.height(), b.height());
            // The shorter of the two is centred on the taller: with heights 14 and 22 the text
            // starts at 4.
            text_->setGeometry(0, (h - t.height()) / 2, t.width(), t.height());
            button_->setGeometry(t.width() + gap, (h - b.height()) / 2, b.width(), b.height());
        } else {
            // Stacked, the text is held to the row's width, while the button keeps its own width
            // and starts right below the text.
            text_->setGeometry(0, 0, std::min(t.width(), width()), t.height());
            button_->setGeometry(0, t.height(), b.width(), b.height());
        }
    }

  private:
    static constexpr int gap = 6;
    QLabel* text_;
    QAbstractButton* button_;
};

// A text in a frame at least `height` tall, centred in it: a text that answers its height for its
// width would otherwise shrink the frame to its lines.
QWidget* framed(QWidget* content, int height) {
    auto* frame = new QWidget;
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    // Equal stretches above and below keep the content in the middle of whatever height is left
    // over.
    layout->addStretch(1);
    layout->addWidget(content);
    layout->addStretch(1);
    // A minimum, not a fixed height: a text that needs more lines can still make the frame taller.
    frame->setMinimumHeight(height);
    return frame;
}

QWidget* installRow(QLabel* text, QAbstractButton* button) {
    return new InstallRow(text, button);
}

}  // namespace

// Gives the view supplied for a state, or null when no callback is set. Callers must be ready for
// null and fall back to a plain text.
QWidget* PairingPaneWidget::stateView(PairingQRState state) const {
    return actions_.pairing.stateView ? actions_.pairing.stateView(state) : nullptr;
}

PairingPaneWidget::PairingPaneWidget(std::shared_ptr<MacAppModel> model, PaneActions actions,
                                     QWidget* parent)
    : ModelPane(model, std::move(actions), parent), autoClose_(model) {
    // Read from the member, because the `actions` parameter has already been moved into the base
    // class.
    if (actions_.pairing.announceQRHidden)
        hiddenAnnouncement_ = actions_.pairing.announceQRHidden();
}

PairingPaneWidget::~PairingPaneWidget() {
    // Stops the delayed demo step if it is still waiting when the pane goes away.
    demoInstallQR_.cancel();
}

void PairingPaneWidget::showEvent(QShowEvent* event) {
    ModelPane::showEvent(event);
    const auto& scene = model_->demo();
    const auto& main = model_->mainQueue();
    // Qt marks a show as spontaneous when it comes from the window system, such as a restore from
    // minimised. Any other show opens the screen at once.
    if (!event->spontaneous()) {
        if (actions_.pairing.openScreen) actions_.pairing.openScreen("menu");
    } else if (main) {
        // Restored from the task bar, the pane catches up with what happened while nobody saw
        // it: its screen opens again when the watchdog closed it, and a pairing that could not
        // start unseen starts now. Once the window is whole again: the panel around the pane
        // learns it is shown after the pane, and may find the pane gone.
        QPointer<PairingPaneWidget> self(this);
        main->post([self] {
            // Time has passed since the post, so the pane may be deleted, hidden or minimised
            // again; in those cases the screen stays as it is.
            if (!self || !self->isVisible() || self->window()->isMinimized()) return;
            if (self->actions_.pairing.openScreen) self->actions_.pairing.openScreen("menu");
        });
    }
    // The demo step is for scenes whose name ends in "-install-qr". The flag is set before
    // posting, so showing the same pane again does not post a second one.
    if (demoInstallQRPosted_ || !main || !scene || !scene->ends_with("-install-qr")) return;
    demoInstallQRPosted_ = true;
    // The pane is rebuilt in between: the button is looked up when the time comes.
    QPointer<PairingPaneWidget> self(this);
    demoInstallQR_ = main->postAfter(500'000'000, [self] {
        if (!self || !self->actions_.pairing.openInstallQR) return;
        auto* button = self->findChild<QAbstractButton*>("installQR");
        // The button serves as the anchor handed to openInstallQR, so it must exist and be visible
        // at that moment.
        if (button && button->isVisible()) self->actions_.pairing.openInstallQR(button);
    });
}

void PairingPaneWidget::hideEvent(QHideEvent* event) {
    ModelPane::hideEvent(event);
    // Minimised, the pane is still open: the watchdog learns from its window that nobody sees it.
    if (event->spontaneous()) return;
    // Closes under the same name that showEvent opened with; the two must stay equal.
    if (actions_.pairing.closeScreen) actions_.pairing.closeScreen("menu");
}

// Pairs the state as shown with the pairing facts, or with default facts when no callback is set.
// build() sets hasImage on its own copy, so that value does not enter here.
ui::ViewValue PairingPaneWidget::viewValue() const {
    const auto& pairing = actions_.pairing;
    return ui::ViewValue(
        std::pair(stateAsShown(), pairing.facts ? pairing.facts() : PairingFacts{}));
}

QWidget* PairingPaneWidget::build() {
    const auto& pairing = actions_.pairing;
    std::optional<QImage> image;
    PairingFacts facts = pairing.facts ? pairing.facts() : PairingFacts{};
    // The image is asked for only when the facts say the QR is shown; otherwise `image` stays
    // empty.
    if (facts.qrShown && pairing.qrImage) image = pairing.qrImage();
    // A null image counts as none. This must be settled before PairingPaneModel::of, which takes
    // the facts to choose the state.
    facts.hasImage = image && !image->isNull();
    const auto pane = PairingPaneModel::of(*model_, facts);
    auto weak = std::weak_ptr<MacAppModel>(model_);
    QVBoxLayout* column = nullptr;
    auto* root = paneColumn(&column);
    // Going back only clears showPairing in the model; the pane does not close itself. The model
    // is held weakly, so the button cannot keep it alive.
    column->addWidget(new PaneHeader("iPhone を追加", [weak] {
        if (auto m = weak.lock()) m->set(&ModelState::showPairing, false);
    }));
    auto* steps = new QVBoxLayout;
    steps->setSpacing(6);
    steps->addWidget(stepLine(1, pane.stepOne));
    auto* install = plainLabel("iPhone にまだ Duvela が無いときは", 11, ui::FontWeight::regular,
                               Duvela::secondaryText);
    auto* installQR = new ui::MacTextButton("入手の QR", std::string("qrcode"));
    // showEvent finds the button by this name for the demo step, so the two strings must match.
    installQR->setObjectName("installQR");
    QObject::connect(installQR, &QAbstractButton::clicked, this, [this, installQR] {
        if (actions_.pairing.openInstallQR) actions_.pairing.openInstallQR(installQR);
    });
    // The 26 on the left is the 18 wide number disc plus the 8 spacing in stepLine, which lines
    // this row up with the step's text.
    steps->addWidget(inset(installRow(install, installQR), QMargins(26, 0, 0, 0)));
    steps->addWidget(stepLine(2, pane.stepTwo));
    column->addLayout(steps);

    auto* area = new QVBoxLayout;
    area->setSpacing(10);
    area->setAlignment(Qt::AlignHCenter);
    const auto secondary = [](const std::string& text, double spacing) {
        return phraseLabel(text, spacing, 12, ui::FontWeight::regular, Duvela::secondaryText);
    };
    // Each case adds only its own body to `area`. The Mac's name and the buttons below the switch
    // are shared by the states.
    switch (pane.state) {
        case PairingQRState::acceptingOff: {
            area->addWidget(
                secondary("QR を|出すには、|「iPhone からの|接続を受け入れる」を|オンにして"
                          "ください。",
                          5));
            auto* on = new ui::MacPrimaryButton("受け入れをオンにする", true);
            on->setObjectName("turnOnAccepting");
            on->setEnabled(pane.turnOnEnabled);
            QObject::connect(on, &QAbstractButton::clicked, this,
                             [this] { flipAccepting(*model_, true, actions_.devices); });
            area->addWidget(on, 0, Qt::AlignHCenter);
            break;
        }
        case PairingQRState::noAddress: {
            auto* text = secondary(
                "この Mac の|ネットワークの|アドレスが|見つかりません。|Mac を|Wi-Fi "
                "か|有線 LAN に|つなぐと、|QR が|出ます。",
                1);
            area->addWidget(framed(text, 120));
            break;
        }
        case PairingQRState::progress:
        case PairingQRState::expired: {
            // A supplied view wins over the plain text. Both go into a frame at least 212 tall,
            // the height of the QR block, so a change between these states need not move what lies
            // below.
            if (auto* view = stateView(pane.state)) {
                area->addWidget(framed(view, 212));
                break;
            }
            auto* text =
                secondary(pane.state == PairingQRState::expired ? "QR の|期限が|切れました。"
                                                                : "iPhone を|登録しています…",
                          1);
            area->addWidget(framed(text, 212));
            break;
        }
        case PairingQRState::qrShown: {
            if (auto* notes = pairing.busyNotes ? pairing.busyNotes() : nullptr)
                area->addWidget(notes);
            // An image must be present here. The state was chosen from facts whose hasImage was
            // set from this same optional.
            auto* block = new QRBlock(*image);
            block->setObjectName("qrBlock");
            block->setAccessibleName(QString::fromStdString(pane.qrAccessibilityLabel));
            area->addWidget(block, 0, Qt::AlignHCenter);
            // The callback may be unset or may return null; either way the countdown is left out.
            if (auto* countdown = pairing.countdownView ? pairing.countdownView() : nullptr)
                area->addWidget(countdown, 0, Qt::AlignHCenter);
            auto* hide = new ui::MacTextButton("QR を隠す", std::string("eye.slash"));
            QObject::connect(hide, &QAbstractButton::clicked, this, [this] {
                if (actions_.pairing.hideQR) actions_.pairing.hideQR();
            });
            area->addWidget(hide, 0, Qt::AlignHCenter);
            break;
        }
        case PairingQRState::qrHidden: {
            if (auto* notes = pairing.busyNotes ? pairing.busyNotes() : nullptr)
                area->addWidget(notes);
            // Here the supplied view is added unframed, so it brings its own height; only the
            // fallback text gets the 212 frame.
            if (auto* view = stateView(pane.state)) {
                area->addWidget(view, 0, Qt::AlignHCenter);
                break;
            }
            auto* hidden = secondary("QR は|隠しています。", 1);
            area->addWidget(framed(hidden, 212));
            break;
        }
        case PairingQRState::unavailable: {
            auto* text = secondary("QR を|用意できませんでした。", 1);
            area->addWidget(framed(text, 180));
            auto* retry = new ui::MacGlassButton("もう一度試す", std::string("arrow.clockwise"));
            // The retry goes out through the callback; this body stays until the pane is built
            // anew.
            QObject::connect(retry, &QAbstractButton::clicked, this, [this] {
                if (actions_.pairing.retry) actions_.pairing.retry();
            });
            area->addWidget(retry, 0, Qt::AlignHCenter);
            break;
        }
        case PairingQRState::preparing: {
            // The spinner holds the code's place, so the page does not jump when it comes.
            auto* spinner = new ui::ProgressSpinner(ui::ProgressSpinner::smallSide);
            spinner->setObjectName("preparingSpinner");
            auto* place = new QWidget;
            place->setFixedSize(212, 212);
            auto* centre = new QVBoxLayout(place);
            centre->setContentsMargins(0, 0, 0, 0);
            centre->addWidget(spinner, 0, Qt::AlignCenter);
            area->addWidget(place, 0, Qt::AlignHCenter);
            auto* text = plainLabel("QR を用意しています…", 12, ui::FontWeight::regular,
                                    Duvela::secondaryText);
            text->setAlignment(Qt::AlignCenter);
            area->addWidget(text);
            break;
        }
    }
    auto* name = plainLabel(pane.macName, 12, ui::FontWeight::medium, Duvela::text);
    name->setObjectName("macName");
    area->addWidget(name, 0, Qt::AlignHCenter);
    if (pane.showsLargeButton) {
        auto* large =
            new ui::MacTextButton("大きく表示", std::string("arrow.up.left.and.arrow.down.right"));
        QObject::connect(large, &QAbstractButton::clicked, this, [this] {
            if (actions_.pairing.openLarge) actions_.pairing.openLarge();
        });
        area->addWidget(large, 0, Qt::AlignHCenter);
    }
    column->addLayout(area);
    column->addWidget(
        phraseLabel("この QR は、|このページを|開いている間だけ|使えます。|登録したい|"
                    "iPhone にだけ|見せてください。",
                    1, 11, ui::FontWeight::regular, Duvela::secondaryText));
    auto* help = new ui::MacTextButton("つながらないとき", std::string("questionmark.circle"));
    QObject::connect(help, &QAbstractButton::clicked, this, [this] {
        if (actions_.pairing.openHelp) actions_.pairing.openHelp();
    });
    column->addWidget(help, 0, Qt::AlignLeft);
    // Takes up the height left over, so the content stays at the top of a tall pane.
    column->addStretch(1);
    return root;
}

}  // namespace duvela::panes
