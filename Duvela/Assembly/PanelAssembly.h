// The menu panel put together: the panel with every pane registered and given what it needs
// (the model, the pairing flow, the support and report operations), and the panel's effects
// taken from the real subsystems. What only the shell can do (quit, bring the application to the
// front, the windows) comes in as functions.
#pragma once

#include <QImage>

#include <set>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Duvela/Model/MacAppModel.h"
#include "Duvela/Pairing/PairingFlow.h"
#include "Duvela/Panel/Widgets/MenuPanel.h"
#include "Duvela/Panes/Widgets/PaneWidgets.h"
#include "Duvela/Support/MoveToApplications.h"
#include "Duvela/Support/ProblemMark.h"
#include "Duvela/Support/SelfRemoval.h"
#include "Duvela/Support/SupportActions.h"
#include "Duvela/Support/SupportPaths.h"
#include "Duvela/Support/SupportReportFlow.h"
#include "Duvela/Support/UpdateFrontEnd.h"
#include "Platform/LoginItem/LoginItem.h"
#include "Platform/Opener/Opener.h"
#include "Platform/Opener/SystemSettings.h"
#include "Platform/Runtime/Queue.h"

class QWidget;

namespace duvela {

struct AssemblyParts {
    std::shared_ptr<MacAppModel> model;
    std::shared_ptr<PairingFlow> pairing;
    std::shared_ptr<SupportReportFlow> report;
    std::shared_ptr<ProblemMark> problemMark;
    std::shared_ptr<SelfRemoval> removal;
    std::shared_ptr<UpdateFrontEnd> updates;
    // The updater's window while it exists; none: there is no such window.
    std::function<QWidget*()> updateWindow;
    std::shared_ptr<MoveToApplications> mover;
    std::shared_ptr<InstallerVolumeFlow> installerVolume;
    std::shared_ptr<platform::Opener> opener;
    // Where the hand-offs to the desktop's programs run: a file manager or browser may take
    // seconds to answer, or hang until the opener gives up. None: they run where they are asked.
    std::shared_ptr<platform::Queue> handOffs;
    // The desktop's settings programs; none: no settings button shows.
    std::shared_ptr<platform::SystemSettings> systemSettings;
    std::shared_ptr<platform::LoginItem> loginItem;
    std::optional<SupportPaths> paths;
    // The running copy's short version and build number, when known.
    std::optional<std::string> shortVersion;
    std::optional<std::string> buildNumber;
    // The third-party licenses text among the application's files.
    std::optional<std::filesystem::path> licensesFile;
    std::vector<std::string> preferredLanguages{"ja"};
    // The demo run's height of the screen, and whether its settings help starts unfolded.
    std::optional<double> demoScreenHeight;
    bool expandsSettings = false;

    // Only the shell can do these; an empty one does nothing.
    std::function<void()> quit;
    // Whether the application is on its way out; absent: the model's shutdown gate alone.
    std::function<bool()> shuttingDown;
    std::function<void()> activate;
    // The install QR popover beside its button, and the Add-iPhone window beside the panel.
    std::function<void(QWidget* anchor)> openInstallQR;
    std::function<void(QWidget* anchor)> openPairingWindow;
    // Asks where a copy of the report goes; `chosen` runs only when the person chose a place.
    std::function<void(const std::filesystem::path& zip,
                       std::function<void(const std::filesystem::path&)> chosen)>
        chooseReportCopy;
    // The pairing pane's state views (progress, expired, hidden code) made by the windows; none:
    // the pane's own short texts.
    std::function<QWidget*(panes::PairingQRState)> pairingStateView;
    // The pairing pane's countdown under the code, its notes while pairing is busy elsewhere and
    // its announcement of a hidden code, made by the windows.
    std::function<QWidget*()> pairingCountdownView;
    std::function<QWidget*()> pairingBusyNotes;
    std::function<std::shared_ptr<void>()> announceQRHidden;
};

// The hand-offs to the desktop's programs, away from the main queue: `ask` runs on the parts'
// hand-off queue, and `answer`, when given, gets its result back on the main queue.
struct HandOff {
    std::shared_ptr<platform::Queue> queue;
    std::shared_ptr<platform::MainQueue> main;

    static HandOff of(const AssemblyParts& parts);
    void run(std::function<void()> ask) const;
    void run(std::function<bool()> ask, std::function<void(bool)> answer) const;
};

// "バージョン 1.4 (140)", with "-" for a part that is not known.
std::string versionText(const std::optional<std::string>& shortVersion,
                        const std::optional<std::string>& buildNumber);

// A code as the views take it: one grey pixel a module, border included.
QImage moduleImage(const PairingQRImage& code);
// The site's address encoded as the pairing flow encodes its tickets.
std::optional<QImage> shareSiteQRImage(const std::string& siteURL);

panel::PanelEffects makePanelEffects(const AssemblyParts& parts);
panes::PaneActions makePaneActions(const AssemblyParts& parts);

// The panel with its panes and its main pane's parts registered.
std::unique_ptr<panel::MenuPanel> makeMenuPanel(AssemblyParts& parts);

}  // namespace duvela
