/*
 * Looks for an update in the feed, downloads and verifies it, and swaps it into the install
 * folder. One session at a time goes from checking through found, downloading and ready to
 * installing, with postponed in between when the delegate holds the relaunch back. Network and
 * file work runs on the work queue with copies of what it needs and posts its result to the main
 * queue, where the session changes. Results carry the session's generation, so one for an ended
 * session is dropped. start() must come first, because it sets the delegate the other steps call.
 */
#include "Duvela/Support/FeedUpdateDriver.h"

#include <stdlib.h>

#include <future>
#include <thread>

#include "Duvela/Support/MoveToApplications.h"
#include "Duvela/Support/UpdateFrontEnd.h"

namespace duvela {

namespace fs = std::filesystem;

namespace {

// Whether this system (its C library's version) is at least the item's minimum system. An item
// that names one is offered only where the system's version is known and not older.
bool runsOnThisSystem(const platform::UpdateFeedItem& item, std::string_view system) {
    if (item.minimumSystem.empty()) return true;
    if (system.empty()) return false;
    // Asked the other way round, so that an equal version passes: a minimum of 2.38 refuses system
    // 2.35 and accepts 2.38 and 2.39.
    return !isNewerVersion(item.minimumSystem, system);
}

// The newest item newer than `running` that runs on `system`, leaving out `skipped`.
std::optional<platform::UpdateFeedItem> newestItem(
    const std::vector<platform::UpdateFeedItem>& items, std::string_view running,
    std::string_view system, const std::optional<std::string>& skipped) {
    // The feed's order does not matter. With 1.2 running, 1.5 skipped and a feed of 1.3, 1.5 and
    // 1.4, first 1.3 is kept, 1.5 is passed over and 1.4 then replaces 1.3. Skipping compares the
    // exact version, so a later release is offered again.
    std::optional<platform::UpdateFeedItem> best;
    for (const auto& item : items) {
        if (!isNewerVersion(item.version, running) || !runsOnThisSystem(item, system)) continue;
        if (skipped && item.version == *skipped) continue;
        if (!best || isNewerVersion(item.version, best->version)) best = item;
    }
    return best;
}

std::uint64_t nanoseconds(std::chrono::system_clock::duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    // A due time in the past gives a negative span; cast to unsigned it would become an enormous
    // delay instead of none.
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// A folder of the session's own beside the install, so that the swap stays on one file system.
std::expected<fs::path, UpdateRefusal> makeStage(const fs::path& installFolder) {
    std::error_code error;
    fs::create_directories(installFolder.parent_path(), error);
    // For an install at /opt/x/App this gives /opt/x/.App-update- and six characters that mkdtemp
    // fills in. start() clears leftovers by the same prefix, so the two must change together.
    std::string pattern =
        (installFolder.parent_path() / ("." + installFolder.filename().string() + "-update-XXXXXX"))
            .string();
    // When the parent could not be made, mkdtemp is not tried and the reason comes from error;
    // otherwise it comes from errno.
    if (error || ::mkdtemp(pattern.data()) == nullptr)
        return std::unexpected(UpdateRefusal{UpdateRefusal::Kind::download,
                                             error ? error.message() : std::strerror(errno)});
    return fs::path(pattern);
}

// The staged copy, verified once more as it is copied beside the install, takes the install's place
// in one step; the old copy goes to the trash.
std::expected<void, std::string> swapIn(const fs::path& staged, const fs::path& install,
                                        const platform::BundleSignature& signature,
                                        const std::shared_ptr<platform::Trash>& trash) {
    // The old copy goes to the trash, so without a trash nothing is swapped. The short texts
    // returned here end up as the reason in the log and in the failure shown.
    if (!trash) return std::unexpected(std::string("trash"));
    std::error_code error;
    // Looks at the install without following links, so a link there counts as existing even when
    // its target is gone.
    const bool exists = fs::exists(fs::symlink_status(install, error));
    const Verifier verified = [signature](const fs::path& folder) {
        return signature.hasSameSigner(folder);
    };
    auto swapped = installIntoApplications(true, exists, install, staged, verified, *trash,
                                           RefusedTrash::keepBeside);
    if (!swapped) return std::unexpected(swapped.error().description());
    // A call that succeeds can still report a signature that did not hold, and that counts as a
    // failed install too.
    if (!swapped->signatureOK) return std::unexpected(std::string("signature"));
    return {};
}

}  // namespace

std::shared_ptr<FeedUpdateDriver> FeedUpdateDriver::make(Services services) {
    // The window's actions need a weak pointer to the driver, which exists only once the shared
    // pointer does; so they are set here and not in the constructor.
    auto driver = std::shared_ptr<FeedUpdateDriver>(new FeedUpdateDriver(std::move(services)));
    if (driver->services_.windows) {
        std::weak_ptr<FeedUpdateDriver> weak = driver;
        // Wraps a method for the window. A click that comes after the driver is gone finds no
        // driver to lock and does nothing.
        const auto call = [weak](void (FeedUpdateDriver::*action)()) {
            return [weak, action] {
                if (auto self = weak.lock()) ((*self).*action)();
            };
        };
        UpdateWindowActions actions;
        actions.install = call(&FeedUpdateDriver::install);
        actions.later = call(&FeedUpdateDriver::later);
        actions.skip = call(&FeedUpdateDriver::skip);
        actions.cancel = call(&FeedUpdateDriver::cancel);
        actions.relaunch = call(&FeedUpdateDriver::relaunch);
        actions.retry = call(&FeedUpdateDriver::retry);
        actions.openReleaseNotes = driver->services_.openURL;
        driver->services_.windows->setActions(std::move(actions));
    }
    return driver;
}

FeedUpdateDriver::FeedUpdateDriver(Services services) : services_(std::move(services)) {
    if (!services_.now) services_.now = [] { return std::chrono::system_clock::now(); };
}

void FeedUpdateDriver::log(std::string_view event, LogFields fields) {
    if (services_.logger) services_.logger->log(event, std::move(fields));
}

void FeedUpdateDriver::start(UpdateDriverDelegate* delegate) {
    // The first delegate stays for the driver's life, and a second start changes nothing. It is
    // held as a plain pointer, so it must outlive the calls made through it.
    if (delegate_) return;
    delegate_ = delegate;
    if (const auto& store = services_.settings) {
        // A missing value, or one of another type, leaves the default in place. The last check is
        // kept as seconds since 1970 in a floating-point number, as feedRead() writes it.
        if (const auto value = store->value(automaticKey); value && value->asBool())
            automatic_ = *value->asBool();
        if (const auto value = store->value(lastCheckKey); value && value->asReal())
            lastCheck_ = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::duration<double>(*value->asReal())));
    }
    // A run that ended mid-session (a crash, a quit that installed the waiting update or could
    // not) left its download beside the install, and a swap cut off by the quit's bound its
    // staged copy or the old copy on its way to the trash; no session of this run has started
    // yet.
    services_.work->post([install = services_.installFolder, trash = services_.trash] {
        if (trash) clearUnfinishedSwaps(install, *trash);
        const std::string prefix = "." + install.filename().string() + "-update-";
        std::error_code error;
        for (fs::directory_iterator it(install.parent_path(), error), end; !error && it != end;
             it.increment(error)) {
            // Separate from the loop's own error, so that one folder that cannot be removed does
            // not end the clearing of the others.
            std::error_code ignored;
            if (it->path().filename().string().starts_with(prefix))
                fs::remove_all(it->path(), ignored);
        }
    });
    scheduleNext();
}

