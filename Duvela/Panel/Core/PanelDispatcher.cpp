/*
 * Turns each PanelAction into changes of the model's state, commands to its engine or calls of the
 * supplied effects. An action first passes the refusal test and is then carried out by its kind; a
 * few kinds dispatch a second action, which passes the same test. Whether a kind can do anything
 * here is answered separately, so that a view can leave the control out beforehand. Pages of the
 * site go through one address check that yields nothing rather than a malformed address. In the
 * demo no command goes to the engine from here, and some live values are written straight into the
 * state instead.
 */
#include "Duvela/Panel/Core/PanelDispatcher.h"

#include "DuvelaUI/Core/DuvelaShare.h"

namespace duvela::panel {

using K = PanelAction::Kind;
using S = ModelState;

// The default branch counts an unlisted kind as harmless and keeps the compiler silent about it,
// so a new kind that ends the application or cuts the phone off has to be added by hand.
// PanelDispatcher::refuses relies on this answer alone to tell which actions to hold back.
bool PanelAction::isDestructive() const {
    switch (kind) {
        case Kind::quit:
        case Kind::disconnect:
        case Kind::relaunch:
        case Kind::installPostponedNow:
        case Kind::moveToApplications:
        case Kind::turnOffSmoothMotion:
            return true;
        default:
            return false;
    }
}

namespace {

// A fragment or path piece from outside keeps only characters that need no escaping.
std::string percentEncoded(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are read as unsigned because std::isalnum accepts no negative value other than
    // EOF, and because c >> 4 must stay within 0 to 15 to index the hex digits.
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high four bits come first: '+' is 0x2B, so it becomes "%2B", and "1.2+3" becomes
            // "1.2%2B3".
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> siteAddress(const std::vector<std::string>& preferredLanguages,
                                       std::string_view path) {
    // The path is appended as it stands, with no slash put in between.
    const std::string address = DuvelaShare::siteURL(preferredLanguages) + std::string(path);
    const bool web = address.starts_with("https://") || address.starts_with("http://");
    // One unsuitable character rejects the whole address; nothing is escaped here, so a caller
    // encodes outside text before putting it into the path.
    if (!web || address.find_first_of(" \t\r\n\"<>\\^`{|}") != std::string::npos)
        return std::nullopt;
    return address;
}

// The model must not be null, since the methods dereference it without a check. The effects are
// held by value, so later changes to the caller's own copy do not arrive here.
PanelDispatcher::PanelDispatcher(std::shared_ptr<MacAppModel> model, PanelEffects effects)
    : model_(std::move(model)), effects_(std::move(effects)) {}

bool PanelDispatcher::refuses(const PanelAction& action) const {
    // A harmless action passes before any state is read. For the others, either the model's flags
    // or the optional shuttingDown effect is enough to refuse.
    if (!action.isDestructive()) return false;
    const auto& state = model_->state();
    return state.removingDuvela || state.acceptGate.shuttingDown ||
           (effects_.shuttingDown && effects_.shuttingDown());
}

// Answers from the effects and the updater, not from refuses: an action can perform here and still
// be refused when it is dispatched.
bool PanelDispatcher::performs(const PanelAction& action) const {
    const auto has = [](const auto& effect) { return static_cast<bool>(effect); };
    switch (action.kind) {
        case K::openSupport:
        case K::openNotFoundHelp:
        case K::openReleaseNotes:
            return has(effects_.openURL);
        case K::openSystemSettings:
            // The order of the tests matters: calling an empty std::function throws, so both
            // effects are checked before offersSystemSettings is asked about the topic.
            return has(effects_.openSystemSettings) && has(effects_.offersSystemSettings) &&
                   effects_.offersSystemSettings(action.argument);
        case K::openApplicationsFolder:
            return has(effects_.openApplicationsFolder);
        case K::quit:
            return has(effects_.quit);
        case K::markProblemTime:
            return has(effects_.markProblemTime);
        case K::allowScreenCapture:
            return has(effects_.allowScreenCapture);
        case K::relaunch:
            return has(effects_.relaunch);
        case K::dismissPointerNotice:
            return has(effects_.dismissPointerNotice);
        case K::checkForUpdate:
            // Without an updater behind it the check would do nothing.
            return has(effects_.checkForUpdates) && model_->updater().state().hasController;
        case K::installPostponedNow:
            // This operation comes from the updater rather than from the effects, so the answer
            // can change while the panel is in use.
            return has(model_->updater().postponedInstall());
        case K::ejectInstaller:
            return has(effects_.ejectInstallerVolume);
        case K::moveToApplications:
            return has(effects_.moveToApplications);
        case K::openAtLogin:
            return has(effects_.setLaunchAtLogin);
        case K::cancelRemovalWait:
            return has(effects_.cancelRemovalWait);
        default:
            // These kinds work on the model or have a substitute: requestPointerAccess, for
            // example, sends an engine command when its effect is empty.
            return true;
    }
}

void PanelDispatcher::openSite(std::string_view path) {
    const auto address = siteAddress(effects_.preferredLanguages, path);
    // Without a valid address or a browser effect, the request is dropped silently.
    if (address && effects_.openURL) effects_.openURL(*address);
}

void PanelDispatcher::perform(EngineCommand command) {
    // The engine may be absent, and in the demo it is left alone even when present.
    if (!model_->isDemo() && model_->engine()) model_->engine()->perform(command);
}

void PanelDispatcher::clearExternalDisplayAlert() {
    if (model_->isDemo()) {
        // The live values form one field of the state, so they are copied, changed and set back as
        // a whole. Outside the demo only the command is sent and the state is not touched here.
        EngineLive live = model_->state().live;
        live.externalDisplayUnstableAt.reset();
        model_->set(&S::live, live);
        return;
    }
    perform(EngineCommand::clearExternalDisplayAlert);
}

void PanelDispatcher::dispatch(const PanelAction& action) {
    // Calling an empty std::function throws, so an optional effect goes through this check and is
    // skipped when empty.
    auto call = [](const auto& effect, auto&&... args) {
        if (effect) effect(std::forward<decltype(args)>(args)...);
    };
    MacAppModel& m = *model_;
    // Tested at the moment of the click, as a removal or shutdown can begin while the button is
    // already on screen.
    if (refuses(action)) {
        if (m.logger())
            m.logger()->log("panel_action_refused", {{"removing", m.state().removingDuvela}});
        return;
    }
    switch (action.kind) {
        case K::openSettings:
            m.set(&S::showSettings, true);
            break;
        case K::openMoreSettings:
            m.set(&S::showSettings, true);
            // route counts this flag only together with showSettings, so both are set.
            m.set(&S::showMoreSettings, true);
            break;
        case K::openDevicesFromNotice:
            m.set(&S::newDeviceNotice, std::optional<NewDeviceNotice>());
            // route looks at showDevices before showSettings, so the device list is shown, and the
            // settings are what remains when showDevices alone is cleared.
            m.set(&S::showSettings, true);
            m.set(&S::showDevices, true);
            break;
        case K::openReport:
            m.set(&S::showReport, true);
            break;
        case K::openPairing:
            m.set(&S::showPairing, true);
            break;
        case K::openConnectionChecks:
            // The Wi-Fi state and the firewall are queried before the flag that shows the checks
            // is set.
            m.refreshWiFiState();
            call(effects_.checkFirewall, false);
            m.set(&S::showConnectionChecks, true);
            break;
        case K::closeConnectionChecks:
            m.set(&S::showConnectionChecks, false);
            break;
        case K::openMoreSettingsFromChecks:
            m.set(&S::showConnectionChecks, false);
            m.set(&S::showSettings, true);
            m.set(&S::showMoreSettings, true);
            break;
        case K::openSupport:
            openSite("support/#" + action.argument);
            break;
        case K::openNotFoundHelp:
            openSite("support/#not-found");
            break;
        case K::openSystemSettings:
            // The same test that decides whether the control is shown also guards the call,
            // against an empty effect and against a topic the desktop does not offer.
            if (performs(action)) effects_.openSystemSettings(action.argument);
            break;
        case K::openApplicationsFolder:
            call(effects_.openApplicationsFolder);
            break;
        case K::openReleaseNotes:
            // The version is encoded because it becomes part of the address: "1.2+3" leads to
            // "release-notes/#v1.2%2B3". The update notice is closed afterwards even when no page
            // could be opened.
            openSite("release-notes/#v" + percentEncoded(action.argument));
            dispatch(PanelAction::of(K::closeUpdated));
            break;
        case K::quit:
            call(effects_.quit);
            break;
        case K::restartAccepting:
            // Accepting goes off and then on again, while startAcceptingFromChecks only turns it
            // on; a pending start is cancelled before each step.
            m.cancelPendingAcceptStart();
            m.startAccepting(false, "macStopped");
            m.cancelPendingAcceptStart();
            m.startAccepting(true, "macStopped");
            break;
        case K::startAcceptingFromChecks:
            m.cancelPendingAcceptStart();
            m.startAccepting(true, "macStopped");
            break;
        case K::endLinger:
            perform(EngineCommand::endLinger);
            break;
        case K::applyRefresh:
            perform(EngineCommand::applyRefresh);
            break;
        case K::setUserPaused:
            m.setUserPaused(action.flag);
            break;
        case K::disconnect:
            m.disconnectPhone();
            break;
        case K::markProblemTime:
            call(effects_.markProblemTime);
            break;
        case K::setPointerPaused:
            // The demo writes the flag into the live values itself, since perform would send
            // nothing.
            if (m.isDemo()) {
                EngineLive live = m.state().live;
                live.pointerPausedForSession = action.flag;
                m.set(&S::live, live);
            } else {
                perform(action.flag ? EngineCommand::pausePointerForSession
                                    : EngineCommand::resumePointerForSession);
            }
            break;
        case K::allowScreenCapture:
            call(effects_.allowScreenCapture);
            break;
        case K::relaunch:
            // A second click while a relaunch is under way does nothing.
            if (!m.state().relaunching) call(effects_.relaunch);
            break;
        case K::requestPointerAccess:
            if (effects_.requestPointerAccess)
                effects_.requestPointerAccess();
            else
                perform(EngineCommand::requestPointerPermission);
            break;
        case K::dismissPointerNotice:
            call(effects_.dismissPointerNotice);
            break;
        case K::dismissExternalDisplayNotice:
            clearExternalDisplayAlert();
            break;
        case K::turnOffSmoothMotion:
            // The setting changes before applyRefresh is sent, so that smooth motion is already
            // off when the command goes out.
            m.set(&S::smoothMotion, false);
            clearExternalDisplayAlert();
            perform(EngineCommand::applyRefresh);
            break;
        case K::dismissOtherReceiverNotice:
            m.dismissOtherReceiverWaiting();
            break;
        case K::checkForUpdate:
            // Tested before anything changes; otherwise pendingVersion would be cleared with no
            // check following.
            if (!effects_.checkForUpdates || !m.updater().state().hasController) break;
            call(effects_.activate);
            m.updater().set(&AppUpdater::State::pendingVersion, std::optional<std::string>());
            effects_.checkForUpdates();
            break;
        case K::installPostponedNow:
            // The first call fetches the stored operation, and the second pair of parentheses runs
            // it.
            if (m.updater().postponedInstall()) m.updater().postponedInstall()();
            break;
        case K::closeUpdated:
            m.set(&S::updatedToVersion, std::optional<std::string>());
            // In the demo only the state changes, and the effect is not called.
            if (!m.isDemo()) call(effects_.forgetUpdatedVersion);
            break;
        case K::closeInstaller:
            m.set(&S::installerVolume, std::optional<InstallerVolumeCheck::Candidate>());
            // The error goes together with the volume it belongs to, so it cannot show up beside a
            // later one.
            m.set(&S::installerEjectError, std::optional<std::string>());
            break;
        case K::ejectInstaller:
            call(effects_.ejectInstallerVolume);
            break;
        case K::moveToApplications:
            // Neither a move in progress nor a relaunch may be joined by another move.
            if (!m.state().movingToApplications && !m.state().relaunching)
                call(effects_.moveToApplications);
            break;
        case K::dismissCrash:
            m.set(&S::crashNotice, std::optional<ModelState::Date>());
            call(effects_.dismissCrashNotice);
            break;
        case K::reportCrash:
            // Dispatched rather than repeated, so that the notice and its effect are handled as in
            // a plain dismissal before the report opens.
            dispatch(PanelAction::of(K::dismissCrash));
            m.set(&S::showReport, true);
            break;
        case K::cancelRemovalWait:
            // A click that arrives after the wait has ended has nothing left to cancel.
            if (m.state().removalWaitingForReport) call(effects_.cancelRemovalWait);
            break;
        case K::closeNewDevice:
            m.set(&S::newDeviceNotice, std::optional<NewDeviceNotice>());
            break;
        case K::closeRelaunchFailed:
            m.set(&S::relaunchFailed, false);
            break;
        case K::openAtLogin:
            call(effects_.setLaunchAtLogin, true);
            // The suggestion goes away whether or not an effect was there to turn the login item
            // on.
            m.set(&S::loginSuggestionDismissed, true);
            break;
        case K::notNowLogin:
            m.set(&S::loginSuggestionDismissed, true);
            break;
    }
}

}  // namespace duvela::panel
