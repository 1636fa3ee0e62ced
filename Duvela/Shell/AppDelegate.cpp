/*
 * Carries a run from launch to quit and looks after the welcome window in between. A normal launch
 * runs once, finishes the model's start, may show the welcome and may arm a timed quit; a demo run
 * only shows its windows. Quit requests, the timer's included, go through
 * applicationShouldTerminate(), which quits at once, refuses, or starts a teardown that continues
 * on the main queue. Closing the welcome ends in finishWelcome(), which stores that it was
 * finished and may start accepting.
 */
#include "Duvela/Shell/AppDelegate.h"

#include <algorithm>

#include "Duvela/Demo/DemoMode.h"
#include "Duvela/Model/ModelSettings.h"
#include "DuvelaUI/Core/Localized.h"

namespace duvela {

namespace {

constexpr std::string_view finishedKey = "welcomeFinishedWithPermission";

}  // namespace

// The constructor is private, which rules out make_shared. Shared ownership is required, because
// the callbacks below use weak_from_this().
std::shared_ptr<AppDelegate> AppDelegate::make(Parts parts) {
    return std::shared_ptr<AppDelegate>(new AppDelegate(std::move(parts)));
}

AppDelegate::AppDelegate(Parts parts) : parts_(std::move(parts)) {
    if (!parts_.teardownDone) parts_.teardownDone = parts_.terminateNow;
}

void AppDelegate::log(std::string_view event, LogFields fields) {
    if (const auto& logger = parts_.model->logger()) logger->log(event, std::move(fields));
}

// Reads the argument after the first "--quit-after"; a flag that comes last, a value that is no
// number or a negative one gives none. So "--quit-after 2.5" yields 2.5, which launch() turns into
// 2,500,000,000 ns.
std::optional<double> AppDelegate::quitAfterSeconds(const std::vector<std::string>& arguments) {
    const auto at = std::ranges::find(arguments, "--quit-after");
    if (at == arguments.end() || std::next(at) == arguments.end()) return std::nullopt;
    const auto seconds = DemoMode::number(*std::next(at));
    if (!seconds || *seconds < 0) return std::nullopt;
    // As the demo's seconds are: a huge value would overflow the timer's nanoseconds.
    return std::min(*seconds, DemoMode::maximumSeconds);
}

void AppDelegate::didFinishLaunching() {
    if (parts_.model->isDemo()) {
        if (parts_.showDemoWindows) parts_.showDemoWindows();
        return;
    }
    launch();
}

void AppDelegate::launch() {
    if (launched_) return;
    launched_ = true;
    if (parts_.willLaunch) parts_.willLaunch();
    auto& model = *parts_.model;
    // Set before finishLaunching(), so it is in place for anything that call sets off. It holds
    // the delegate weakly because the delegate owns the model, and a strong reference would keep
    // both alive for good.
    model.onScreenCaptureGranted = [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->welcomeFront();
    };
    model.finishLaunching();
    if (model.needsWelcome() && !model.hasArgument("--no-welcome")) showWelcome();
    if (const auto seconds = quitAfterSeconds(parts_.arguments)) {
        log("quit_after_armed", {{"seconds", *seconds}});
        quitAfterTimer_ = model.mainQueue()->postAfter(static_cast<std::uint64_t>(*seconds * 1e9),
                                                       [weak = weak_from_this()] {
                                                           if (auto self = weak.lock())
                                                               self->applicationShouldTerminate();
                                                       });
    }
}

// Takes the decision from the current state and acts on it before returning it. A missing
// removalQuitAllowed counts as not allowed.
RelaunchRecovery::QuitDecision AppDelegate::applicationShouldTerminate() {
    auto& model = *parts_.model;
    const auto decision = RelaunchRecovery::quitDecision(
        model.isDemo(), model.state().acceptGate.shuttingDown, terminating_,
        model.state().removingDuvela, parts_.removalQuitAllowed && parts_.removalQuitAllowed());
    switch (decision) {
        case RelaunchRecovery::QuitDecision::now:
            if (parts_.willTerminate) parts_.willTerminate();
            if (parts_.terminateNow) parts_.terminateNow();
            break;
        case RelaunchRecovery::QuitDecision::cancel:
            log("quit_refused_while_removing");
            break;
        case RelaunchRecovery::QuitDecision::cleanup:
            // Set before anything else, so that a repeated quit request and windowWillClose() both
            // see that the quit is under way.
            terminating_ = true;
            if (parts_.willTerminate) parts_.willTerminate();
            quitAfterTimer_.cancel();
            // Armed before the task is posted. The watchdog shares the flag that the task sets
            // first, so it can tell whether the main queue ever got that far.
            if (parts_.watchdog) parts_.watchdog->arm(shutdownStarted_);
            model.prepareQuitForSwitch();
            model.mainQueue()->post([weak = weak_from_this()] {
                auto self = weak.lock();
                if (!self) return;
                self->shutdownStarted_->set();
                auto& m = *self->parts_.model;
                // teardownDone runs only from this completion, once accepting has stopped.
                m.stopAccepting(true, m.state().quitReason, [weak] {
                    auto done = weak.lock();
                    if (done && done->parts_.teardownDone) done->parts_.teardownDone();
                });
            });
            break;
    }
    return decision;
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
    auto& model = *parts_.model;
    if (model.isDemo()) return false;
    // Someone who has paired before and needs no welcome gets the reopen window; otherwise the
    // welcome is the way in.
    const bool menuWindow = model.hasPairedOnce() && !model.needsWelcome();
    log("app_reopen", {{"visible_windows", hasVisibleWindows}, {"menu_window", menuWindow}});
    if (!hasVisibleWindows) {
        if (menuWindow) {
            if (parts_.windows) parts_.windows->showReopenWindow();
        } else {
            showWelcome();
        }
    }
    // What the desktop does for an application opened again: its windows come forward, also
    // from under others and from another workspace.
    if (parts_.activate) parts_.activate();
    return false;
}

// Reuses an existing welcome window instead of making a second one. The callbacks are weak, since
// the delegate also owns the windows object that receives them.
void AppDelegate::showWelcome() {
    auto& windows = parts_.windows;
    if (!windows) return;
    auto& model = *parts_.model;
    if (windows->welcomeExists()) {
        model.set(&ModelState::welcomeShowing, true);
        windows->raiseWelcome(false);
        return;
    }
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    windows->makeWelcome(
        [weak] {
            if (auto self = weak.lock()) self->closeWelcome();
        },
        [weak] {
            if (auto self = weak.lock()) self->windowWillClose();
        });
    if (model.state().hasScreenCapture) model.set(&ModelState::welcomeSeenWithPermission, true);
    model.set(&ModelState::welcomeShowing, true);
    windows->raiseWelcome(false);
}

// Does nothing unless the welcome is visible, so granting the permission at another time brings no
// window forward.
void AppDelegate::welcomeFront() {
    auto& windows = parts_.windows;
    if (!windows || !windows->welcomeExists() || !windows->welcomeVisible()) return;
    parts_.model->set(&ModelState::welcomeSeenWithPermission, true);
    windows->raiseWelcome(true);
    log("welcome_front");
    if (parts_.announce)
        parts_.announce(localized({"画面収録を許可しました。次は「iPhone を登録」を押します。"}));
}

void AppDelegate::closeWelcome() {
    finishWelcome();
    if (parts_.windows) parts_.windows->closeWelcome();
}

void AppDelegate::windowWillClose() {
    auto& model = *parts_.model;
    model.set(&ModelState::welcomeShowing, false);
    // The quit closes every window on its way out (a logout's too): that is no answer of the
    // person's, and the welcome shows again at the next start.
    if (terminating_ || model.state().acceptGate.shuttingDown) return;
    // Closing the window without the permission does not count as finishing the welcome.
    if (model.state().hasScreenCapture) finishWelcome();
}

// Safe to run twice: with the permission given, a later call finds the stored key or the two state
// flags and does not start accepting again.
void AppDelegate::finishWelcome() {
    auto& model = *parts_.model;
    const auto& store = model.settings().store();
    const auto stored = store ? store->boolean(finishedKey) : std::nullopt;
    // Must be read before the flags are set below. With no stored key it falls back on those same
    // two flags, and reading them afterwards would make a first finish look like a repeat, so
    // accepting would not start.
    const bool finishedBefore =
        stored ? *stored
               : (model.state().didShowWelcome && model.state().welcomeSeenWithPermission);
    const bool capture = model.state().hasScreenCapture;
    if (capture) model.set(&ModelState::welcomeSeenWithPermission, true);
    model.set(&ModelState::didShowWelcome, true);
    const bool startNow = !finishedBefore && capture && !model.state().accepting;
    // Written only with the permission, so finishing without it leaves the key as it was.
    if (capture) ModelSettings(store, model.isDemo()).setBool(finishedKey, true);
    if (startNow) {
        // Drops a start that is still waiting, since accepting starts right here.
        model.cancelPendingAcceptStart();
        model.startAccepting(true, "macStopped");
    }
}

}  // namespace duvela