bool FeedUpdateDriver::canCheckForUpdates() const {
    return delegate_ != nullptr && !session_;
}

std::optional<std::chrono::system_clock::time_point> FeedUpdateDriver::lastUpdateCheckDate() const {
    return lastCheck_;
}

void FeedUpdateDriver::setAutomaticallyChecksForUpdates(bool value) {
    automatic_ = value;
    if (services_.settings) (void)services_.settings->set(automaticKey, value);
    scheduleNext();
}

void FeedUpdateDriver::scheduleNext() {
    // Cancelled before the conditions are looked at, so that turning automatic checks off also
    // drops a timer already set. No timer runs during a session; endSession() comes back here to
    // set the next one.
    timer_.cancel();
    if (!automatic_ || !delegate_ || session_) return;
    // The first check of a run waits some minutes, so that it never slows the start.
    std::uint64_t delay = firstCheckDelayNs;
    // Waits for what is left of the interval since the last check, but never less than the first
    // delay. An overdue check has nothing left, so the first delay alone applies.
    if (lastCheck_)
        delay = std::max(delay, nanoseconds(*lastCheck_ + checkInterval - services_.now()));
    std::weak_ptr<FeedUpdateDriver> weak = weak_from_this();
    timer_ = services_.main->postAfter(delay, [weak] {
        if (auto self = weak.lock()) self->scheduledCheck();
    });
}

