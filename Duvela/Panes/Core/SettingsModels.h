// What the settings pane and the more-settings pane show: which rows of the input section
// appear, the registered-phone count, the login switch with its detail and approval row, and the
// linger-time menu (a stored value that is none of the choices shows as one extra entry).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Duvela/Model/MacAppModel.h"

namespace duvela::panes {

// The paired phones in stored order, without those a pending newer pairing of the same phone is
// about to replace.
std::vector<PairedDevice> listedDevices(const ModelState& state);

struct SettingsPaneModel {
    std::string displayLinkDetail;
    std::string devicesLinkDetail;
    bool showsPermissionRow = false;
    bool showsKeyboardToggle = false;
    bool showsRemovalNote = false;

    static SettingsPaneModel of(const ModelState& state);
};

struct LoginItemToggleModel {
    bool isOn = false;
    bool enabled = true;
    std::optional<std::string> detail;
    bool showsApprovalButton = false;

    static LoginItemToggleModel of(const ModelState& state);
};

struct LingerEntry {
    double seconds = 0;
    std::string text;
    // Shown only because it is stored; choosing it writes nothing.
    bool extra = false;
};

inline constexpr double lingerChoices[] = {10, 30, 120};
std::string lingerText(double seconds);
// The three choices, and the stored value after them when it is none of them.
std::vector<LingerEntry> lingerEntries(double stored);
// What choosing `entry` writes: nothing for the extra entry or the value already stored.
std::optional<double> lingerWrite(const LingerEntry& entry, double stored);

// The settings pane's back and links, with the model's own reactions to its flags.
void closeSettings(MacAppModel& model);
void openMoreSettings(MacAppModel& model);
void closeMoreSettings(MacAppModel& model);
void openSupport(MacAppModel& model);
void openDevices(MacAppModel& model);

}  // namespace duvela::panes
