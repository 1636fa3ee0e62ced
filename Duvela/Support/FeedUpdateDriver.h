// The updater of a build that has an update feed: it reads the feed (once a day when the person
// lets it, the first time some minutes after launch, and whenever they ask), shows its own
// windows for a check they asked for, hands a scheduled find to its delegate as a gentle reminder,
// downloads the archive beside the per-user install with progress, verifies it (`prepareUpdate`),
// asks its delegate before installing and before relaunching, swaps the new copy into the install
// and relaunches from there; an install that waits for the phone when the application quits goes
// in then, without the relaunch. Its delegate is the application's `UpdateFrontEnd`.
//
// Main queue for the state and the delegate; the feed, the download, the checks and the swap run
// on `work` and hand their results back. One session at a time; a stale result (the session
// cancelled or replaced meanwhile) is dropped by its generation.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Duvela/Support/UpdateDriver.h"
#include "Duvela/Support/UpdateInstall.h"
#include "Duvela/Support/UpdateWindows.h"
#include "DuvelaCommon/RunLogger.h"
#include "Platform/Runtime/Queue.h"
#include "Platform/Settings/SettingsStore.h"
#include "Platform/Trash/Trash.h"

namespace duvela {

class FeedUpdateDriver final : public UpdateDriver,
                               public std::enable_shared_from_this<FeedUpdateDriver> {
  public:
    static constexpr std::string_view lastCheckKey = "updateLastCheck";
    static constexpr std::string_view automaticKey = "updateAutomaticChecks";
    static constexpr std::string_view skippedKey = "updateSkippedVersion";
    static constexpr std::uint64_t firstCheckDelayNs = 5ULL * 60 * 1'000'000'000;
    static constexpr std::chrono::seconds checkInterval{24 * 60 * 60};
    // A feed is small and quick; an archive is bounded by its signed length.
    static constexpr std::uint64_t feedTimeoutS = 60;
    static constexpr std::uint64_t archiveTimeoutS = 2 * 60 * 60;
    // The quit waits this long at most for the install it makes; the quit's watchdog ends the
    // process later than this.
    static constexpr std::chrono::milliseconds quitInstallBound{8000};

    struct Services {
        std::shared_ptr<platform::MainQueue> main;
        std::shared_ptr<platform::Queue> work;
        std::shared_ptr<platform::UpdateFetcher> fetcher;
        std::string feedURL;
        platform::BundleSignature signature{std::nullopt};
        std::string runningVersion;
        // This system's version as a release's minimum system names it: the C library's (glibc)
        // version, which is what a built program needs of the system it runs on. Empty: unknown,
        // and no item that names a minimum system is offered.
        std::string systemVersion;
        // The per-user install the new copy is swapped into; downloads are staged beside it.
        std::filesystem::path installFolder;
        std::filesystem::path programName;
        std::shared_ptr<platform::Trash> trash;
        // None keeps the switch and the dates for this run only.
        std::shared_ptr<platform::SettingsStore> settings;
        std::shared_ptr<UpdateWindows> windows;
        std::shared_ptr<RunLogger> logger;
        std::function<std::chrono::system_clock::time_point()> now;
        // Starts the program at this path and quits this one.
        std::function<void(const std::filesystem::path&)> relaunch;
        std::function<void(const std::string&)> openURL;
        std::chrono::milliseconds quitInstallWait = quitInstallBound;
    };

    static std::shared_ptr<FeedUpdateDriver> make(Services services);

    void start(UpdateDriverDelegate* delegate) override;
    bool canCheckForUpdates() const override;
    bool sessionInProgress() const override { return session_.has_value(); }
    std::optional<std::chrono::system_clock::time_point> lastUpdateCheckDate() const override;
    bool automaticallyChecksForUpdates() const override { return automatic_; }
    void setAutomaticallyChecksForUpdates(bool value) override;
    void checkForUpdates() override;
    void installOnQuit() override;

    // The windows' buttons.
    void install();
    void later();
    void skip();
    void cancel();
    void relaunch();
    void retry();

  private:
    enum class Step { checking, found, downloading, ready, postponed, installing };
    struct Session {
        std::uint64_t generation = 0;
        int checkKind = 0;  // 0 asked for (windows shown), 1 scheduled
        bool shown = false;
        Step step = Step::checking;
        std::optional<platform::UpdateFeedItem> item;
        std::filesystem::path stage;
        std::filesystem::path staged;
        std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
        std::uint64_t received = 0;
    };

    explicit FeedUpdateDriver(Services services);
    void beginCheck(int checkKind);
    void feedRead(std::uint64_t generation,
                  std::expected<std::vector<platform::UpdateFeedItem>, UpdateRefusal> items);
    void download();
    void progress(std::uint64_t generation, std::uint64_t received);
    void prepared(std::uint64_t generation, std::expected<std::filesystem::path, UpdateRefusal>);
    void installNow(std::uint64_t generation);
    void installed(std::uint64_t generation, std::expected<void, std::string> result);
    void fail(UpdateRefusal refusal, bool downloadFailure);
    void endSession();
    void showWindow(UpdateWindowState::Kind kind, std::string reason = {});
    UpdateWindowState::Kind windowKind() const;
    UpdateItem updateItem() const;
    void scheduleNext();
    void scheduledCheck();
    void log(std::string_view event, LogFields fields = {});
    void discardStage(const std::filesystem::path& stage);

    Services services_;
    UpdateDriverDelegate* delegate_ = nullptr;
    bool automatic_ = false;
    std::optional<std::chrono::system_clock::time_point> lastCheck_;
    std::optional<Session> session_;
    std::uint64_t generation_ = 0;
    platform::Timer timer_;
};

}  // namespace duvela
