/*
 * Builds the support pane: rows that open help, the report form and the run log, a row that opens
 * a QR popover for sharing the site, notes that depend on the model's state, and a footer of small
 * links. build() reads the model once and wires each control either to a model flag or to a
 * callback in the support slots, where an empty callback makes the click do nothing. It also
 * records the share row, which setShowsShareQR() later uses as the popover's anchor, and the
 * popover is closed whenever the pane is shown or hidden.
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
#include "Duvela/Panes/Core/ReportPaneModel.h"
#include "Duvela/Panes/Core/SettingsModels.h"
#include "Duvela/Panes/Widgets/PaneKitWidgets.h"
#include "Duvela/Panes/Widgets/PaneWidgetParts.h"
#include "DuvelaUI/Core/MacThemeTexts.h"
#include "DuvelaUI/Core/PhraseText.h"
#include "DuvelaUI/Widgets/Accessibility.h"
#include "DuvelaUI/Widgets/Buttons.h"
#include "DuvelaUI/Widgets/DuvelaShareLink.h"
#include "DuvelaUI/Widgets/Glass.h"
#include "DuvelaUI/Widgets/Keyboard.h"
#include "DuvelaUI/Widgets/Symbols.h"

#include <QPushButton>

namespace duvela::panes {
namespace {

// The first arrangement whose width fits: all in one row, else the last control on a line of
// its own.
class FittingFooter : public QWidget {
  public:
    // Starts in the one-row arrangement, which is what inRow_ = true records. The stretch is added
    // before the trailing control, so spare width pushes that control to the right edge.
    FittingFooter(std::vector<QWidget*> leading, QWidget* trailing)
        : leading_(std::move(leading)), trailing_(trailing) {
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(4, 0, 4, 0);
        column->setSpacing(6);
        row_ = new QHBoxLayout;
        row_->setSpacing(14);
        for (auto* w : leading_) row_->addWidget(w);
        row_->addStretch(1);
        column->addLayout(row_);
        row_->addWidget(trailing_);
    }

  protected:
    // Adds up the size hints plus fixed gaps and moves the trailing control only when the answer
    // changes. With three leading controls 60 wide and a trailing one 100 wide, needed is 16 + 100
    // + 3 * 74 = 338, so a width of 338 keeps one row and 337 wraps.
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        int needed = 8 + 8 + trailing_->sizeHint().width();
        for (auto* w : leading_) needed += w->sizeHint().width() + 14;
        const bool fits = needed <= width();
        // Moving the control changes the layout, so a resize that stays on the same side of the
        // limit must leave it alone.
        if (fits == inRow_) return;
        inRow_ = fits;
        // The cast relies on the constructor having installed a QVBoxLayout as this widget's
        // layout.
        auto* column = static_cast<QVBoxLayout*>(layout());
        if (fits) {
            column->removeWidget(trailing_);
            row_->addWidget(trailing_);
        } else {
            row_->removeWidget(trailing_);
            column->addWidget(trailing_, 0, Qt::AlignLeft);
        }
    }

  private:
    std::vector<QWidget*> leading_;
    QWidget* trailing_;
    QHBoxLayout* row_;
    bool inRow_ = true;
};

// Paints a small square image on a white rounded card, enlarged by a whole number of device pixels
// per image pixel so that a QR code keeps even, sharp modules. The height is taken to equal the
// width, so a non-square image would be stretched.
class ImageBlock : public QWidget {
  public:
    ImageBlock(QImage image, int side, int margin, double radius)
        : image_(std::move(image)), side_(side), margin_(margin), radius_(radius) {
        setFixedSize(side + 2 * margin, side + 2 * margin);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(rect()), radius_, radius_);
        // Smoothing would blur the edges between dark and light modules.
        p.setRenderHint(QPainter::SmoothPixmapTransform, false);
        const double ratio = devicePixelRatioF();
        // Integer division rounds down, and the rest becomes extra white border. For a 33-pixel
        // image with side 180, ratio 1 gives 180 / 33 = 5 and 165 drawn; ratio 2 gives 360 / 33 =
        // 10 and again 330 / 2 = 165. The outer max keeps the scale at 1 for an image wider than
        // the side, the inner one avoids dividing by zero.
        const int scale =
            std::max(1, static_cast<int>(side_ * ratio) / std::max(1, image_.width()));
        // Back from device pixels to the logical units the painter works in.
        const double drawn = scale * image_.width() / ratio;
        p.drawImage(
            QRectF(margin_ + (side_ - drawn) / 2, margin_ + (side_ - drawn) / 2, drawn, drawn),
            image_);
    }

  private:
    QImage image_;
    int side_, margin_;
    double radius_;
};

}  // namespace

// Returns a widget without a parent, so the caller takes ownership. The QR block is left out when
// there is no image callback, when it returns nothing, or when the image is null; the text and the
// address are shown regardless.
QWidget* shareSitePopover(const SupportSlots& support) {
    auto* popover = new QWidget;
    popover->setObjectName("shareSitePopover");
    popover->setFixedWidth(260);
    auto* column = new QVBoxLayout(popover);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    if (support.shareQRImage) {
        if (const auto image = support.shareQRImage(); image && !image->isNull()) {
            auto* block = new ImageBlock(*image, 180, 10, 12);
            block->setObjectName("shareSiteQR");
            block->setAccessibleName(QStringLiteral("Duvela のサイトの QR"));
            ui::markPicture(block);
            column->addWidget(block, 0, Qt::AlignHCenter);
        }
    }
    column->addWidget(
        phraseLabel("近くの人の|iPhone の|「カメラ」で|読み取ると、|Duvela の|サイトが|開き"
                    "ます。|iPhone を|登録する|QR では|ありません。",
                    1, 12, ui::FontWeight::regular, Duvela::text));
    auto* address = plainLabel(support.siteURL, 11, ui::FontWeight::regular, Duvela::secondaryText);
    QFont mono = address->font();
    // The style hint lets Qt pick another fixed-width font where no family of that name is
    // installed.
    mono.setStyleHint(QFont::Monospace);
    mono.setFamily(QStringLiteral("monospace"));
    address->setFont(mono);
    address->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(address);
    auto* label = new QWidget;
    auto* row = new QHBoxLayout(label);
    row->setContentsMargins(0, 2, 0, 2);
    row->setSpacing(5);
    row->addWidget(new SymbolBox("square.and.arrow.up", 13, ui::FontWeight::medium, Duvela::text,
                                 QSize(16, 16)));
    row->addWidget(plainLabel("ほかの方法で送る", 13, ui::FontWeight::medium, Duvela::text));
    label->setAccessibleName(QStringLiteral("ほかの方法で送る"));
    // Without a share handler the link could do nothing, so it is left out. The label has no
    // parent yet at this point and must be deleted here, which also deletes its icon and text.
    if (!ui::DuvelaShareLink::hasHandler()) {
        delete label;
        return popover;
    }
    auto* share = new ui::DuvelaShareLink(label);
    share->setObjectName("shareLink");
    column->addWidget(share, 0, Qt::AlignLeft);
    return popover;
}

// The popover's builder copies the slots from actions_, the base class's member, because the
// actions parameter has already been moved from by then.
SupportPaneWidget::SupportPaneWidget(std::shared_ptr<MacAppModel> model, PaneActions actions,
                                     QWidget* parent)
    : ModelPane(std::move(model), std::move(actions), parent),
      share_([support = actions_.support] { return shareSitePopover(support); },
             ui::PopoverEdge::leading) {}

SupportPaneWidget::~SupportPaneWidget() = default;

bool SupportPaneWidget::showsShareQR() const {
    return share_.shown();
}

ui::Popover* SupportPaneWidget::shareQRPopover() const {
    return share_.popover();
}

// Needs build() to have run, since shareRow_ is set there and the popover is anchored to it.
void SupportPaneWidget::setShowsShareQR(bool shows) {
    share_.setShown(shows, shareRow_);
}

// The popover does not carry over from an earlier showing: the pane comes up with it closed.
void SupportPaneWidget::showEvent(QShowEvent* event) {
    ModelPane::showEvent(event);
    share_.setShown(false);
}

// Closes the popover first, while the base class has not yet handled the hide.
void SupportPaneWidget::hideEvent(QHideEvent* event) {
    share_.setShown(false);
    ModelPane::hideEvent(event);
}

// Creates a fresh widget tree from the current state. The row callbacks hold the model weakly, so
// a click after the model has gone does nothing, and they capture the support slots by copy, so
// they don't depend on the local reference.
QWidget* SupportPaneWidget::build() {
    const auto& state = model_->state();
    auto weak = std::weak_ptr<MacAppModel>(model_);
    const auto& support = actions_.support;
    QVBoxLayout* column = nullptr;
    auto* root = paneColumn(&column);
    column->addWidget(new PaneHeader("サポート", [weak] {
        if (auto m = weak.lock()) m->set(&ModelState::showSupportPage, false);
    }));
    QVBoxLayout* rows = nullptr;
    column->addWidget(card(&rows, QMargins(0, 0, 0, 0), 0));
    rows->addWidget(settingsLinkRow("questionmark.circle", "使い方とサポート", {""}, true,
                                    "arrow.up.right", [support] {
                                        if (support.openSitePath) support.openSitePath("support/");
                                    }));
    rows->addWidget(settingDivider());
    auto* report = settingsLinkRow("envelope", "不具合を報告", {""}, true, "chevron.right", [weak] {
        if (auto m = weak.lock()) m->set(&ModelState::showReport, true);
    });
    setPlainToolTip(report, "ログとクラッシュの記録を添付して問い合わせ");
    rows->addWidget(report);
    rows->addWidget(settingDivider());
    rows->addWidget(settingsLinkRow("doc.text.magnifyingglass", "ログを表示", {""}, true,
                                    "arrow.up.right", [support] {
                                        if (support.revealRunLog) support.revealRunLog();
                                    }));
    rows->addWidget(settingDivider());
    auto* share = settingsLinkRow("qrcode", "Duvela を教える", {}, true, "",
                                  [this] { setShowsShareQR(true); });
    share->setObjectName("shareRow");
    rows->addWidget(share);
    // A rebuild keeps the card above everything that changes, so an open popover still points
    // at the row where the old one was.
    shareRow_ = share;
    // The notes go below the card and appear only while their state is set, so the rows above keep
    // their places.
    if (state.runLogNotShown)
        column->addWidget(phraseLabel(notShownText(*state.runLogNotShown), 5, 11,
                                      ui::FontWeight::regular, Duvela::warning));

    if (state.removalWaitingForReport) column->addWidget(removalWaitingNote(actions_));

    // A text link that draws itself, underlined and without a button frame. It declares no signals
    // of its own and relies on the inherited clicked(), so this local class needs no Q_OBJECT.
    class VersionButton : public QAbstractButton {
      public:
        explicit VersionButton(const QString& text) {
            setText(text);
            QFont font = ui::uiFont(11);
            font.setUnderline(true);
            setFont(font);
            setCursor(Qt::PointingHandCursor);
            ui::ringOutside(this, 4);
        }
        // Two pixels more than the text's advance, and exactly one line high.
        QSize sizeHint() const override {
            return {fontMetrics().horizontalAdvance(text()) + 2, fontMetrics().height()};
        }

      protected:
        void paintEvent(QPaintEvent*) override {
            QPainter p(this);
            p.setFont(font());
            p.setPen(ui::toQColor(Duvela::secondaryText));
            p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, text());
        }
    };
    auto* version = new VersionButton(QString::fromStdString(support.versionText));
    version->setToolTip(QStringLiteral("このバージョンの変更点を見る"));
    QObject::connect(version, &QAbstractButton::clicked, this, [support] {
        if (support.openReleaseNotes) support.openReleaseNotes();
    });
    auto* licenses = new ui::MacTextButton("ライセンス");
    QObject::connect(licenses, &QAbstractButton::clicked, this, [support] {
        if (support.openLicenses) support.openLicenses();
    });
    auto* privacy = new ui::MacTextButton("プライバシー");
    QObject::connect(privacy, &QAbstractButton::clicked, this, [support] {
        if (support.openSitePath) support.openSitePath("privacy/");
    });
    auto* remove = new ui::MacTextButton(
        state.removingDuvela ? "削除しています…" : "Duvela を削除…", std::string("trash"));
    remove->setObjectName("removeDuvela");
    // A removal already running or a shutdown in progress must not be joined by a second removal
    // request.
    remove->setEnabled(!state.removingDuvela && !state.acceptGate.shuttingDown);
    remove->setToolTip(QStringLiteral("登録の鍵と設定を消し、Duvela をゴミ箱に移して終了します"));
    QObject::connect(remove, &QAbstractButton::clicked, this, [support] {
        if (support.confirmRemoval) support.confirmRemoval();
    });
    // The order matters: the erase below removes the licences button by its position, 1.
    std::vector<QWidget*> links{version, licenses, privacy};
    // Without a licences file to open, there is no licences control.
    if (!support.openLicenses) {
        // This has to happen before the footer is built, because the footer lays out whatever the
        // list holds. The button was created without a parent, so once off the list nothing else
        // would delete it.
        links.erase(links.begin() + 1);
        delete licenses;
    }
    column->addWidget(new FittingFooter(links, remove));
    // Takes up the spare height, so the content stays at the top of the pane.
    column->addStretch(1);
    return root;
}

}  // namespace duvela::panes
