// What the windows ask of the rest of the application beyond the model: the pairing flow's
// operations, the panel's actions for the banners they borrow, the site, the login item and the
// permission request. A slot left empty does nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Duvela/Windows/PairingStateModel.h"
#include "Duvela/Windows/PairingStateViews.h"

class QWidget;

namespace duvela::windows {

struct WindowActions {
    PairingOperations pairing;
    // The banners' buttons (firewall help, moving the copy) as the panel performs them.
    PanelDispatch dispatch;
    // Opens the site's page at `path` in the browser.
    std::function<void(const std::string& path)> openSitePath;
    // Asks for screen capture, or leads to the system's settings once asked before.
    std::function<void()> requestScreenCapture;
    // Installs a waiting update, else relaunches.
    std::function<void()> relaunch;
    std::function<void(bool on)> setLaunchAtLogin;
    // Brings the application to the front.
    std::function<void()> activate;
    std::vector<std::string> preferredLanguages{"ja"};
    // A demo's stand-in screen height.
    std::optional<double> demoScreenHeight;
    bool reduceMotion = false;
};

}  // namespace duvela::windows
