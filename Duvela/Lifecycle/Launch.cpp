// The launch sequence and the screen-capture permission it reads, then the relaunch markers, the
// relaunch itself and the quit in favour of the installed copy.
#include <charconv>
#include <filesystem>

#include "Duvela/Lifecycle/LaunchPairingSteps.h"
#include "Duvela/Model/MacAppModel.h"
#include "Duvela/Model/Policies/UpdatePolicies.h"

namespace duvela {

namespace {

// Two seconds in nanoseconds, between two looks at the permission while it is missing.
constexpr std::uint64_t permissionPollNs = 2'000'000'000;

// A decimal integer with an optional sign and digits only; none on overflow.
std::optional<std::int64_t> buildNumberOf(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string_view digits = text;
    // Only one sign is dropped, so "+-5" still fails the digit check below.
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (const char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::int64_t value = 0;
    // from_chars takes a minus but refuses a plus, so a plus is stepped over: "+42" is parsed from
    // the 4, "-42" from its sign.
    const char* first = text.data() + (text.front() == '+' ? 1 : 0);
    const auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
    // A number past 64 bits, such as 9223372036854775808, passes the digit check and is refused
    // here.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

bool MacAppModel::hasArgument(std::string_view argument) const {
    for (const auto& a : services_.arguments)
        if (a == argument) return true;
    return false;
}

// Runs the launch in a fixed order: updater hooks first, then the relaunch marker, the pairing
// steps, the permission reading, and last the decision to accept. That decision needs both the
// marker and a fresh permission reading, so neither may move below it.
void MacAppModel::finishLaunching() {
    if (isDemo()) return;
    reapplySettings();
    set(&ModelState::hasLaunched, true);

    std::weak_ptr<MacAppModel> weak = weak_from_this();
    // The hooks hold the model weakly, because the updater that keeps them belongs to the model
    // itself; a strong pointer would keep the model alive for good.
    updater_.setOnWillRelaunch([weak] {
        auto model = weak.lock();
        if (!model) return;
        model->set(&ModelState::quitReason, std::string("macRelaunch"));
        model->markAcceptAfterRelaunch();
        model->log("update_relaunch", {{"accepting", model->state_.accepting}});
    });
    updater_.setLog([weak](std::string_view event, LogFields fields) {
        if (auto model = weak.lock()) model->log(event, std::move(fields));
    });
    updater_.setRelaunchWouldInterrupt([weak] {
        auto model = weak.lock();
        return model && UpdateRelaunchPolicy::wouldInterrupt(model->state_.phase.kind());
    });

    detectAppUpdate();
    // Reading the marker also removes it, so the answer is kept for the start decision further
    // down.
    const bool relaunchDue = acceptAfterRelaunchDue();
    if (relaunchDue) log("accept_after_relaunch");

    startPathMonitor();
    refreshLoginItemStatus();
    if (services_.reportsFolder) {
        std::error_code ignored;
        // With an error code the removal does not throw, so a folder that cannot be deleted does
        // not stop the launch.
        std::filesystem::remove_all(*services_.reportsFolder, ignored);
    }

    if (auto& steps = services_.pairingSteps) {
        steps->macPairingID();
        steps->purgeLegacyLinkKeys();
        const auto stored =
            settings_.store() ? settings_.store()->value(PairingRegistry::formatKey) : std::nullopt;
        const auto format = PairingRegistry::storedFormat(stored);
        // Migration needs a format that was read and is below the current one; an empty result
        // goes to reconciliation like an up-to-date format.
        if (format && *format < PairingRegistry::currentFormat)
            steps->migratePairing();
        else
            steps->reconcilePairedDevices();
        steps->restorePendingReplacements();
    }

    const bool misplaced = services_.runsFromMisplacedCopy && services_.runsFromMisplacedCopy();
    set(&ModelState::runningFromMisplacedCopy, misplaced);
    if (misplaced) log("misplaced_copy", {{"path", services_.bundlePath}});
    const auto movedAt = settings_.date("movedToApplicationsAt");
    // Removed whatever its age, so a move is judged by one launch only. If this copy is still
    // misplaced shortly after the move, the move did not work.
    settings_.remove("movedToApplicationsAt");
    if (misplaced && RelaunchRecovery::isRecent(movedAt, now())) {
        set(&ModelState::moveToApplicationsFailed, true);
        log("misplaced_after_move", {{"path", services_.bundlePath}});
    }

    checkScreenCaptureAccess();
    refreshPointerPermission();
    // A due relaunch marker starts accepting even when accepting on launch is off. Either way the
    // permission must be there and the welcome done, unless the argument skips it.
    if (state_.hasScreenCapture && (relaunchDue || state_.acceptOnLaunch) &&
        (!needsWelcome() || hasArgument("--no-welcome"))) {
        cancelPendingAcceptStart();
        startAccepting(true, "macStopped");
    }
    checkFirewall(true);
    if (!state_.hasScreenCapture) startPermissionTimer();
    updateRefreshPlan();
}

// Compares this build with the one recorded at the last launch. Without a readable build number
// nothing is recorded, and the earlier record stays.
void MacAppModel::detectAppUpdate() {
    if (!services_.buildNumber || !services_.shortVersion) return;
    const auto build = buildNumberOf(*services_.buildNumber);
    if (!build) return;
    const auto last = settings_.integer("lastLaunchedBuild");
    // With 41 recorded, build 42 is an update; 42 again or 40 is not. With no record, a welcome
    // already shown means the program ran here before, so that counts as an update from an unknown
    // build.
    const bool updated = last ? *last < *build : state_.didShowWelcome;
    if (updated) {
        settings_.setString("updatedToVersion", *services_.shortVersion);
        log("app_updated",
            {{"from_build", last ? JSONValue(*last) : JSONValue(nullptr)}, {"to_build", *build}});
    }
    // Stored after a step back too: running 41 after 42 records 41, and the next start of 42
    // counts as an update again.
    settings_.setInteger("lastLaunchedBuild", *build);
    set(&ModelState::updatedToVersion, settings_.string("updatedToVersion"));
}

// Reads the permission and acts only when it differs from the known state, so the timer and other
// callers may repeat it freely. A grant ends the polling and may start accepting; a loss restarts
// the polling and stops accepting.
void MacAppModel::checkScreenCaptureAccess() {
    if (isDemo()) return;
    const bool granted = services_.screenCaptureGranted && services_.screenCaptureGranted();
    if (granted != state_.hasScreenCapture) {
        set(&ModelState::hasScreenCapture, granted);
        log("screen_capture_access", {{"granted", granted}});
        if (granted) {
            permissionTimer_.cancel();
            if (state_.acceptOnLaunch && !state_.accepting &&
                (!needsWelcome() || hasArgument("--no-welcome"))) {
                cancelPendingAcceptStart();
                startAccepting(true, "macStopped");
            }
            // The flag is set at the end of the first reading, so a permission already present at
            // launch does not count as newly granted.
            if (state_.permissionReadOnce && onScreenCaptureGranted) onScreenCaptureGranted();
        } else {
            startPermissionTimer();
            if (state_.accepting) {
                log("accept_stopped_permission_revoked");
                cancelPendingAcceptStart();
                startAccepting(false, "macStopped");
            }
        }
    }
    set(&ModelState::permissionReadOnce, true);
}

void MacAppModel::startPermissionTimer() {
    // An active timer is left alone, so callers need not check whether polling already runs.
    if (permissionTimer_.isActive() || !services_.main) return;
    std::weak_ptr<MacAppModel> weak = weak_from_this();
    permissionTimer_ = services_.main->postRepeating(permissionPollNs, permissionPollNs, [weak] {
        if (auto model = weak.lock()) model->checkScreenCaptureAccess();
    });
}

// A missing permission brings the welcome back even for someone who has paired. With the
// permission there, one earlier pairing is enough; otherwise the welcome must have been seen while
// it was granted.
bool MacAppModel::needsWelcome() const {
    if (!state_.didShowWelcome || !state_.hasScreenCapture) return true;
    if (hasPairedOnce()) return false;
    return !state_.welcomeSeenWithPermission;
}

void MacAppModel::handlePowerStateChange() {
    const bool lowPower = lowPowerMode();
    log("low_power_mode", {{"on", lowPower}});
    updateRefreshPlan();
}

void MacAppModel::handleWorkspaceSleep(bool screensSleep) {
    if (expirePairing) expirePairing(screensSleep ? "screens_sleep" : "session_inactive");
}

// MARK: relaunch

void MacAppModel::markAcceptAfterRelaunch() {
    if (isDemo()) return;
    // A start still pending or an existing engine counts as accepting, so a relaunch in the middle
    // of a start does not lose it.
    if (state_.accepting || pendingAcceptStart_ != 0 || engine_)
        settings_.setDate("acceptAfterRelaunchAt", now());
}

bool MacAppModel::acceptAfterRelaunchDue() {
    if (isDemo()) return false;
    // A value that is not a date is not this program's marker: it stays where it is.
    const auto marker = settings_.date("acceptAfterRelaunchAt");
    if (!marker) return false;
    // Removed before its age is judged, so a stale marker cannot act on a later launch.
    settings_.remove("acceptAfterRelaunchAt");
    return RelaunchRecovery::isRecent(marker, now());
}

void MacAppModel::relaunch() {
    // Marked before the stop, while the model still shows that it was accepting.
    markAcceptAfterRelaunch();
    std::weak_ptr<MacAppModel> weak = weak_from_this();
    stopAccepting(false, "macRelaunch", [weak] {
        auto model = weak.lock();
        if (!model) return;
        if (!model->services_.openNewInstance) {
            model->finishRelaunch(false, "no way to start a new copy");
            return;
        }
        model->services_.openNewInstance([weak](bool opened, std::optional<std::string> error) {
            if (auto model = weak.lock()) model->finishRelaunch(opened, std::move(error));
        });
    });
}

// This copy quits only once the new one has opened; otherwise it stays and recovers. The log is
// closed after its last entry and before terminating.
void MacAppModel::finishRelaunch(bool opened, std::optional<std::string> error) {
    if (!opened) {
        handleRelaunchFailure(std::move(error));
        return;
    }
    log("app_relaunch_opened");
    log("app_quit");
    if (logger_) logger_->close();
    if (services_.terminate) services_.terminate();
}

void MacAppModel::handleRelaunchFailure(std::optional<std::string> error) {
    log("app_relaunch_failed", {{"error", error ? JSONValue(*error) : JSONValue(nullptr)}});
    // This copy goes on running, so the markers meant for the next one are withdrawn; a later
    // ordinary launch would otherwise act on them.
    settings_.remove("acceptAfterRelaunchAt");
    settings_.remove("movedToApplicationsAt");
    set(&ModelState::relaunching, false);
    set(&ModelState::relaunchFailed, true);
    // Read again first, because the decision below depends on the current permission. The gate is
    // reset only after its earlier accepting state has been used.
    checkScreenCaptureAccess();
    const auto decision =
        RelaunchRecovery::afterFailure(state_.acceptGate.acceptingBefore, state_.hasScreenCapture);
    set(&ModelState::acceptGate, RelaunchRecovery::Gate{});
    if (decision.watchPermission) startPermissionTimer();
    if (decision.resumeAccepting) {
        cancelPendingAcceptStart();
        startAccepting(true, "macStopped");
    }
}

void MacAppModel::prepareQuitForSwitch() {
    if (isDemo() || !state_.runningFromMisplacedCopy) return;
    const auto marker = settings_.date("switchToApplicationsAt");
    if (!marker) return;
    // The marker is used up even when it is too old to act on. A recent one leaves the accept
    // marker for the copy that takes over.
    settings_.remove("switchToApplicationsAt");
    if (!RelaunchRecovery::isRecent(marker, now())) return;
    set(&ModelState::quitReason, std::string("macRelaunch"));
    markAcceptAfterRelaunch();
    log("switch_to_applications_quit", {{"accepting", state_.accepting}});
}

}  // namespace duvela