void FeedUpdateDriver::scheduledCheck() {
    if (!automatic_ || session_) return;
    // Kind 1 is a scheduled check and kind 0 one the person asked for.
    beginCheck(1);
}

void FeedUpdateDriver::checkForUpdates() {
    if (!delegate_) return;
    if (session_) {
        // A second ask brings the session's window back to the front.
        if (session_->shown) showWindow(windowKind());
        return;
    }
    beginCheck(0);
}

UpdateWindowState::Kind FeedUpdateDriver::windowKind() const {
    using K = UpdateWindowState::Kind;
    // Without a session this falls back to checking, though checkForUpdates() asks only while
    // there is one.
    switch (session_ ? session_->step : Step::checking) {
        case Step::checking:
            return K::checking;
        case Step::found:
            return K::found;
        case Step::downloading:
            return K::downloading;
        case Step::ready:
        // Installing has no window of its own, so it goes on showing the ready one.
        case Step::installing:
            return K::ready;
        case Step::postponed:
            return K::postponed;
    }
    return K::checking;
}

void FeedUpdateDriver::beginCheck(int checkKind) {
    timer_.cancel();
    session_ = Session{};
    // A new number for each session is what lets a late result be told from one that belongs to
    // the present session.
    session_->generation = ++generation_;
    session_->checkKind = checkKind;
    // A check the person asked for shows its window from the start. A scheduled one stays out of
    // sight until feedRead() has an update and the delegate agrees to show it.
    session_->shown = checkKind == 0;
    log("update_check", {{"kind", checkKind}});
    if (session_->shown) showWindow(UpdateWindowState::Kind::checking);
    delegate_->driverStateChanged();
    std::weak_ptr<FeedUpdateDriver> weak = weak_from_this();
    services_.work->post([weak, generation = session_->generation, url = services_.feedURL,
                          fetcher = services_.fetcher, main = services_.main] {
        // Stands as the result when there is no fetcher; otherwise a branch below replaces it with
        // the items or with the refusal of the step that failed.
        std::expected<std::vector<platform::UpdateFeedItem>, UpdateRefusal> items =
            std::unexpected(UpdateRefusal{UpdateRefusal::Kind::feed, "no feed"});
        if (fetcher) {
            platform::FetchLimits limits;
            limits.maxBytes = platform::maxUpdateFeedBytes;
            limits.totalTimeoutS = feedTimeoutS;
            auto text = fetcher->fetchText(url, limits);
            if (!text) {
                auto refusal = refusalOf(text.error());
                // A feed that does not fit its bound is no feed of ours.
                if (refusal.kind == UpdateRefusal::Kind::oversized)
                    refusal.kind = UpdateRefusal::Kind::feed;
                items = std::unexpected(refusal);
            } else if (auto parsed = platform::parseUpdateFeed(*text); parsed) {
                items = std::move(*parsed);
            } else {
                items = std::unexpected(refusalOf(parsed.error()));
            }
        }
        // The session belongs to the main queue, so the work task hands the items over rather than
        // using the driver itself.
        main->post([weak, generation, items = std::move(items)]() mutable {
            if (auto self = weak.lock()) self->feedRead(generation, std::move(items));
        });
    });
}

