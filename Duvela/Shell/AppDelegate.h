// The spine of a run: owns the model for the whole run, runs the launch (once the start's
// `InstanceCheck` has made this the one running copy), arms the "--quit-after" timer, and turns
// every quit request (the tray's quit, a stop signal, the session's end, the model's own
// terminate) into one orderly teardown with a bound on its length. It also opens, raises, finishes
// and closes the first-run welcome and answers a reopen request.
//
// Qt-free: the windows and the watchdog come in through interfaces. Main queue only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Duvela/Model/MacAppModel.h"
#include "Duvela/Shell/QuitWatchdog.h"
#include "Duvela/Windows/ShellWindows.h"

namespace duvela {

class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
  public:
    struct Parts {
        std::shared_ptr<MacAppModel> model;
        // None: the shell opens no welcome or reopen window.
        std::shared_ptr<ShellWindows> windows;
        std::shared_ptr<QuitWatchdog> watchdog;
        // The command line after the program's name.
        std::vector<std::string> arguments;
        // Whether the removal in progress has allowed the quit.
        std::function<bool()> removalQuitAllowed;
        // Ends the application's event loop: the quit goes ahead at once.
        std::function<void()> terminateNow;
        // The teardown has finished: by default `terminateNow`.
        std::function<void()> teardownDone;
        // Brings the application's open windows to the front, on the workspace the person looks
        // at, as the desktop does for an application opened again.
        std::function<void()> activate;
        std::function<void(const std::string&)> announce;
        // This copy is the one that runs: the launch begins.
        std::function<void()> willLaunch;
        // A demo run: shows the scene's windows in place of the launch.
        std::function<void()> showDemoWindows;
        // The quit has begun: from here this copy tells a later one that it is on its way out.
        std::function<void()> willTerminate;
    };

    static std::shared_ptr<AppDelegate> make(Parts parts);

    const std::shared_ptr<MacAppModel>& model() const { return parts_.model; }
    bool terminating() const { return terminating_; }
    bool launched() const { return launched_; }
    const std::shared_ptr<ShutdownFlag>& shutdownStarted() const { return shutdownStarted_; }

    // Once, when the application's loop runs.
    void didFinishLaunching();
    // A quit request from anywhere; the decision taken.
    RelaunchRecovery::QuitDecision applicationShouldTerminate();
    // The user opened the application again while it runs: the way in shows when no window of
    // the application's is open, and the application comes to the front. Always false (nothing
    // more to do).
    bool applicationShouldHandleReopen(bool hasVisibleWindows);

    void showWelcome();
    // Screen recording has just been allowed.
    void welcomeFront();
    // The welcome content's finish action.
    void closeWelcome();
    // The welcome window is closing.
    void windowWillClose();
    void finishWelcome();

    // "--quit-after N": a finite, non-negative number that is the whole argument.
    static std::optional<double> quitAfterSeconds(const std::vector<std::string>& arguments);

  private:
    explicit AppDelegate(Parts parts);
    void launch();
    void log(std::string_view event, LogFields fields = {});

    Parts parts_;
    bool terminating_ = false;
    bool launched_ = false;
    std::shared_ptr<ShutdownFlag> shutdownStarted_ = std::make_shared<ShutdownFlag>();
    platform::Timer quitAfterTimer_;
};

}  // namespace duvela
