/*
 * Computes what the settings panes show from a ModelState and switches their pages through the
 * model's flags. The of() functions and the linger functions only read their arguments; the five
 * open and close functions at the end write, one flag each, through MacAppModel::set. The phone
 * count on the devices link is taken from listedDevices, so a pairing about to be replaced is not
 * counted twice. For the linger menu, lingerEntries builds the entries from the stored value and
 * lingerWrite turns the chosen entry and the stored value into what has to be written, if
 * anything.
 */
#include "Duvela/Panes/Core/SettingsModels.h"

#include <algorithm>
#include <cmath>

#include "DuvelaUI/Core/Localized.h"
#include "DuvelaUI/Core/MacThemeTexts.h"

namespace duvela::panes {

std::vector<PairedDevice> listedDevices(const ModelState& state) {
    std::vector<PairedDevice> listed;
    for (const auto& device : state.devices) {
        // The second half of a pending entry is the id of the pairing that goes away; the first
        // half is not looked at.
        const bool replaced =
            std::any_of(state.pendingReplacements.begin(), state.pendingReplacements.end(),
                        [&](const auto& entry) { return entry.second == device.id; });
        if (!replaced) listed.push_back(device);
    }
    return listed;
}

SettingsPaneModel SettingsPaneModel::of(const ModelState& state) {
    SettingsPaneModel pane;
    pane.displayLinkDetail = localized({"文字 "}) + textSizeTitle(state.textSize);
    const auto count = listedDevices(state).size();
    pane.devicesLinkDetail =
        count == 0 ? localized({"まだありません"})
                   : std::to_string(static_cast<long long>(count)) + localized({" 台"});
    // The row needs all three: touch input accepted, the pointer permission missing, and that
    // permission relevant at all.
    pane.showsPermissionRow =
        state.acceptTouchInput && !state.pointerPermitted && state.pointerRelevant;
    pane.showsKeyboardToggle = state.acceptTouchInput;
    pane.showsRemovalNote = state.removalWaitingForReport;
    return pane;
}

LoginItemToggleModel LoginItemToggleModel::of(const ModelState& state) {
    LoginItemToggleModel toggle;
    const auto status = state.loginItemStatus;
    // An item waiting for approval counts as on, so the user can still switch it off.
    toggle.isOn = status == LoginItemStatus::enabled || status == LoginItemStatus::requiresApproval;
    // A switch that shows on stays usable, so the item can always be turned off.
    toggle.enabled = !(state.runningFromMisplacedCopy && !toggle.isOn);
    // The first match wins: an error text hides the other hints, and the hint about moving the
    // copy appears only for an item that is not registered or not found.
    if (state.loginItemError) {
        toggle.detail = *state.loginItemError;
    } else if (state.runningFromMisplacedCopy &&
               (status == LoginItemStatus::notRegistered || status == LoginItemStatus::notFound)) {
        toggle.detail = localized({"「~/Applications」へ|移してから|選べます。"});
    } else if (status == LoginItemStatus::requiresApproval) {
        toggle.detail =
            localized({"デスクトップの|設定の|「自動起動」で|Duvela を|許可してください。"});
    }
    // Depends on the status alone, so the button stays even when an error text has taken the
    // detail's place.
    toggle.showsApprovalButton = status == LoginItemStatus::requiresApproval;
    return toggle;
}

// Fractions are cut, not rounded: 59.9 reads as 59 seconds, 90 as 1 minute and 120 as 2 minutes.
std::string lingerText(double seconds) {
    if (seconds < 60)
        return std::to_string(static_cast<long long>(std::trunc(seconds))) + localized({" 秒"});
    return std::to_string(static_cast<long long>(std::trunc(seconds / 60))) + localized({" 分"});
}

std::vector<LingerEntry> lingerEntries(double stored) {
    std::vector<LingerEntry> entries;
    for (const double choice : lingerChoices)
        entries.push_back({choice, lingerText(choice), false});
    // Compared exactly: a stored 30 matches its choice, while 45 adds a fourth entry, and so does
    // 30.5 even though its text also reads 30.
    const bool known = std::any_of(std::begin(lingerChoices), std::end(lingerChoices),
                                   [&](double choice) { return choice == stored; });
    if (!known) entries.push_back({stored, lingerText(stored), true});
    return entries;
}

std::optional<double> lingerWrite(const LingerEntry& entry, double stored) {
    if (entry.extra || entry.seconds == stored) return std::nullopt;
    return entry.seconds;
}

void closeSettings(MacAppModel& model) {
    model.set(&ModelState::showSettings, false);
}
void openMoreSettings(MacAppModel& model) {
    model.set(&ModelState::showMoreSettings, true);
}
void closeMoreSettings(MacAppModel& model) {
    model.set(&ModelState::showMoreSettings, false);
}
void openSupport(MacAppModel& model) {
    model.set(&ModelState::showSupportPage, true);
}
void openDevices(MacAppModel& model) {
    model.set(&ModelState::showDevices, true);
}

}  // namespace duvela::panes
