// What a control of the menu panel asks for, as a value: the views build these, and one
// dispatcher (`PanelDispatcher`) turns each into the model operation it names. Keeping actions as
// values lets the view models be compared in tests without any widget.
#pragma once

#include <optional>
#include <string>

namespace duvela::panel {

struct PanelAction {
    enum class Kind {
        // Navigation
        openSettings,
        openMoreSettings,
        openDevicesFromNotice,
        openReport,
        openPairing,
        openConnectionChecks,
        closeConnectionChecks,
        openMoreSettingsFromChecks,
        // Outside the application
        openSupport,  // argument: the support page's anchor
        openNotFoundHelp,
        openSystemSettings,
        openApplicationsFolder,
        openReleaseNotes,  // argument: the version
        quit,
        // Accepting and the phone
        restartAccepting,
        startAcceptingFromChecks,
        endLinger,
        applyRefresh,
        setUserPaused,  // flag: the new value
        disconnect,
        markProblemTime,
        setPointerPaused,  // flag: the new value
        // Permissions
        allowScreenCapture,
        relaunch,  // the model's install-postponed-update-or-relaunch operation
        requestPointerAccess,
        dismissPointerNotice,
        // Notices
        dismissExternalDisplayNotice,
        turnOffSmoothMotion,
        dismissOtherReceiverNotice,
        checkForUpdate,
        installPostponedNow,
        closeUpdated,
        closeInstaller,
        ejectInstaller,
        moveToApplications,
        dismissCrash,
        reportCrash,
        cancelRemovalWait,
        closeNewDevice,
        closeRelaunchFailed,
        openAtLogin,
        notNowLogin,
    };

    Kind kind = Kind::openSettings;
    std::string argument;
    bool flag = false;

    static PanelAction of(Kind kind, std::string argument = {}, bool flag = false) {
        return {kind, std::move(argument), flag};
    }
    static PanelAction support(std::string anchor) {
        return of(Kind::openSupport, std::move(anchor));
    }

    // Actions that end the application, cut the phone off or change keys: refused while the
    // application removes itself or shuts down.
    bool isDestructive() const;

    friend bool operator==(const PanelAction&, const PanelAction&) = default;
};

// A button as a view model: its title, optional symbol and tooltip, and what it asks for.
struct PanelButton {
    PanelButton() = default;
    PanelButton(std::string title, std::optional<std::string> symbol, PanelAction action,
                std::optional<std::string> tooltip = std::nullopt, bool enabled = true)
        : title(std::move(title)),
          symbol(std::move(symbol)),
          action(std::move(action)),
          tooltip(std::move(tooltip)),
          enabled(enabled) {}

    std::string title;
    std::optional<std::string> symbol;
    PanelAction action;
    std::optional<std::string> tooltip;
    bool enabled = true;
    friend bool operator==(const PanelButton&, const PanelButton&) = default;
};

}  // namespace duvela::panel
