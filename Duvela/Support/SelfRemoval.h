// The application removing itself and what it stored, after one confirmation: it stops accepting
// phones, removes its login item and its secret-store items, moves its caches, window state, run
// logs, crash records and its per-user install to the trash, deletes its settings, shows a closing
// alert that names what it could not remove, and quits. A support report being built is waited for
// first (at most 60 s); cancelling that wait or a build still running at its end removes nothing.
//
// Runs on the main queue as continuations. The engine stop is bounded (15 s, logged when it runs
// out): a stop that never completes must not make the removal impossible to finish or to quit.
// Alerts, the stop, the quit and the model's flags are slots the shell wires; tests script them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Duvela/Support/SupportPaths.h"
#include "DuvelaCommon/PairingSecretStore.h"
#include "DuvelaCommon/RunLogger.h"
#include "Platform/LoginItem/LoginItem.h"
#include "Platform/Runtime/Queue.h"
#include "Platform/Trash/Trash.h"

namespace duvela {

class SelfRemoval : public std::enable_shared_from_this<SelfRemoval> {
  public:
    static constexpr std::uint64_t reportWaitLimitNs = 60'000'000'000;
    static constexpr std::uint64_t reportPollNs = 100'000'000;
    static constexpr std::uint64_t stopLimitNs = 15'000'000'000;

    // The labels of what was left behind, in the order they can be added.
    static constexpr std::string_view leftLoginItem = "ログイン時に開く";
    static constexpr std::string_view leftKeychain = "登録の鍵（キーリング）";
    static constexpr std::string_view leftLogs = "記録（ログ）";
    static constexpr std::string_view leftCrashes = "クラッシュの記録";
    static constexpr std::string_view leftApp = "Duvela のアプリ";

    struct Alert {
        enum class Style { informational, warning, critical };
        Style style = Style::informational;
        std::string message;
        std::string informative;
        std::vector<std::string> buttons;
        // The buttons Return and Escape press.
        std::size_t defaultButton = 0;
        std::size_t cancelButton = 0;
        friend bool operator==(const Alert&, const Alert&) = default;
    };
    static Alert confirmAlert();
    static Alert busyAlert();
    // `opensSettings` false: the desktop has no settings to open, and no button says it does.
    static Alert closingAlert(const std::vector<std::string>& leftBehind,
                              bool opensSettings = true);

    // What the removal reads of the model when it starts.
    struct Facts {
        bool demo = false;
        bool accepting = false;
        std::int64_t devices = 0;
    };

    struct Services {
        std::shared_ptr<platform::MainQueue> main;
        // Absent: nothing is logged and nothing closed.
        std::shared_ptr<RunLogger> logger;
        SupportPaths paths;
        std::shared_ptr<platform::Trash> trash;
        std::shared_ptr<platform::LoginItem> loginItem;
        // The pairing service's store; absent: nothing to delete.
        std::shared_ptr<PairingSecretStore> keychain;
        // Whether the per-user install at this folder is an intact, signed copy.
        std::function<bool(const std::filesystem::path&)> installVerified;
        // Whether the program runs from the per-user install (a system install stays).
        bool runsFromUserInstall = false;

        std::function<Facts()> facts;
        // Whether a support report is being built.
        std::function<bool()> reportRunning;
        std::function<void()> stopPairingServer;
        // Stops accepting phones, telling a connected one that the application was removed;
        // `done` runs on the main queue when the engine has stopped.
        std::function<void(std::function<void()> done)> stopAccepting;
        // The model's flags.
        std::function<void(bool)> setRemoving;
        std::function<void(bool)> setWaitingForReport;

        // Shows an alert and answers the index of the chosen button on the main queue.
        std::function<void(const Alert&, std::function<void(std::size_t)>)> showAlert;
        std::function<void()> openSystemSettings;
        std::function<void(const std::string&)> openURL;
        std::string siteURL;
        // Quits the application; runs once, after the closing alert.
        std::function<void()> terminate;
    };

    static std::shared_ptr<SelfRemoval> make(Services services);

    // The support pane's action: nothing in a demo or while a removal runs.
    void confirmRemoval();
    // The removal itself, without the confirmation.
    void removeDuvela();
    // The panel's waiting note gives up the wait.
    void cancelWait();

    bool removing() const { return removing_; }
    bool waitingForReport() const { return waitingForReport_; }
    // Lets the quit at the end through.
    bool quitAllowed() const { return quitAllowed_; }
    const std::vector<std::string>& leftBehind() const { return leftBehind_; }

  private:
    explicit SelfRemoval(Services services) : services_(std::move(services)) {}
    void log(std::string_view event, LogFields fields = {});
    void leave(std::string_view label);
    void setRemoving(bool value);
    void setWaiting(bool value);
    void afterReportWait(bool held);
    void stopEngine();
    void removeStoredThings();
    void finish();

    Services services_;
    bool removing_ = false;
    bool waitingForReport_ = false;
    bool waitCancelled_ = false;
    bool quitAllowed_ = false;
    bool logClosed_ = false;
    std::vector<std::string> leftBehind_;
};

}  // namespace duvela
