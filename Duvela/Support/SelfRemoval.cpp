/*
 * Runs the removal as a chain of steps on the main queue: confirm, wait for a running report, stop
 * the engine, remove what is stored, show the closing alert, quit. Each step starts the next, and
 * those that wait hold only a weak pointer, so a destroyed object ends the chain. `removing_`
 * keeps a second removal from starting and is cleared only when the report wait ends without
 * removal. Failures in the removal steps do not stop the chain: `leave` collects labels in
 * `leftBehind_`, and the closing alert is built from them.
 */
#include "Duvela/Support/SelfRemoval.h"

#include <algorithm>

#include "Duvela/Support/DuvelaRemoval.h"
#include "DuvelaMacCore/Checks/ReportBuildPolicy.h"

namespace duvela {

namespace {

// This desktop keeps no grant of its own for Duvela: what can stay behind is the firewall's entry
// for its port, which only the person (or the firewall's own tool) made.
constexpr std::string_view systemSettingsParagraph =
    "ファイアウォールの設定に残ることがあるもの：\n・Duvela のポートを通す項目\n"
    "不要なら、ファイアウォールの設定で外してください。";

}  // namespace

// Builds the question whose first button, index 0, starts the removal; `confirmRemoval` tests for
// that index, so the button order is part of the contract between the two.
SelfRemoval::Alert SelfRemoval::confirmAlert() {
    Alert alert;
    alert.style = Alert::Style::critical;
    alert.message = "Duvela を削除しますか？";
    alert.informative =
        "元に戻せません。次のものを消します。\n・登録した iPhone とつなぐための鍵（キーリング）\n"
        "・登録した iPhone の一覧\n・Duvela の設定\n・ログイン時に開く\n\n記録（ログと、Duvela "
        "のクラッシュの記録）と Duvela はゴミ箱に移して、終了します（ゴミ箱を空にすると、記録も消え"
        "ます）。\n\nファイアウォールの設定の Duvela の項目は残ることがあります。不要なら、ファイア"
        "ウォールの設定で外してください。\n\niPhone の Duvela に残るこの Mac の登録は、iPhone の "
        "Duvela の「設定」で消せます。";
    alert.buttons = {"削除", "キャンセル"};
    // Deleting takes a click: a stray Return cancels.
    alert.defaultButton = 1;
    alert.cancelButton = 1;
    return alert;
}

SelfRemoval::Alert SelfRemoval::busyAlert() {
    Alert alert;
    alert.style = Alert::Style::warning;
    alert.message = "Duvela を削除できませんでした";
    alert.informative =
        "不具合の報告を作っています。少し待ってから、もう一度「Duvela を削除…」を選んでください。";
    alert.buttons = {"OK"};
    return alert;
}

// Puts the buttons in an order that `finish` decodes by index, so both must change together:
// settings if offered, support if something was left, and quit last. With both extras quit is
// index 2; with neither it is the only button, index 0.
SelfRemoval::Alert SelfRemoval::closingAlert(const std::vector<std::string>& leftBehind,
                                             bool opensSettings) {
    Alert alert;
    const bool clean = leftBehind.empty();
    alert.style = clean ? Alert::Style::informational : Alert::Style::warning;
    alert.message = clean ? "Duvela を削除しました" : "一部を削除できませんでした";
    if (!clean) {
        for (std::size_t i = 0; i < leftBehind.size(); ++i) {
            if (i > 0) alert.informative += "\n";
            alert.informative += "・" + leftBehind[i];
        }
        alert.informative +=
            "\n\nサポートの「Duvela を削除したい」の手順で、残りを消してください。\n\n";
    }
    alert.informative += systemSettingsParagraph;
    alert.buttons.clear();
    if (opensSettings) alert.buttons.emplace_back("ファイアウォールの設定を開く");
    if (!clean) alert.buttons.emplace_back("サポートを開く");
    alert.buttons.emplace_back("終了");
    // Quit is last in every combination, so Return and Escape both choose it and open nothing.
    alert.defaultButton = alert.buttons.size() - 1;
    alert.cancelButton = alert.buttons.size() - 1;
    return alert;
}

std::shared_ptr<SelfRemoval> SelfRemoval::make(Services services) {
    return std::shared_ptr<SelfRemoval>(new SelfRemoval(std::move(services)));
}

void SelfRemoval::log(std::string_view event, LogFields fields) {
    if (services_.logger && !logClosed_) services_.logger->log(event, std::move(fields));
}

// Adds a label once and keeps the order of first failure, which is the order the closing alert
// lists them in.
void SelfRemoval::leave(std::string_view label) {
    if (std::find(leftBehind_.begin(), leftBehind_.end(), label) == leftBehind_.end())
        leftBehind_.emplace_back(label);
}

void SelfRemoval::setRemoving(bool value) {
    removing_ = value;
    if (services_.setRemoving) services_.setRemoving(value);
}

void SelfRemoval::setWaiting(bool value) {
    waitingForReport_ = value;
    if (services_.setWaitingForReport) services_.setWaitingForReport(value);
}

void SelfRemoval::confirmRemoval() {
    const Facts facts = services_.facts ? services_.facts() : Facts{};
    if (facts.demo || removing_ || !services_.showAlert) return;
    std::weak_ptr<SelfRemoval> weak = weak_from_this();
    services_.showAlert(confirmAlert(), [weak](std::size_t chosen) {
        auto self = weak.lock();
        if (!self) return;
        // Checked again because the alert is answered later, and a removal may have begun while it
        // was open.
        if (chosen == 0 && !self->removing_)
            self->removeDuvela();
        else if (chosen != 0)
            self->log("remove_duvela_cancelled");
    });
}

void SelfRemoval::cancelWait() {
    // Sets only a mark. The wait's next poll sees it and ends, and `afterReportWait` does the
    // rest; outside a wait the call does nothing.
    if (waitingForReport_) waitCancelled_ = true;
}

void SelfRemoval::removeDuvela() {
    if (removing_) return;
    setRemoving(true);
    leftBehind_.clear();
    const Facts facts = services_.facts ? services_.facts() : Facts{};
    log("remove_duvela_start", {{"accepting", facts.accepting}, {"devices", facts.devices}});
    if (!services_.reportRunning || !services_.reportRunning()) {
        stopEngine();
        return;
    }
    log("remove_duvela_waiting_report");
    // Cleared before the wait starts, so that a cancel from an earlier attempt cannot end this
    // one.
    waitCancelled_ = false;
    setWaiting(true);
    std::weak_ptr<SelfRemoval> weak = weak_from_this();
    // Polls every 100,000,000 ns (0.1 s) for up to 60,000,000,000 ns (60 s), which is room for
    // about 600 checks. Nothing has been removed yet, so giving up here costs nothing.
    ReportBuildPolicy::waitUntil(
        *services_.main, reportWaitLimitNs, reportPollNs,
        [weak](ReportBuildPolicy::Answer answer) {
            auto self = weak.lock();
            // True ends the wait. A cancel and a vanished object count as well as a finished
            // report, so `held` alone does not say that the report is done.
            answer(!self || self->waitCancelled_ || !self->services_.reportRunning());
        },
        [weak](bool held) {
            if (auto self = weak.lock()) self->afterReportWait(held);
        });
}

void SelfRemoval::afterReportWait(bool held) {
    setWaiting(false);
    log("remove_duvela_report_waited", {{"finished", held && !waitCancelled_}});
    // Tested before `held`, because a cancel also makes the condition hold and would otherwise go
    // on to the removal.
    if (waitCancelled_) {
        setRemoving(false);
        waitCancelled_ = false;
        log("remove_duvela_cancelled_while_waiting");
        return;
    }
    if (ReportBuildPolicy::decideAfterWait(held) == ReportBuildPolicy::AfterWait::stopAndAsk) {
        // Clears the flag before the alert, so the person can start the removal again once the
        // report is finished.
        setRemoving(false);
        log("remove_duvela_stopped_report_busy");
        if (services_.showAlert) services_.showAlert(busyAlert(), [](std::size_t) {});
        return;
    }
    stopEngine();
}

// Stops the pairing server, then the engine, and goes on to `removeStoredThings` exactly once,
// through either the engine's answer or the time limit. Without a stop slot it goes on at once.
void SelfRemoval::stopEngine() {
    if (services_.stopPairingServer) services_.stopPairingServer();
    if (!services_.stopAccepting) {
        removeStoredThings();
        return;
    }
    // Whichever comes first, the stop or its bound, goes on; the other finds it done.
    auto once = std::make_shared<bool>(false);
    // `once` is shared by both callbacks and read and set on the main queue, so it needs no lock.
    std::weak_ptr<SelfRemoval> weak = weak_from_this();
    auto bound = std::make_shared<platform::Timer>();
    *bound = services_.main->postAfter(stopLimitNs, [weak, once] {
        if (*once) return;
        *once = true;
        if (auto self = weak.lock()) {
            // The 15 is `stopLimitNs` in seconds, written out by hand; a change to the limit has
            // to be made here too. The removal then goes on without the engine's answer.
            self->log("remove_duvela_stop_timed_out", {{"waited_s", 15}});
            self->removeStoredThings();
        }
    });
    services_.stopAccepting([weak, once, bound] {
        auto self = weak.lock();
        if (!self) return;
        // Posted instead of run in place, so the removal starts in a main-queue turn of its own
        // and not inside the engine's callback.
        self->services_.main->post([weak, once, bound] {
            if (*once) return;
            *once = true;
            bound->cancel();
            if (auto self = weak.lock()) self->removeStoredThings();
        });
    });
}

void SelfRemoval::removeStoredThings() {
    const auto& paths = services_.paths;
    const auto& home = paths.home;

    // A login item that is not registered is skipped, so it can neither fail nor be listed as left
    // behind.
    if (services_.loginItem &&
        services_.loginItem->status() != platform::LoginItemStatus::notRegistered) {
        if (auto disabled = services_.loginItem->disable(); !disabled) {
            log("remove_duvela_login_item_failed", {{"error", disabled.error().description()}});
            leave(leftLoginItem);
        }
    }

    if (services_.keychain) {
        if (auto accounts = services_.keychain->accounts()) {
            for (const auto& account : *accounts) services_.keychain->remove(account);
        }
        // The store is read again, and this second reading decides: single removals are not
        // checked, but any account still present, or a failed reading, lists the keys as left
        // behind.
        const auto remaining = services_.keychain->accounts();
        if (!remaining) {
            log("remove_duvela_keychain_failed", {{"error", remaining.error().description()}});
            leave(leftKeychain);
        } else if (!remaining->empty()) {
            log("remove_duvela_keychain_left", {{"count", remaining->size()}});
            leave(leftKeychain);
        }
    }

    // Failures here are silent: caches and window state come back empty at the next launch.
    if (services_.trash)
        for (const auto& item : DuvelaRemoval::libraryItems(paths))
            (void)DuvelaRemoval::moveOwnItem(*services_.trash, home, item);

    // Counts only the labels so far, from the login item and the keys. Logs, crash records and the
    // application are handled after the log closes, so their failures appear only in the closing
    // alert.
    log("remove_duvela_finishing", {{"failed", leftBehind_.size()}});
    log("app_quit");
    // Closed before the logs move, so the last lines land in the file that goes to the trash.
    if (services_.logger) services_.logger->close();
    // From here on `log` drops its events, so nothing is written to the closed logger.
    logClosed_ = true;

    // An unusable folder name rules out the logs' move and the settings' deletion below; the logs
    // are then listed as left.
    const bool usableName = paths.hasUsableFolderName();
    if (!usableName || !services_.trash ||
        !DuvelaRemoval::moveOwnItem(*services_.trash, home, paths.logsFolder()))
        leave(leftLogs);

    // Every record is tried even after a failure, and however many fail, the alert gets one label.
    // Without a trash each record counts as a failure.
    std::size_t crashFailures = 0;
    for (const auto& record : DuvelaRemoval::crashCandidates(paths))
        if (!services_.trash || !DuvelaRemoval::moveOwnItem(*services_.trash, home, record.url))
            ++crashFailures;
    if (crashFailures > 0) leave(leftCrashes);

    if (usableName) {
        (void)DuvelaRemoval::deleteOwnFile(home, paths.settingsFile());
        (void)DuvelaRemoval::deleteOwnFile(home, paths.settingsLockFile());
        // The files go first, because a folder is removed only when it is empty; anything else in
        // it keeps it in place.
        DuvelaRemoval::removeOwnFolderIfEmpty(home, paths.settingsFolder());
        DuvelaRemoval::removeOwnFolderIfEmpty(home, paths.crashFolder());
        DuvelaRemoval::removeOwnFolderIfEmpty(home, paths.stateFolder());
    }

    // Only the per-user install is the application's to move; a system install stays.
    const bool installMoved =
        services_.runsFromUserInstall && services_.trash &&
        DuvelaRemoval::isRemovableInstall(paths, services_.installVerified) &&
        DuvelaRemoval::moveOwnItem(*services_.trash, home, paths.installFolder()).has_value();
    // A system install, a missing trash, a failed check and a failed move all end here, so the
    // closing alert can be a warning although everything else was removed.
    if (!installMoved) leave(leftApp);

    finish();
}

void SelfRemoval::finish() {
    const bool settings = static_cast<bool>(services_.openSystemSettings);
    const Alert alert = closingAlert(leftBehind_, settings);
    const bool listed = !leftBehind_.empty();
    std::weak_ptr<SelfRemoval> weak = weak_from_this();
    const auto quit = [weak] {
        auto self = weak.lock();
        if (!self) return;
        // Set before `terminate`, so that whoever asks `quitAllowed` during the quit already gets
        // true.
        self->quitAllowed_ = true;
        if (self->services_.terminate) self->services_.terminate();
    };
    if (!services_.showAlert) {
        quit();
        return;
    }
    services_.showAlert(alert, [weak, listed, settings, quit](std::size_t chosen) {
        auto self = weak.lock();
        if (!self) return;
        // Support sits after the settings button if there is one: index 1 with it, 0 without.
        // `listed` is needed too, because with nothing left behind that same index is the quit
        // button.
        const std::size_t support = settings ? 1 : 0;
        if (settings && chosen == 0) {
            self->services_.openSystemSettings();
        } else if (listed && chosen == support) {
            if (self->services_.openURL)
                self->services_.openURL(self->services_.siteURL + "support/#uninstall");
        }
        // Reached after every choice, so opening the settings or the support page also quits.
        quit();
    });
}

}  // namespace duvela
