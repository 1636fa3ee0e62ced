// The panes as Qt widgets. Each follows the model as the menu panel's header describes: what it
// shows is a value compared with the one it was last built from, and only a different value
// rebuilds it; its own view state (a row's editor or question, the erase-all question, unfolded
// help) lives in the pane. Operations that belong to other parts of the application arrive as
// function slots.
#pragma once

#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "Duvela/Model/MacAppModel.h"
#include "Duvela/Panel/Core/PanelAction.h"
#include "Duvela/Panes/Core/DevicesModel.h"
#include "Duvela/Panes/Core/PairingPaneModel.h"
#include "Duvela/Panes/Widgets/PaneKitWidgets.h"
#include "DuvelaUI/Widgets/LiveSections.h"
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
    // "あと N 秒で隠れます" under a shown code, with the offer of one more minute.
    std::function<QWidget*()> countdownView;
    // The notes over the code while the pairing is busy elsewhere; null when none applies.
    std::function<QWidget*()> busyNotes;
    // Announces "QR を隠しました" while held.
    std::function<std::shared_ptr<void>()> announceQRHidden;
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
    // The panel's own actions (switch-overs, support pages, the removal's cancel).
    std::function<void(const panel::PanelAction&)> dispatch;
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
    // Builds the pane anew from the model as it is now.
    void rebuild();
    // How many times the pane was built: what tests and benchmarks look at.
    int builds() const { return builds_; }

  protected:
    virtual QWidget* build() = 0;
    // After each build has taken the old content's place.
    virtual void rebuilt() {}
    // What the pane shows: the model's state without the engine's figures of the second. A pane
    // that reads more (facts from elsewhere) adds it.
    virtual ui::ViewValue viewValue() const;
    // The model's state as `viewValue` compares it.
    ModelState stateAsShown() const;
    // Keyboard and screen-reader focus to the built pane's widget named `name` (a question just
    // asked, the button that asked it once it is answered).
    void focusAfterBuild(const QString& name);
    // Escape that no control took goes back, as the header's back button does.
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    std::shared_ptr<MacAppModel> model_;
    PaneActions actions_;

  private:
    std::optional<MacAppModel::SubscriptionID> subscription_;
    QVBoxLayout* layout_ = nullptr;
    QPointer<QWidget> content_;
    ui::ViewValue shown_;
    UnfoldedHelp unfoldedHelp_;
    bool stale_ = false;
    int builds_ = 0;
};

class DisplaySettingsPaneWidget : public ModelPane {
    Q_OBJECT
  public:
    using ModelPane::ModelPane;

  protected:
    QWidget* build() override;
};

class SettingsPaneWidget : public ModelPane {
    Q_OBJECT
  public:
    SettingsPaneWidget(std::shared_ptr<MacAppModel> model, PaneActions actions,
                       QWidget* parent = nullptr);

  protected:
    QWidget* build() override;
    // The login item and the pointer permission change behind the application's back (an
    // autostart file removed, a permission granted): each showing reads them again.
    void showEvent(QShowEvent* event) override;

  private:
    QWidget* pointerPermissionRow();
};

class MoreSettingsPaneWidget : public ModelPane {
    Q_OBJECT
  public:
    using ModelPane::ModelPane;

  protected:
    QWidget* build() override;

  private:
    void updateSettings(QVBoxLayout* rows);
};

// The main pane's summary of the phone's screen settings; opens the display settings pane.
class DisplaySettingsRowWidget : public ModelPane {
    Q_OBJECT
  public:
    using ModelPane::ModelPane;

  protected:
    QWidget* build() override;
};

// The main pane's accept switch and pair card; `hasPairedOnce` reads the stored mark each build.
class AcceptRowWidget : public ModelPane {
    Q_OBJECT
  public:
    using ModelPane::ModelPane;

  protected:
    QWidget* build() override;
};

class PairCardWidget : public ModelPane {
    Q_OBJECT
  public:
    PairCardWidget(std::shared_ptr<MacAppModel> model, PaneActions actions,
                   std::function<bool()> hasPairedOnce, QWidget* parent = nullptr);

  protected:
    QWidget* build() override;
    ui::ViewValue viewValue() const override;

  private:
    std::function<bool()> hasPairedOnce_;
};

class PairingPaneWidget : public ModelPane {
    Q_OBJECT
  public:
    PairingPaneWidget(std::shared_ptr<MacAppModel> model, PaneActions actions,
                      QWidget* parent = nullptr);
    ~PairingPaneWidget() override;

  protected:
    QWidget* build() override;
    ui::ViewValue viewValue() const override;
    // The pane counts as an open pairing screen while it is shown.
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    QWidget* stateView(PairingQRState state) const;
    PairingAutoClose autoClose_;
    std::shared_ptr<void> hiddenAnnouncement_;
    // A demo scene ending in "-install-qr" opens the install popover half a second after the
    // pane first shows.
    platform::Timer demoInstallQR_;
    bool demoInstallQRPosted_ = false;
};

class ReportPaneWidget : public ModelPane {
    Q_OBJECT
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
    Q_OBJECT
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

// "不具合の報告を作り終えるのを待っています…" with "削除をやめる", while the removal waits.
QWidget* removalWaitingNote(const PaneActions& actions);

// The popover's content: the site's QR, the explanation, the address and the share link.
QWidget* shareSitePopover(const SupportSlots& support);

class DevicesPaneWidget : public ModelPane {
    Q_OBJECT
  public:
    using ModelPane::ModelPane;
    std::map<std::string, DeviceRowState>& rowStates() { return rows_; }

  protected:
    QWidget* build() override;

  private:
    QWidget* deviceRow(const DeviceRowModel& row, bool allowed);
    std::map<std::string, DeviceRowState> rows_;
    RotatePairingRowState rotate_;
    bool demoEditorOpened_ = false;
};

}  // namespace duvela::panes
