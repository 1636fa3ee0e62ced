// The run of `duvela` as the steps it takes, in their order; `run` reads as that order and each
// step is a function of its own below. The order is the point:
//
//   1. the stop signals are watched, from the first instruction to the end of the run;
//   2. the command line is read (a question or a typing slip ends the run here);
//   3. the single running copy is claimed: a start that hands over to the copy already running
//      ends here, having logged, cleaned, started and opened nothing;
//   4. the X display (an X server of its own where none is named), the run log, the clearing of
//      the displays killed copies left, the settings and the keyring are opened;
//   5. the application, its main queue and the engine's services are made, then the model, the
//      windows and the delegate;
//   6. the launch, the clean-up of staged copies and the other support work are queued, stop
//      signals become quit requests, and the loop runs until the quit.
//
// A stop signal during steps 2 to 5 ends the start as a quit would; one that comes while a step
// waits on something slow ends it within the grace time, letting go of what the start made.
//
// One object in main(), on the main thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Duvela/Demo/DemoMode.h"
#include "Duvela/Model/MacAppModel.h"
#include "Platform/Instance/SingleInstance.h"
#include "app/LinuxEngineServices.h"
#include "app/StopSignals.h"

class QApplication;
class QWidget;

namespace duvela::platform {
class EmbeddedXServer;
class LinuxSingleInstance;
class LinuxX11Display;
class QtMainQueue;
class SettingsStore;
}  // namespace duvela::platform

namespace duvela::ui {
class Announcer;
}  // namespace duvela::ui

namespace duvela {

class AlertPresenter;
class AppAssembly;
class AppDelegate;
class ConsoleStatus;
class DemoWindows;
class KeychainStore;
class RunLogger;
class TrayIcon;

class StartUp {
  public:
    // `argc` and `argv` as main() received them; the application keeps `argc`.
    StartUp(int& argc, char** argv);
    ~StartUp();
    StartUp(const StartUp&) = delete;
    StartUp& operator=(const StartUp&) = delete;

    // The whole run; answers the process's exit status.
    int run();

  private:
    // A step lets the start go on (none) or ends it with the process's exit status.
    using Step = std::optional<int>;

    Step watchStopSignals();
    Step readCommandLine();
    Step claimSingleInstance();
    Step startOwnXServer();
    Step openXDisplay();
    void startRunLog();
    void clearAbandonedDisplays();
    Step readSettings();
    void prepareKeychain();
    Step makeApplication();
    Step openEngineServices();
    void assemble();
    void queueLaunch();
    int runUntilQuit();

    // The alerts of the instance check, on a display of their own making when one is needed.
    std::shared_ptr<AlertPresenter> alertsOnScreen();
    void showTray();
    void showDemoWindows();
    void quit();
    // A stop during the start: the start ends as a quit.
    int stopped();

    int& argc_;
    char** argv_;
    std::vector<std::string> commandLine_;
    std::vector<std::string> arguments_;
    DemoMode demo_;
    // The program itself, for the run log's version, a relaunch and the checks on the copy it
    // runs from: its own folder, never one named relative to the working folder.
    std::filesystem::path program_;

    std::unique_ptr<StopSignals> stopSignals_;
    std::unique_ptr<platform::EmbeddedXServer> ownServer_;
    std::optional<StopSignals::Cleanup> ownServerCleanup_;
    std::string displayName_;
    // Why the run goes on without the claim, when it does.
    std::optional<platform::InstanceError> unclaimed_;
    std::shared_ptr<platform::LinuxX11Display> x_;
    std::shared_ptr<RunLogger> logger_;
    std::shared_ptr<platform::SettingsStore> settings_;
    std::shared_ptr<KeychainStore> keychain_;
    std::unique_ptr<QApplication> application_;
    std::shared_ptr<platform::QtMainQueue> main_;
    // Goes before the queue its commands are posted to.
    std::shared_ptr<platform::LinuxSingleInstance> instance_;
    std::optional<LinuxEngineServices> engineServices_;
    std::unique_ptr<AppAssembly> assembly_;
    std::shared_ptr<AppDelegate> delegate_;
    std::shared_ptr<ConsoleStatus> status_;
    std::optional<MacAppModel::SubscriptionID> statusSubscription_;
    std::unique_ptr<QWidget> announcerHost_;
    std::unique_ptr<ui::Announcer> announcer_;
    std::unique_ptr<DemoWindows> demoWindows_;
    // Made once this copy is the one that runs: a copy that hands over never shows an icon.
    std::unique_ptr<TrayIcon> tray_;
};

}  // namespace duvela
