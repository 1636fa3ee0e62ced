/*
 * Stands between an update driver and the AppUpdater state that the application reads. Calls from
 * the driver become state changes, log entries and yes-or-no answers, while the application's
 * wishes go back to the driver once start has run. A failed download is noted first and weighed
 * when the cycle finishes, which may lead to another check through the main queue. A relaunch that
 * would interrupt can be put off by keeping the driver's install function in the updater. Without
 * a driver, checks do nothing and canCheck is false.
 */
#include "Duvela/Support/UpdateFrontEnd.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "Duvela/Model/Policies/UpdatePolicies.h"

namespace duvela {

namespace {

// Splits a dotted version into numbers, or gives none when any part is not a plain number: "1.10"
// becomes 1 and 10, while "", "1..2", "1." and "1.2-beta" are rejected.
std::optional<std::vector<long long>> versionParts(std::string_view text) {
    std::vector<long long> parts;
    while (true) {
        const auto dot = text.find('.');
        const auto part = text.substr(0, dot);
        long long value = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        // from_chars stops at the first character it cannot use, so the end must be compared to
        // catch "2-beta"; a number too large for long long arrives as an error.
        if (part.empty() || error != std::errc{} || end != part.data() + part.size() || value < 0)
            return std::nullopt;
        parts.push_back(value);
        if (dot == std::string_view::npos) return parts;
        text.remove_prefix(dot + 1);
    }
}

}  // namespace

bool isNewerVersion(std::string_view candidate, std::string_view running) {
    const auto a = versionParts(candidate);
    const auto b = versionParts(running);
    if (!a) return false;
    if (!b) return true;  // the running build has no release number: any release is newer
    const std::size_t n = std::max(a->size(), b->size());
    for (std::size_t i = 0; i < n; ++i) {
        const long long x = i < a->size() ? (*a)[i] : 0;
        const long long y = i < b->size() ? (*b)[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

// Unlike isNewerVersion it takes no side when either text is unreadable, but answers none; 1.2 and
// 1.2.0 are equal.
std::optional<std::strong_ordering> compareVersions(std::string_view a, std::string_view b) {
    const auto x = versionParts(a);
    const auto y = versionParts(b);
    if (!x || !y) return std::nullopt;
    for (std::size_t i = 0; i < std::max(x->size(), y->size()); ++i) {
        const long long p = i < x->size() ? (*x)[i] : 0;
        const long long q = i < y->size() ? (*y)[i] : 0;
        if (p != q) return p <=> q;
    }
    return std::strong_ordering::equal;
}

std::shared_ptr<UpdateFrontEnd> UpdateFrontEnd::make(AppUpdater& updater, Services services) {
    auto frontEnd =
        std::shared_ptr<UpdateFrontEnd>(new UpdateFrontEnd(updater, std::move(services)));
    std::weak_ptr<UpdateFrontEnd> weak = frontEnd;
    // The callback holds the front end weakly, so the updater does not keep it alive. The passed
    // value is ignored, because applyAutomaticallyChecks reads the wish from the state.
    updater.applyAutomaticallyChecks = [weak](bool) {
        if (auto self = weak.lock()) self->applyAutomaticallyChecks();
    };
    return frontEnd;
}

void UpdateFrontEnd::log(std::string_view event, LogFields fields) {
    if (const auto& hook = updater_.log()) hook(event, std::move(fields));
}

// Needs a driver, which it uses unchecked; callers test for one first.
void UpdateFrontEnd::mirror() {
    const auto& driver = services_.driver;
    updater_.set(&AppUpdater::State::canCheck, driver->canCheckForUpdates());
    updater_.set(&AppUpdater::State::lastCheck, driver->lastUpdateCheckDate());
}

void UpdateFrontEnd::start() {
    if (started_) return;
    // Set even without a driver, so a second call returns early; the other methods therefore test
    // the driver as well as started_.
    started_ = true;
    if (!services_.driver) {
        updater_.set(&AppUpdater::State::canCheck, false);
        return;
    }
    services_.driver->start(this);
    std::weak_ptr<UpdateFrontEnd> weak = weak_from_this();
    updater_.setQuitInstall([weak] {
        if (auto self = weak.lock()) self->services_.driver->installOnQuit();
    });
    updater_.set(&AppUpdater::State::hasController, true);
    mirror();
    // Read from the driver once, here; later changes go the other way, through
    // applyAutomaticallyChecks, and mirror leaves this value out.
    updater_.set(&AppUpdater::State::automaticallyChecks,
                 services_.driver->automaticallyChecksForUpdates());
}

void UpdateFrontEnd::driverStateChanged() {
    std::weak_ptr<UpdateFrontEnd> weak = weak_from_this();
    // Posted, so the driver is read and perhaps asked for a check in a task of its own, not from
    // within its callback.
    services_.main->post([weak] {
        auto self = weak.lock();
        if (!self || !self->services_.driver) return;
        self->mirror();
        self->checkForUpdates();
    });
}

// Starts a check only when the recheck state calls for one, which makes it fit to run after every
// driver change; checkNow asks the driver directly.
void UpdateFrontEnd::checkForUpdates() {
    if (!services_.driver || !started_) return;
    auto recheck = updater_.state().recheck;
    const bool start = recheck.settle(services_.driver->canCheckForUpdates(),
                                      services_.driver->sessionInProgress(), services_.nowS());
    // Stored before the early return, so whatever settle changed in the copy is kept even when no
    // check starts.
    updater_.set(&AppUpdater::State::recheck, recheck);
    if (!start) return;
    log("update_recheck_started");
    services_.driver->checkForUpdates();
}

void UpdateFrontEnd::checkNow() {
    if (!services_.driver || !started_) return;
    services_.driver->checkForUpdates();
}

void UpdateFrontEnd::applyAutomaticallyChecks() {
    if (!services_.driver || !started_) return;
    const bool wanted = updater_.state().automaticallyChecks;
    // Only a difference is written, so a value that start has just read from the driver is not set
    // on it again.
    if (services_.driver->automaticallyChecksForUpdates() != wanted)
        services_.driver->setAutomaticallyChecksForUpdates(wanted);
}

bool UpdateFrontEnd::noteScheduledUpdate(const UpdateItem& item, bool inImmediateFocus) {
    const bool shown = ScheduledUpdatePolicy::showsScheduledUpdate(item.critical, inImmediateFocus);
    if (item.critical)
        log("update_critical_found", {{"version", item.displayVersion}, {"shown", shown}});
    return shown;
}

// Whether the version is remembered as pending depends on who shows it and on how critical it is;
// otherwise the earlier pending values stay.
void UpdateFrontEnd::noteUpdateShown(bool driverShowsIt, const UpdateItem& item) {
    if (!ScheduledUpdatePolicy::keepsPending(driverShowsIt, item.critical)) return;
    updater_.set(&AppUpdater::State::pendingVersion,
                 std::optional<std::string>(item.displayVersion));
    updater_.set(&AppUpdater::State::pendingCritical, item.critical);
}

void UpdateFrontEnd::clearPending() {
    updater_.set(&AppUpdater::State::pendingVersion, std::optional<std::string>());
    updater_.set(&AppUpdater::State::pendingCritical, false);
}

void UpdateFrontEnd::willRelaunch() {
    log("update_will_relaunch");
    if (const auto& hook = updater_.onWillRelaunch()) hook();
}

bool UpdateFrontEnd::postponeRelaunch(const UpdateItem& item, std::function<void()> install) {
    const auto& interrupt = updater_.relaunchWouldInterrupt();
    // Without an interrupt hook the relaunch counts as interrupting nothing.
    const bool postpone =
        UpdateRelaunchPolicy::shouldPostpone(interrupt && interrupt(), item.critical);
    log("update_relaunch_postpone", {{"version", item.displayVersion}, {"postponed", postpone}});
    if (postpone) {
        updater_.set(&AppUpdater::State::postponedVersion,
                     std::optional<std::string>(item.displayVersion));
        // The driver now waits for this function to be called. When the answer is false it is not
        // kept, and the driver installs by itself.
        updater_.setPostponedInstall(std::move(install));
        // The version is now held as postponed, so it must not stay listed as pending too.
        clearPending();
    }
    return postpone;
}

void UpdateFrontEnd::installPostponedUpdate() {
    updater_.installPostponedUpdate();
}

void UpdateFrontEnd::installPostponedOrRelaunch(bool relaunching, bool shuttingDown, bool removing,
                                                const std::function<void()>& relaunch) {
    if (relaunching) return;
    // A waiting update takes the place of the plain relaunch; the relaunch callback runs only when
    // none may be installed now.
    if (UpdateRelaunchPolicy::mayInstallPostponedNow(updater_.state().postponedVersion.has_value(),
                                                     shuttingDown, removing)) {
        log("update_postponed_install", {{"reason", "relaunch"}});
        updater_.installPostponedUpdate();
        return;
    }
    if (relaunch) relaunch();
}

void UpdateFrontEnd::downloadFailed(const UpdateItem& item, int errorCode) {
    auto recheck = updater_.state().recheck;
    // Only noted here; finishUpdateCycle decides from it whether to check again.
    recheck.noteFailure();
    updater_.set(&AppUpdater::State::recheck, recheck);
    log("update_download_failed", {{"version", item.displayVersion}, {"error", errorCode}});
}

void UpdateFrontEnd::finishUpdateCycle(int checkKind) {
    auto recheck = updater_.state().recheck;
    const bool pending = recheck.finishCycle(checkKind, services_.nowS());
    updater_.set(&AppUpdater::State::recheck, recheck);
    if (!pending) return;
    log("update_recheck_after_download_failure");
    std::weak_ptr<UpdateFrontEnd> weak = weak_from_this();
    // Checks again in a later task, after the driver's report of the finished cycle;
    // checkForUpdates still asks settle before starting.
    services_.main->post([weak] {
        if (auto self = weak.lock()) self->checkForUpdates();
    });
}

// The version is tested first, so the signature check is not run on a copy that is not newer: with
// 1.4.0 running, 1.4 is refused as not_newer. A missing copyVerified refuses every copy.
bool UpdateFrontEnd::mayInstall(const UpdateItem& item) {
    std::string_view reason;
    if (!isNewerVersion(item.displayVersion, services_.runningVersion))
        reason = "not_newer";
    else if (!services_.copyVerified || !services_.copyVerified(item.staged))
        reason = "signature";
    if (reason.empty()) return true;
    log("update_refused", {{"version", item.displayVersion}, {"reason", reason}});
    return false;
}

}  // namespace duvela
