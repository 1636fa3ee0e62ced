// The updater behind the application's update front end: it finds, downloads and installs new
// versions and calls its delegate at the moments the front end acts on. A Debian build has none
// (the package manager updates the program), so the front end then says it cannot check; tests
// drive a scripted one.
//
// A driver installs nothing that its delegate's `mayInstall` refuses: the delegate checks the
// staged copy's signature and that its version is newer than the running one.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace duvela {

struct UpdateItem {
    std::string displayVersion;
    bool critical = false;
    // The downloaded copy, unpacked: a folder with its manifest and signature.
    std::filesystem::path staged;
};

class UpdateDriverDelegate {
  public:
    virtual ~UpdateDriverDelegate() = default;
    // A scheduled check found `item`: true lets the driver show it itself.
    virtual bool noteScheduledUpdate(const UpdateItem& item, bool inImmediateFocus) = 0;
    virtual void noteUpdateShown(bool driverShowsIt, const UpdateItem& item) = 0;
    // The person attended to the update, or the update session ended.
    virtual void clearPending() = 0;
    virtual void willRelaunch() = 0;
    // True: the driver waits until `install` is called; false: it installs at once.
    virtual bool postponeRelaunch(const UpdateItem& item, std::function<void()> install) = 0;
    virtual void downloadFailed(const UpdateItem& item, int errorCode) = 0;
    // `checkKind`: 0 a shown check, 1 a background check, 2 an information probe.
    virtual void finishUpdateCycle(int checkKind) = 0;
    // Asked right before installing: false refuses the copy.
    virtual bool mayInstall(const UpdateItem& item) = 0;
    // The values the front end mirrors changed (`canCheck`, a session started or ended).
    virtual void driverStateChanged() = 0;
};

class UpdateDriver {
  public:
    virtual ~UpdateDriver() = default;
    // Starts the driver's own schedule, calling `delegate` on the main queue from now on.
    virtual void start(UpdateDriverDelegate* delegate) = 0;
    virtual bool canCheckForUpdates() const = 0;
    virtual bool sessionInProgress() const = 0;
    virtual std::optional<std::chrono::system_clock::time_point> lastUpdateCheckDate() const = 0;
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool value) = 0;
    virtual void checkForUpdates() = 0;
    // The application quits: an update that waits for the phone is installed now, without a
    // relaunch, before this returns and within a bound that keeps the quit short. Nothing when no
    // update waits.
    virtual void installOnQuit() {}
};

}  // namespace duvela