void FeedUpdateDriver::feedRead(
    std::uint64_t generation,
    std::expected<std::vector<platform::UpdateFeedItem>, UpdateRefusal> items) {
    // Cancelling a check ends its session while the fetch may still be running; its result then
    // arrives here and is dropped.
    if (!session_ || session_->generation != generation) return;
    if (!items) {
        fail(items.error(), false);
        return;
    }
    // Set only once a feed was read. A failed check keeps the earlier date, so it does not put off
    // the next scheduled check by a whole interval.
    lastCheck_ = services_.now();
    if (services_.settings)
        (void)services_.settings->set(
            lastCheckKey, std::chrono::duration<double>(lastCheck_->time_since_epoch()).count());
    // The date shows in the update block while the session goes on.
    delegate_->driverStateChanged();
    std::optional<std::string> skipped;
    // A skipped version is left out of scheduled checks only: a person who asks is offered it
    // again.
    if (session_->checkKind != 0 && services_.settings)
        if (const auto value = services_.settings->value(skippedKey); value && value->asString())
            skipped = *value->asString();
    auto item = newestItem(*items, services_.runningVersion, services_.systemVersion, skipped);
    log("update_check_done", {{"found", item ? item->version : std::string()}});
    if (!item) {
        // Shown before the session ends, since the session holds whether a window is wanted. The
        // window stays open afterwards, and later() can close it without a session.
        if (session_->shown) showWindow(UpdateWindowState::Kind::upToDate);
        endSession();
        return;
    }
    session_->item = std::move(item);
    session_->step = Step::found;
    const UpdateItem found = updateItem();
    if (session_->checkKind != 0) {
        // The delegate decides whether a scheduled find gets a window. When it declines, the
        // session ends without a download, and a later check has to find the item anew.
        session_->shown = delegate_->noteScheduledUpdate(found, false);
        delegate_->noteUpdateShown(session_->shown, found);
        if (!session_->shown) {
            // The panel announces it; the person's next check shows it.
            endSession();
            return;
        }
    } else {
        delegate_->noteUpdateShown(true, found);
    }
    showWindow(UpdateWindowState::Kind::found);
}

UpdateItem FeedUpdateDriver::updateItem() const {
    UpdateItem item;
    if (!session_ || !session_->item) return item;
    item.displayVersion = session_->item->displayVersion;
    item.critical = session_->item->critical;
    // Empty until prepared() has stored the unpacked copy, so the delegate gets no path for an
    // item that was merely found.
    item.staged = session_->staged;
    return item;
}

void FeedUpdateDriver::install() {
    // A second click arrives when the step is already downloading and is ignored, so one session
    // starts one download.
    if (!session_ || session_->step != Step::found) return;
    delegate_->clearPending();
    download();
}

