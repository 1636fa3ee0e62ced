#include "Duvela/Windows/InstallQR.h"

#include <QEvent>
#include <QVBoxLayout>

#include "Duvela/Panel/Widgets/PanelPieces.h"
#include "Duvela/Windows/InstallQRModel.h"
#include "Duvela/Windows/PairingStateViews.h"
#include "DuvelaUI/Core/Localized.h"

namespace duvela::windows {

QImage installQRImage(const std::vector<std::string>& preferredLanguages, double points) {
    const auto code = installQRCode(preferredLanguages, points);
    return code ? moduleImage(*code) : QImage();
}

InstallQRPopover::InstallQRPopover(const std::vector<std::string>& preferredLanguages,
                                   QWidget* parent)
    : QFrame(parent, Qt::Popup) {
    setObjectName("installQRPopover");
    // Clicking the button again closes the popover rather than opening it anew.
    setAttribute(Qt::WA_NoMouseReplay);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::black);
    setPalette(palette);
    setFixedWidth(popoverWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(10);
    const QImage code = installQRImage(preferredLanguages, codeSide);
    if (!code.isNull()) {
        auto* block = new QRCodeBlock(code, codeSide, 8, 10);
        block->setObjectName("installQR");
        block->setAccessibleName(
            QString::fromStdString(localized({"iPhone の Duvela の入手のページを開く QR コード"})));
        column->addWidget(block, 0, Qt::AlignHCenter);
    }
    auto* text = panel::phraseLabel(
        localized({"iPhone の|「カメラ」で|読み取ると、|Duvela の|iPhone アプリの|入手の|ページが|"
                   "開きます。|登録の|QR では|ありません。"}),
        1, 11, ui::FontWeight::regular, Duvela::secondaryText);
    text->setCentred(true);
    column->addWidget(text);
}

InstallQRButton::InstallQRButton(const QString& title, std::vector<std::string> preferredLanguages,
                                 QWidget* parent)
    : ui::MacTextButton(title, std::string("qrcode"), std::nullopt, parent),
      languages_(std::move(preferredLanguages)) {
    QObject::connect(this, &QAbstractButton::clicked, this, [this] { setShown(!shown_); });
}

InstallQRButton::~InstallQRButton() {
    demoTimer_.cancel();
    if (popover_) {
        popover_->removeEventFilter(this);
        delete popover_.data();
    }
}

void InstallQRButton::setShown(bool shown) {
    if (shown == shown_) return;
    shown_ = shown;
    if (!shown) {
        if (popover_) popover_->hide();
        return;
    }
    if (!popover_) {
        popover_ = new InstallQRPopover(languages_);
        popover_->installEventFilter(this);
    }
    popover_->adjustSize();
    // The arrow's place: centred under the button.
    const QPoint below = mapToGlobal(QPoint(width() / 2, height()));
    popover_->move(below.x() - popover_->width() / 2, below.y() + 4);
    popover_->show();
}

bool InstallQRButton::eventFilter(QObject* watched, QEvent* event) {
    // Dismissed by a click outside or Escape: the state follows.
    if (event->type() == QEvent::Hide && popover_ && watched == popover_.get()) shown_ = false;
    return ui::MacTextButton::eventFilter(watched, event);
}

void InstallQRButton::openForDemo(const std::shared_ptr<platform::MainQueue>& main,
                                  const std::optional<std::string>& scene) {
    if (!main || !scene || !scene->ends_with("-install-qr")) return;
    QPointer<InstallQRButton> self(this);
    demoTimer_ = main->postAfter(500'000'000, [self] {
        if (self) self->setShown(true);
    });
}

}  // namespace duvela::windows
