/*
 * Builds the popover that shows the phone app's download page as a code, and the button that opens
 * it. The code comes from the model, becomes an image of one pixel per module, and is drawn by a
 * `QRCodeBlock` above a short text. The button keeps its own copy of the languages, so the content
 * can be built when the popover asks for it. Clicks and the demo timer both go through `setShown`.
 */
#include "Duvela/Windows/InstallQR.h"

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
    : QFrame(parent) {
    setObjectName("installQRPopover");
    setFixedWidth(popoverWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(10);
    const QImage code = installQRImage(preferredLanguages, codeSide);
    // Without a code the popover still has its text. With one, the block is 128 + 2 × 8 = 144
    // wide, inside the 208 the insets leave.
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
      languages_(std::move(preferredLanguages)),
      popover_([this] { return new InstallQRPopover(languages_); }, ui::PopoverEdge::bottom) {
    QObject::connect(this, &QAbstractButton::clicked, this, [this] { setShown(!shown()); });
}

InstallQRButton::~InstallQRButton() {
    demoTimer_.cancel();
}

void InstallQRButton::setShown(bool shown) {
    popover_.setShown(shown, this);
}

void InstallQRButton::openForDemo(const std::shared_ptr<platform::MainQueue>& main,
                                  const std::optional<std::string>& scene) {
    if (!main || !scene || !scene->ends_with("-install-qr")) return;
    // The callback holds the button weakly: if the button is gone when the half second ends,
    // nothing opens.
    QPointer<InstallQRButton> self(this);
    demoTimer_ = main->postAfter(500'000'000, [self] {
        if (self) self->setShown(true);
    });
}

}  // namespace duvela::windows
