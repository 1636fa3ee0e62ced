/*
 * Keeps the updater's hooks and carries out a postponed update, either at once or as the
 * application quits. Both ways clear the postponed version before calling their hook.
 */
#include "Duvela/Model/AppUpdater.h"

namespace duvela {

void AppUpdater::setPostponedInstall(std::function<void()> install) {
    postponedInstall_ = std::move(install);
    changed();
}

void AppUpdater::setRelaunchWouldInterrupt(std::function<bool()> hook) {
    relaunchWouldInterrupt_ = std::move(hook);
    changed();
}

void AppUpdater::setOnWillRelaunch(std::function<void()> hook) {
    onWillRelaunch_ = std::move(hook);
    changed();
}

void AppUpdater::setLog(std::function<void(std::string_view, LogFields)> hook) {
    log_ = std::move(hook);
    changed();
}

void AppUpdater::installPostponedUpdate() {
    // Taken out before the version is cleared, since that notifies observers; a repeated call then
    // finds nothing to run twice.
    auto install = std::move(postponedInstall_);
    postponedInstall_ = nullptr;
    set(&State::postponedVersion, std::optional<std::string>());
    if (!install) return;
    if (log_) log_("update_postponed_installing", {});
    install();
}

void AppUpdater::setQuitInstall(std::function<void()> hook) {
    quitInstall_ = std::move(hook);
    changed();
}

void AppUpdater::installPostponedOnQuit() {
    // The version decides here, not the stored install, which is dropped unused.
    if (!state_.postponedVersion) return;
    postponedInstall_ = nullptr;
    set(&State::postponedVersion, std::optional<std::string>());
    if (quitInstall_) quitInstall_();
}

}  // namespace duvela
