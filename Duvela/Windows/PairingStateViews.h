// The pairing screens' shared views as Qt widgets: the code on its white block, the countdown
// under it, the hidden and expired code, the notes, the progress of a newly registered phone and
// its spinner, and the announcement when the code hides. Each takes the model, the pairing flow's
// operations and the sizes of its container; the container rebuilds them on model changes.
#pragma once

#include <QImage>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "Duvela/Model/MacAppModel.h"
#include "Duvela/Panel/Core/PanelAction.h"
#include "Duvela/Windows/PairingStateModel.h"
#include "DuvelaUI/Widgets/ProgressSpinner.h"

class QLabel;
class QVBoxLayout;

namespace duvela::ui {
class MacTextButton;
}

namespace duvela::windows {

// One grey pixel per module: the views scale it by whole device pixels.
QImage moduleImage(const PairingQRImage& code);

// The code drawn crisp, centred in `codeSide` points on a white rounded block `margin` wider on
// every side.
class QRCodeBlock : public QWidget {
    Q_OBJECT
  public:
    QRCodeBlock(QImage modules, double codeSide, double margin, double radius,
                QWidget* parent = nullptr);
    const QImage& modules() const { return modules_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QImage modules_;
    double codeSide_, margin_, radius_;
};

// The window's spinner: the look kit's at its regular size.
class PairingSpinner : public ui::ProgressSpinner {
    Q_OBJECT
  public:
    explicit PairingSpinner(bool reduceMotion, QWidget* parent = nullptr)
        : ProgressSpinner(regularSide, reduceMotion, parent) {}
};

// "あと N 秒で隠れます" and, in the last 15 s, the offer of one more minute. Ticks once a second
// while shown, reading the clock each time; nothing shows without a hide time.
class PairingQRCountdown : public QWidget {
    Q_OBJECT
  public:
    PairingQRCountdown(std::shared_ptr<MacAppModel> model, PairingOperations operations,
                       QWidget* parent = nullptr);
    void tick();
    bool ticking() const { return timer_.isActive(); }
    QString text() const;
    bool offersMinute() const;

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    std::shared_ptr<MacAppModel> model_;
    PairingOperations operations_;
    QLabel* label_;
    ui::MacTextButton* more_;
    QTimer timer_;
    bool selfHidden_ = false;
};

// Posts "QR を隠しました" when the shown code hides (changes after creation only).
class PairingQRHiddenAnnouncement {
  public:
    PairingQRHiddenAnnouncement(std::shared_ptr<MacAppModel> model, bool fromMenu);
    ~PairingQRHiddenAnnouncement();
    PairingQRHiddenAnnouncement(const PairingQRHiddenAnnouncement&) = delete;
    PairingQRHiddenAnnouncement& operator=(const PairingQRHiddenAnnouncement&) = delete;

  private:
    std::shared_ptr<MacAppModel> model_;
    bool fromMenu_;
    bool shown_;
    std::optional<MacAppModel::SubscriptionID> subscription_;
};

using PanelDispatch = std::function<void(const panel::PanelAction&)>;

// The model's local-network and firewall banners; null when neither applies.
QWidget* connectionBlockers(const MacAppModel& model, double width, const PanelDispatch& dispatch);

QWidget* pairingQRHiddenView(std::shared_ptr<MacAppModel> model, const PairingOperations& ops,
                             double side, double fontSize);
QWidget* pairingExpiredView(std::shared_ptr<MacAppModel> model, const PairingOperations& ops,
                            double fontSize);
// The notes over the code, each its own item; none when neither applies.
void addPairingBusyNotes(QVBoxLayout* layout, const MacAppModel& model,
                         const PairingOperations& ops);
QWidget* pairingProgressView(std::shared_ptr<MacAppModel> model, const PairingOperations& ops,
                             const PairingProgress& progress, double fontSize, double width,
                             bool reduceMotion, const PanelDispatch& dispatch);

}  // namespace duvela::windows