void FeedUpdateDriver::download() {
    session_->step = Step::downloading;
    session_->received = 0;
    // The flag is shared with the work task, which hands it to the fetcher; that is how cancel()
    // on the main queue reaches a transfer under way.
    session_->cancelled->store(false);
    session_->shown = true;
    showWindow(UpdateWindowState::Kind::downloading);
    log("update_download",
        {{"version", session_->item->version}, {"bytes", session_->item->length}});
    std::weak_ptr<FeedUpdateDriver> weak = weak_from_this();
    services_.work->post([weak, generation = session_->generation, item = *session_->item,
                          cancelled = session_->cancelled, fetcher = services_.fetcher,
                          main = services_.main, install = services_.installFolder,
                          signature = services_.signature, running = services_.runningVersion] {
        // Each way out of the task goes through here, so a download that could not start, failed
        // or succeeded ends in one call of prepared(). The stage goes along with it; it is empty
        // when none was made.
        const auto reply = [&](std::expected<fs::path, UpdateRefusal> result, fs::path stage) {
            main->post([weak, generation, result = std::move(result), stage] {
                auto self = weak.lock();
                if (!self) return;
                // The stage is stored before prepared() runs, because a failure there removes the
                // folder through the session.
                if (self->session_ && self->session_->generation == generation)
                    self->session_->stage = stage;
                self->prepared(generation, result);
            });
        };
        const auto stage = makeStage(install);
        if (!stage) return reply(std::unexpected(stage.error()), {});
        const fs::path archive = *stage / "update.tar.gz";
        platform::FetchLimits limits;
        // The length the feed states is the bound, so a longer archive is not taken in whole.
        limits.maxBytes = item.length;
        // A slow line may take long for the whole archive; a stalled one is cut by the stall limit.
        limits.totalTimeoutS = archiveTimeoutS;
        std::uint64_t shownPercent = 0;
        const auto progress = [&](std::uint64_t received, std::uint64_t total) {
            // A total of 0 would divide by zero, so it counts as 0 percent.
            const std::uint64_t percent = total == 0 ? 0 : received * 100 / total;
            // Posts to the main queue only when the whole percent changes. With a total of 1000,
            // 505 bytes give 50 and are posted, and 509 give 50 again and are not. The last bytes
            // are posted in any case.
            if (percent == shownPercent && received != total) return;
            shownPercent = percent;
            main->post([weak, generation, received] {
                if (auto self = weak.lock()) self->progress(generation, received);
            });
        };
        const auto fetched = fetcher->fetchFile(item.url, archive, limits, progress, *cancelled);
        // The stage goes back on failure as well, so that what was fetched into it is removed.
        if (!fetched) return reply(std::unexpected(refusalOf(fetched.error())), *stage);
        // The update is unpacked inside the stage, so removing that one folder clears both the
        // archive and the copy.
        reply(prepareUpdate(archive, item, signature, running, *stage / "unpacked"), *stage);
    });
}

void FeedUpdateDriver::progress(std::uint64_t generation, std::uint64_t received) {
    // A report still queued when the download has ended would put the downloading window back over
    // a later one.
    if (!session_ || session_->generation != generation || session_->step != Step::downloading)
        return;
    session_->received = received;
    showWindow(UpdateWindowState::Kind::downloading);
}

void FeedUpdateDriver::prepared(std::uint64_t generation,
                                std::expected<fs::path, UpdateRefusal> result) {
    if (!session_ || session_->generation != generation) return;
    if (!result) {
        fail(result.error(), true);
        return;
    }
    // Stored before the delegate is asked, because updateItem() reads the staged path from the
    // session and mayInstall() gets it that way.
    session_->staged = *result;
    if (!delegate_->mayInstall(updateItem())) {
        // A refusal by the delegate ends like a failed download: the stage is removed and the
        // delegate hears of the failure.
        fail(UpdateRefusal{UpdateRefusal::Kind::manifest, "refused"}, true);
        return;
    }
    session_->step = Step::ready;
    log("update_ready", {{"version", session_->item->version}});
    showWindow(UpdateWindowState::Kind::ready);
}

void FeedUpdateDriver::relaunch() {
    // Only a ready update can be installed, so a click while the install is postponed or under way
    // does nothing.
    if (!session_ || session_->step != Step::ready) return;
    std::weak_ptr<FeedUpdateDriver> weak = weak_from_this();
    const auto generation = session_->generation;
    // The delegate may keep the callback and run it much later. It holds the driver weakly and
    // carries the generation, so it has no effect once the driver or the session is gone.
    const bool postponed = delegate_->postponeRelaunch(updateItem(), [weak, generation] {
        if (auto self = weak.lock()) self->installNow(generation);
    });
    if (postponed) {
        session_->step = Step::postponed;
        showWindow(UpdateWindowState::Kind::postponed);
        return;
    }
    installNow(generation);
}

