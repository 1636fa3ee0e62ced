// Where the application is put together: the model's services on this machine, the pairing flow
// wired to the model, and the menu panel with its effects. Everything the shell shows or drives
// is made here, so that each piece can be swapped for a fuller one in one place.
//
// Main thread only; made after the QApplication and the main queue, released before them.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Duvela/Assembly/PairingHookup.h"
#include "Duvela/Assembly/PanelAssembly.h"
#include "Duvela/Model/MacAppModel.h"
#include "Duvela/Pairing/PairingFlow.h"
#include "Duvela/SystemBackends/LinuxModelBackends.h"
#include "Duvela/Windows/ShellWindows.h"
#include "DuvelaCommon/PairingSecretStore.h"
#include "Platform/Motion/MotionPreference.h"
#include "Platform/Runtime/Queue.h"
#include "app/LinuxEngineServices.h"

namespace duvela::panel {
class MenuPanel;
class PanelDispatcher;
}  // namespace duvela::panel

namespace duvela::windows {
class QtScreenDirectory;
class QtShellWindows;
class QtUiHooks;
}  // namespace duvela::windows

namespace duvela::platform {
class LinuxWindowFront;
}  // namespace duvela::platform

namespace duvela {

class FreedMemoryReturn;

class AppAssembly {
  public:
    struct Config {
        std::shared_ptr<platform::MainQueue> main;
        std::shared_ptr<platform::SettingsStore> settings;
        // None in a demo run.
        std::shared_ptr<RunLogger> logger;
        std::shared_ptr<PairingSecretStore> keychain;
        // None in a demo run, which makes no engine.
        std::optional<LinuxEngineServices> engineServices;
        // The command line after the program's name; the program itself.
        std::vector<std::string> arguments;
        std::filesystem::path program;
        std::optional<std::string> demo;
        // A demo's stand-in screen height.
        std::optional<double> demoScreenHeight;
        // The application's quit request (the tray's quit, the model's own terminate).
        std::function<void()> quit;
        std::function<bool()> shuttingDown;
        // Offers this copy's single-instance claim to the copy a relaunch starts, which takes it
        // over; and, when that start failed, keeps the claim (or makes it again).
        std::function<void()> offerInstance;
        std::function<void()> keepInstance;
        // The desktop hand-offs; none: the desktop's own programs. Tests put doubles here.
        std::shared_ptr<platform::Opener> opener;
        std::shared_ptr<platform::SystemSettings> systemSettings;
        // Where the support flows copy and zip; none: a thread of their own.
        std::shared_ptr<platform::Queue> work;
        // Whether the desktop asks for reduced motion; none: the desktop's own setting (a demo
        // keeps motion).
        std::shared_ptr<platform::MotionPreference> motion;
        // Where the desktop's facts and events are read; the machine's own unless given (its
        // queue is `main`).
        LinuxSystemDeps system = {};
    };

    explicit AppAssembly(Config config);
    ~AppAssembly();
    AppAssembly(const AppAssembly&) = delete;
    AppAssembly& operator=(const AppAssembly&) = delete;

    const std::shared_ptr<MacAppModel>& model() const { return model_; }
    const std::shared_ptr<PairingFlow>& pairing() const { return pairing_; }
    // The windows the shell opens by itself: the welcome, the reopen window, the demo scenes'.
    std::shared_ptr<ShellWindows> windows() const;

    // The support flows, made once for the whole run.
    const AssemblyParts& supportParts() const { return support_; }

    // The panel under the tray icon, made for each opening (a popup closes for good).
    std::unique_ptr<panel::MenuPanel> makePanel();

    // Whether one of the program's own windows is open, not minimised: the welcome, the reopen
    // window, the Add-iPhone window, the updater's window or the open panel, wherever it is (under
    // other windows, on another workspace). Qt's own top-level widgets (the tray icon's window in
    // an XEmbed tray among them) do not count.
    bool ownWindowShows() const;
    // Brings those windows (the panel aside) to the front on the workspace the person looks at,
    // the Add-iPhone window last, as the desktop does for an application opened again; the open
    // panel closes first, so that the keys go to them.
    void bringOwnWindowsForward();

  private:
    MacAppModel::Services services();
    // What the panel and its panes are made of; the windows' part is filled once they exist.
    AssemblyParts parts();

    Config config_;
    std::shared_ptr<platform::SystemSettings> systemSettings_;
    // The program a relaunch starts: this one, or the per-user install after a move.
    std::shared_ptr<std::filesystem::path> relaunchTarget_ =
        std::make_shared<std::filesystem::path>();
    std::optional<std::string> shortVersion_;
    std::optional<std::string> buildNumber_;
    // The pairing flow's link to the model; made with the model's services.
    std::shared_ptr<PairingLink> pairingLink_ = std::make_shared<PairingLink>();
    std::shared_ptr<LinuxModelBackends> backends_;
    std::unique_ptr<windows::QtScreenDirectory> screens_;
    std::shared_ptr<windows::QtUiHooks> uiHooks_;
    std::shared_ptr<MacAppModel> model_;
    std::shared_ptr<PairingFlow> pairing_;
    AssemblyParts support_;
    std::shared_ptr<panel::PanelDispatcher> dispatcher_;
    std::shared_ptr<windows::QtShellWindows> windows_;
    std::unique_ptr<FreedMemoryReturn> freedMemory_;
    // Opened on the first bring-forward.
    std::unique_ptr<platform::LinuxWindowFront> windowFront_;
};

}  // namespace duvela
