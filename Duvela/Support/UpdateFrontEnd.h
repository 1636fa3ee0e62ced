// The application's front end over its updater (`UpdateDriver`): it mirrors the driver's values
// into the model's `AppUpdater` state, keeps the gentle reminder of an update the panel announces,
// postpones the install-and-relaunch while a phone uses the display, starts one automatic re-check
// after a failed download, and refuses any copy whose signature does not verify or whose version
// is not newer than the running one. Main queue only; without a driver it says it cannot check.
#pragma once

#include <compare>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Duvela/Model/AppUpdater.h"
#include "Duvela/Support/UpdateDriver.h"
#include "Platform/Runtime/Queue.h"

namespace duvela {

class UpdateFrontEnd final : public UpdateDriverDelegate,
                             public std::enable_shared_from_this<UpdateFrontEnd> {
  public:
    struct Services {
        std::shared_ptr<platform::MainQueue> main;
        // None in a build without an updater.
        std::shared_ptr<UpdateDriver> driver;
        std::string runningVersion;
        // Whether a staged copy is intact and signed by the application's key.
        std::function<bool(const std::filesystem::path&)> copyVerified;
        std::function<double()> nowS;
    };

    // `updater` is the model's, and outlives this front end.
    static std::shared_ptr<UpdateFrontEnd> make(AppUpdater& updater, Services services);

    void start();
    // Whether an updater stands behind it: a build without an update source has none.
    bool hasDriver() const { return services_.driver != nullptr; }
    // The pending re-check after a failed download, when it is due.
    void checkForUpdates();
    // The person's check: the driver's windows show it. Nothing without a driver.
    void checkNow();
    // Pushes a store of `automaticallyChecks` to the driver.
    void applyAutomaticallyChecks();
    void installPostponedUpdate();
    // The panel's relaunch: a waiting update is installed instead (it relaunches by itself)
    // unless the application is closing; otherwise `relaunch` runs. Nothing while relaunching.
    void installPostponedOrRelaunch(bool relaunching, bool shuttingDown, bool removing,
                                    const std::function<void()>& relaunch);

    bool noteScheduledUpdate(const UpdateItem& item, bool inImmediateFocus) override;
    void noteUpdateShown(bool driverShowsIt, const UpdateItem& item) override;
    void clearPending() override;
    void willRelaunch() override;
    bool postponeRelaunch(const UpdateItem& item, std::function<void()> install) override;
    void downloadFailed(const UpdateItem& item, int errorCode) override;
    void finishUpdateCycle(int checkKind) override;
    bool mayInstall(const UpdateItem& item) override;
    void driverStateChanged() override;

  private:
    UpdateFrontEnd(AppUpdater& updater, Services services)
        : updater_(updater), services_(std::move(services)) {}
    void log(std::string_view event, LogFields fields = {});
    void mirror();

    AppUpdater& updater_;
    Services services_;
    bool started_ = false;
};

// Compares dotted versions by their numbers ("1.10" is newer than "1.9"); a version with parts
// that are not numbers is never newer.
bool isNewerVersion(std::string_view candidate, std::string_view running);
// The order of two dotted versions by their numbers ("1.0" and "1.0.0" are one version); none when
// either has parts that are not numbers.
std::optional<std::strong_ordering> compareVersions(std::string_view a, std::string_view b);

}  // namespace duvela