void FeedUpdateDriver::installNow(std::uint64_t generation) {
    // Reached directly from relaunch() at the ready step, or from the delegate's callback at the
    // postponed one.
    if (!session_ || session_->generation != generation ||
        (session_->step != Step::ready && session_->step != Step::postponed))
        return;
    // Set before the work is posted, so that a second call fails the test above and no second swap
    // starts.
    session_->step = Step::installing;
    std::weak_ptr<FeedUpdateDriver> weak = weak_from_this();
    services_.work->post([weak, generation, staged = session_->staged, main = services_.main,
                          install = services_.installFolder, trash = services_.trash,
                          signature = services_.signature] {
        const auto result = swapIn(staged, install, signature, trash);
        main->post([weak, generation, result] {
            if (auto self = weak.lock()) self->installed(generation, result);
        });
    });
}

void FeedUpdateDriver::installOnQuit() {
    // Only an install the person agreed to and the delegate held back is done at the quit; an
    // update that is merely ready is left alone.
    if (!session_ || session_->step != Step::postponed) return;
    // Leaves the postponed step, so the delegate's callback can no longer start a swap beside this
    // one.
    session_->step = Step::installing;
    const std::string version = session_->item->version;
    // A thread of its own: the work queue may be busy or gone this late, and a quit that waits
    // for it must not wait past its bound. The thread holds only copies, so one that outlives the
    // bound finishes (or is cut by the process's end) without touching this driver.
    auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto result = done->get_future();
    // Starting a thread can throw when the system has none to give; the quit then goes on without
    // the install.
    try {
        std::thread([done, staged = session_->staged, install = services_.installFolder,
                     signature = services_.signature, trash = services_.trash] {
            done->set_value(swapIn(staged, install, signature, trash));
        }).detach();
    } catch (const std::system_error& error) {
        log("update_install_on_quit_failed", {{"version", version}, {"reason", error.what()}});
        return;
    }
    // Blocks the calling thread for at most this wait, and there is no window for the outcome, so
    // a failure is only logged.
    if (result.wait_for(services_.quitInstallWait) != std::future_status::ready) {
        log("update_install_on_quit_failed", {{"version", version}, {"reason", "timeout"}});
        return;
    }
    if (const auto installed = result.get(); !installed) {
        log("update_install_on_quit_failed", {{"version", version}, {"reason", installed.error()}});
        return;
    }
    // The download beside the install goes at the next start, which clears what a run left.
    log("update_installed_on_quit", {{"version", version}});
}

void FeedUpdateDriver::installed(std::uint64_t generation,
                                 std::expected<void, std::string> result) {
    if (!session_ || session_->generation != generation) return;
    if (!result) {
        // The false keeps the delegate from being told of a failed download, since the download
        // itself was complete.
        fail(UpdateRefusal{UpdateRefusal::Kind::install, result.error()}, false);
        return;
    }
    log("update_installed", {{"version", session_->item->version}});
    // The swap copied the staged update beside the install, so the download is no longer needed.
    // The session is left at installing, which keeps another check from starting before the
    // relaunch.
    discardStage(session_->stage);
    if (services_.windows) services_.windows->close();
    // The delegate hears of the relaunch before it is asked for, while this copy is still running.
    delegate_->willRelaunch();
    if (services_.relaunch) services_.relaunch(services_.installFolder / services_.programName);
}

