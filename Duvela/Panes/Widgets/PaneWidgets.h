// The panes as Qt widgets. Each follows the model: on every change it is rebuilt from its view
// model, keeping only its own view state (a row's editor or question, the erase-all question).
// Operations that belong to other parts of the application arrive as function slots.
#pragma once

#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "Duvela/Model/MacAppModel.h"
#include "Duvela/Panes/Core/DevicesModel.h"
#include "Duvela/Panes/Core/PairingPaneModel.h"
#include "DuvelaUI/Widgets/Popover.h"
#include "Platform/Runtime/Queue.h"

#include <QImage>

class QVBoxLayout;

namespace duvela::panes {

// The pairing flow's side of the pairing pane.
struct PairingSlots {
    std::function<PairingFacts()> facts;
    // The code's modules as an image, one pixel per module; none when it cannot be made.
    std::function<std::optional<QImage>()> qrImage;
    std::function<void(const std::string& viewer)> openScreen;
    std::function<void(const std::string& viewer)> closeScreen;
    std::function<void()> hideQR;
    std::function<void()> retry;
    std::function<void()> openLarge;
    std::function<void()> openHelp;
    // The install QR popover, placed beside the button that asks for it.
    std::function<void(QWidget* anchor)> openInstallQR;
    // The views of the pairing progress, the expired code and the hidden code; none, or a null
    // widget: the pane's own short text.
    std::function<QWidget*(PairingQRState)> stateView;
};

// The report operations of the support part of the application.
struct ReportSlots {
    std::function<void(bool mail)> build;
    std::function<void(const std::filesystem::path&)> reveal;
    std::function<void(const std::filesystem::path&)> saveCopy;
    std::function<void()> markProblem;
    std::function<std::size_t()> logCount;
    std::function<std::size_t()> crashCount;
};

// The support pane's links and the removal, given by the support part of the application.
struct SupportSlots {
    std::function<void(const std::string& path)> openSitePath;
    std::function<void()> revealRunLog;
    std::function<void()> openReleaseNotes;
    std::function<void()> openLicenses;
    std::function<void()> confirmRemoval;
    std::function<void()> checkForUpdates;
    std::function<std::optional<QImage>()> shareQRImage;
    std::string siteURL;
    std::string versionText;
};

struct PaneActions {
    SupportSlots support;
    PairingSlots pairing;
    ReportSlots report;
    DeviceActions devices;
    std::function<void(bool on)> setLaunchAtLogin;
    std::function<void()> openLoginItemSettings;
    // Installs a waiting update, else relaunches the application.
    std::function<void()> relaunch;
    // Whether the help of the toggles starts unfolded (the demo scenes that show it).
    bool expandsSettings = false;
    DevicesPaneContext devicesContext;
};

class ModelPane : public QWidget {
    Q_OBJECT
  public:
    ModelPane(std::shared_ptr<MacAppModel> model, PaneActions actions, QWidget* parent = nullptr);
    ~ModelPane() override;
    MacAppModel& model() { return *model_; }
    void rebuild();

  protected:
    virtual QWidget* build() = 0;
    // Escape that no control took goes back, as the header's back button does.
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    std::shared_ptr<MacAppModel> model_;
    PaneActions actions_;

  private:
    std::optional<MacAppModel::SubscriptionID> subscription_;
    QVBoxLayout* layout_ = nullptr;
    QPointer<QWidget> content_;
    bool rebuildPosted_ = false;
    bool stale_ = false;
};

class DisplaySettingsPaneWidget : public ModelPane {
  public:
    using ModelPane::ModelPane;

  protected:
    QWidget* build() override;
};

class SettingsPaneWidget : public ModelPane {
  public:
    using ModelPane::ModelPane;

  protected:
    QWidget* build() override;

  private:
    QWidget* pointerPermissionRow();
};

class MoreSettingsPaneWidget : public ModelPane {
  public:
    using ModelPane::ModelPane;

  protected:
    QWidget* build() override;
};

// The main pane's summary of the phone's screen settings; opens the display settings pane.
class DisplaySettingsRowWidget : public ModelPane {
  public:
    using ModelPane::ModelPane;

  protected:
    QWidget* build() override;
};

// The main pane's accept switch and pair card; `hasPairedOnce` reads the stored mark each build.
class AcceptRowWidget : public ModelPane {
  public:
    using ModelPane::ModelPane;

  protected:
    QWidget* build() override;
};

class PairCardWidget : public ModelPane {
  public:
    PairCardWidget(std::shared_ptr<MacAppModel> model, PaneActions actions,
                   std::function<bool()> hasPairedOnce, QWidget* parent = nullptr);

  protected:
    QWidget* build() override;

  private:
    std::function<bool()> hasPairedOnce_;
};

class PairingPaneWidget : public ModelPane {
  public:
    PairingPaneWidget(std::shared_ptr<MacAppModel> model, PaneActions actions,
                      QWidget* parent = nullptr);
    ~PairingPaneWidget() override;

  protected:
    QWidget* build() override;
    // The pane counts as an open pairing screen while it is shown.
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    QWidget* stateView(PairingQRState state) const;
    PairingAutoClose autoClose_;
    // A demo scene ending in "-install-qr" opens the install popover half a second after the
    // pane first shows.
    platform::Timer demoInstallQR_;
    bool demoInstallQRPosted_ = false;
};

class ReportPaneWidget : public ModelPane {
  public:
    ReportPaneWidget(std::shared_ptr<MacAppModel> model, PaneActions actions,
                     QWidget* parent = nullptr);

  protected:
    QWidget* build() override;

  private:
    bool copied_ = false;
    bool showsContents_ = false;
};

class SupportPaneWidget : public ModelPane {
  public:
    SupportPaneWidget(std::shared_ptr<MacAppModel> model, PaneActions actions,
                      QWidget* parent = nullptr);
    ~SupportPaneWidget() override;
    // The share popover beside the share row, open while `showShareQR` holds; it starts closed
    // on every showing of the pane and closes when the pane hides.
    bool showsShareQR() const;
    void setShowsShareQR(bool shows);
    ui::Popover* shareQRPopover() const;

  protected:
    QWidget* build() override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    ui::PopoverState share_;
    QPointer<QWidget> shareRow_;
};

// The popover's content: the site's QR, the explanation, the address and the share link.
QWidget* shareSitePopover(const SupportSlots& support);

class DevicesPaneWidget : public ModelPane {
  public:
    using ModelPane::ModelPane;
    std::map<std::string, DeviceRowState>& rowStates() { return rows_; }

  protected:
    QWidget* build() override;

  private:
    QWidget* deviceRow(const DeviceRowModel& row, bool allowed);
    std::map<std::string, DeviceRowState> rows_;
    RotateRowState rotate_;
    bool demoEditorOpened_ = false;
};

}  // namespace duvela::panes
