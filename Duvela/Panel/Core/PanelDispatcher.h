// The one place where the panel's actions become model operations. What lies outside the model
// (the browser, the system settings, quitting, the updater's window, the operations of other
// subsystems) comes in as `PanelEffects`; an effect left empty does nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Duvela/Model/MacAppModel.h"
#include "Duvela/Panel/Core/PanelAction.h"

namespace duvela::panel {

struct PanelEffects {
    std::function<void(const std::string& url)> openURL;
    // The desktop's settings for a topic ("network", "firewall", ...: the action's argument), and
    // whether the desktop has a program for it; a topic not offered has no button.
    std::function<void(const std::string& topic)> openSystemSettings;
    std::function<bool(const std::string& topic)> offersSystemSettings;
    std::function<void()> openApplicationsFolder;
    std::function<void()> quit;
    std::function<bool()> shuttingDown;
    // Brings the application to the front before the updater shows its window.
    std::function<void()> activate;
    // The updater's visible check; empty while the updater has no controller.
    std::function<void()> checkForUpdates;
    std::function<void()> checkScreenCaptureAccess;
    std::function<void(bool force)> checkFirewall;
    std::function<void()> allowScreenCapture;
    // Installs a waiting update, else relaunches the application.
    std::function<void()> relaunch;
    std::function<void()> requestPointerAccess;
    std::function<void()> dismissPointerNotice;
    std::function<void()> markProblemTime;
    std::function<void()> ejectInstallerVolume;
    std::function<void()> moveToApplications;
    std::function<void(bool)> setLaunchAtLogin;
    std::function<void()> dismissCrashNotice;
    std::function<void()> forgetUpdatedVersion;
    std::function<void()> cancelRemovalWait;
    std::vector<std::string> preferredLanguages{"ja"};
};

// The site's page at `path` ("support/#stalls"), or none when the result is no web address.
std::optional<std::string> siteAddress(const std::vector<std::string>& preferredLanguages,
                                       std::string_view path);

class PanelDispatcher {
  public:
    PanelDispatcher(std::shared_ptr<MacAppModel> model, PanelEffects effects);

    void dispatch(const PanelAction& action);
    // Destructive actions are refused while the application removes itself or shuts down.
    bool refuses(const PanelAction& action) const;
    // Whether the action does something here: an action that goes outside the application needs
    // its effect, and a control whose action does not perform is not shown.
    bool performs(const PanelAction& action) const;
    const PanelEffects& effects() const { return effects_; }

  private:
    void openSite(std::string_view path);
    void perform(EngineCommand command);
    void clearExternalDisplayAlert();

    std::shared_ptr<MacAppModel> model_;
    PanelEffects effects_;
};

}  // namespace duvela::panel