void FeedUpdateDriver::later() {
    // After a failure or an up-to-date answer the session is over while its window is still open,
    // so closing is all that is left.
    if (!session_) {
        if (services_.windows) services_.windows->close();
        return;
    }
    switch (session_->step) {
        case Step::checking:
        case Step::downloading:
            cancel();
            return;
        case Step::postponed:
        case Step::installing:
            // The install waits for the phone, or is under way: only the window goes.
            if (services_.windows) services_.windows->close();
            return;
        // Found and ready go on to the end below: the update is given up and, for ready, its
        // download removed. Found has no stage yet, and discardStage() ignores the empty path.
        default:
            break;
    }
    if (services_.windows) services_.windows->close();
    discardStage(session_->stage);
    delegate_->clearPending();
    endSession();
}

void FeedUpdateDriver::skip() {
    if (!session_ || !session_->item) return;
    // Stores the feed's version and not the display version, since newestItem() compares with the
    // former.
    if (services_.settings) (void)services_.settings->set(skippedKey, session_->item->version);
    log("update_skipped", {{"version", session_->item->version}});
    later();
}

void FeedUpdateDriver::cancel() {
    if (!session_) return;
    if (session_->step == Step::downloading) {
        // The transfer stops at its next bytes and comes back cancelled.
        session_->cancelled->store(true);
        return;
    }
    // From found on there is no transfer to stop, and later() is the way out of those steps.
    if (session_->step != Step::checking) return;
    if (services_.windows) services_.windows->close();
    endSession();
}

void FeedUpdateDriver::retry() {
    // A failure has ended its session, so this starts a new check from the feed rather than
    // resuming the download.
    if (services_.windows) services_.windows->close();
    checkForUpdates();
}

void FeedUpdateDriver::fail(UpdateRefusal refusal, bool downloadFailure) {
    log("update_failed", {{"reason", refusal.logName()}, {"detail", refusal.detail}});
    // Done first, while the session still holds the path; the early return for a cancelled
    // download needs it as well.
    discardStage(session_->stage);
    // Stopping is the person's own choice, so it closes the window and shows no failure.
    if (refusal.kind == UpdateRefusal::Kind::cancelled) {
        if (services_.windows) services_.windows->close();
        delegate_->clearPending();
        endSession();
        return;
    }
    // Must come before endSession(), because updateItem() takes the version from the session. A
    // failed check has no item and is not reported this way.
    if (downloadFailure && session_->item) delegate_->downloadFailed(updateItem(), refusal.code());
    if (session_->shown) showWindow(UpdateWindowState::Kind::failed, refusal.description());
    endSession();
}

void FeedUpdateDriver::endSession() {
    if (!session_) return;
    // Copied out because the reset destroys it. The session goes before the delegate is called, so
    // that canCheckForUpdates() already answers true in there, and before scheduleNext(), which
    // sets no timer while a session exists.
    const int kind = session_->checkKind;
    session_.reset();
    delegate_->finishUpdateCycle(kind);
    delegate_->driverStateChanged();
    scheduleNext();
}

void FeedUpdateDriver::discardStage(const fs::path& stage) {
    if (stage.empty()) return;
    // Removing an unpacked update can take a while, so it is done on the work queue. The task
    // copies the path, as callers pass the session's own, which may be gone by then.
    services_.work->post([stage] {
        std::error_code ignored;
        fs::remove_all(stage, ignored);
    });
}

void FeedUpdateDriver::showWindow(UpdateWindowState::Kind kind, std::string reason) {
    if (!services_.windows) return;
    UpdateWindowState state;
    state.kind = kind;
    state.runningVersion = services_.runningVersion;
    state.reason = std::move(reason);
    // While checking, or after a check without an item, the window gets only the running version
    // and the reason. The total comes from the feed's stated length, not from the transfer.
    if (session_ && session_->item) {
        state.version = session_->item->displayVersion;
        state.critical = session_->item->critical;
        state.releaseNotes = session_->item->releaseNotes;
        state.total = session_->item->length;
        state.received = session_->received;
    }
    services_.windows->show(state);
}

}  // namespace duvela
