// The one state object of the application: the settings the user chose, the permission readings,
// the panel's navigation, the engine of the current accepting period and the state it publishes,
// the devices and pairing state, the environment readings and the run's own flags. Views read
// `state()` and subscribe to one change signal; every operation runs on the main queue.
//
// Observation. Every field of `ModelState` is written through `set`: an equal value is stored
// silently, a different one notifies the subscribers once. A field's hook (the settings writers,
// the navigation hooks, the device and pairing hooks) runs after every assignment, also one that
// changes nothing, whichever way the field was written.
//
// The model owns its engine through the `EngineApi` face: one engine per accepting period, made
// by the maker it was given, observed while held. A change from an engine the model no longer
// holds changes nothing. Deferred steps hold the model weakly.
//
// A demo model (a scene name at construction) has no logger, writes no setting, reads no
// keychain, makes no engine and opens no listener.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Duvela/Model/AppUpdater.h"
#include "Duvela/Model/LocalAddress.h"
#include "Duvela/Model/ModelSettings.h"
#include "Duvela/Model/ModelSystem.h"
#include "Duvela/Model/MoveFailureNote.h"
#include "Duvela/Model/Policies/NewDeviceNotice.h"
#include "Duvela/Model/Policies/PointerAccessWatch.h"
#include "Duvela/Model/Policies/RelaunchRecovery.h"
#include "DuvelaCommon/RunLogger.h"
#include "DuvelaMacCore/Checks/FirewallState.h"
#include "DuvelaMacCore/Checks/FirewallTarget.h"
#include "DuvelaMacCore/Checks/InstallerVolumeCheck.h"
#include "DuvelaMacCore/Checks/ReportState.h"
#include "DuvelaMacCore/Engine/EngineApi.h"
#include "DuvelaMacCore/Rate/WiFiBandCheck.h"
#include "DuvelaMacCore/Trust/DeviceSecretCache.h"
#include "DuvelaMacCore/Trust/LinkKeyKeeper.h"
#include "DuvelaMacCore/Trust/LinkKeyPlan.h"
#include "DuvelaMacCore/Trust/PairedDevice.h"
#include "DuvelaMacCore/Trust/PairingRegistry.h"
#include "DuvelaMacCore/Trust/PairingScreens.h"
#include "DuvelaMacCore/Trust/PairingWatch.h"
#include "DuvelaProtocol/PointerInputState.h"
#include "Platform/NetworkPath/NetworkPath.h"
#include "Platform/Runtime/Queue.h"

namespace duvela {

class PairingSecretStore;
class LaunchPairingSteps;
class UiHooks;

// A phone granted its link key whose receipt has not been confirmed yet.
struct PendingGrant {
    std::string name;
    bool replaced = false;
    bool operator==(const PendingGrant&) const = default;
};

// The model's observable fields with their initial values.
struct ModelState {
    using Date = std::chrono::system_clock::time_point;
    using Phase = EnginePhase<ReceiverPeer>;

    // Accepting and engine
    bool accepting = false;
    bool acceptStartPending = false;
    Phase phase;
    EngineLive live;
    std::optional<std::uint16_t> tcpPort;
    // The video listener's; after a fallback not the same as `tcpPort`.
    std::optional<std::uint16_t> udpPort;
    std::optional<std::string> advertisedName;
    RelaunchRecovery::Gate acceptGate;
    std::string quitReason = "macStopped";
    bool relaunching = false;
    bool relaunchFailed = false;
    bool hasLaunched = false;
    bool userPaused = false;

    // Permissions
    bool hasScreenCapture = false;
    bool requestedScreenCapture = false;
    bool permissionReadOnce = false;
    bool pointerRelevant = false;
    bool pointerPermitted = false;
    bool pointerNeedsRelaunch = false;
    PointerAccessWatch accessWatch;
    bool pointerNoticePending = false;
    std::optional<PointerInputState> lastPointerInputState;

    // Panel navigation
    bool showSettings = false;
    bool showMoreSettings = false;
    bool showSupportPage = false;
    bool showDisplaySettings = false;
    bool displaySettingsFromSettings = false;
    bool showReport = false;
    bool showDevices = false;
    bool showPairing = false;
    bool showConnectionChecks = false;

    // Firewall, report and removal
    FirewallState firewall;
    std::optional<Date> firewallCheckedAt;
    bool firewallChecking = false;
    ReportState reportState;
    ReportCopyState reportCopy;
    // The folder of a file the person asked to see that no file manager could show (the report or
    // its copy, the run log): the pane names it instead.
    std::optional<std::filesystem::path> reportNotShown;
    std::optional<std::filesystem::path> runLogNotShown;
    std::optional<std::string> problemMarkShown;
    bool problemMarkSentToPhone = false;
    std::optional<Date> crashNotice;
    bool removingDuvela = false;
    bool removalWaitingForReport = false;

    // Settings mirrors
    bool acceptOnLaunch = true;
    bool directConnect = true;
    // Fixed for the run: the host's answer, not a setting.
    bool directLinkOffered = false;
    double lingerSeconds = ModelSettings::defaultLingerSeconds;
    bool didShowWelcome = false;
    bool keepDisplayAwake = false;
    bool smoothMotion = true;
    bool acceptTouchInput = true;
    bool acceptKeyboardInput = true;
    bool loginSuggestionDismissed = false;
    bool welcomeSeenWithPermission = false;
    TextSizePreference textSize = TextSizePreference::standard;
    StreamQuality quality = StreamQuality::standard;
    std::optional<PhonePlacement> placement;

    // Listener and refresh state
    std::optional<bool> appliedDirectConnect;
    std::optional<bool> appliedDirectConnectSetting;
    std::optional<LinkKeyPlan::Applied> appliedLinkKeys;
    // The last restart of the listener was left out because the keys could not be read: a
    // changed choice waits for that, not for a pairing screen to close.
    bool listenerRestartSkipped = false;
    bool refreshDiffersFromPlan = false;
    bool refreshAppliesOnReconnect = false;
    std::optional<RefreshNote> plannedRefreshNote;

    // Devices and pairing
    std::vector<PairedDevice> devices;
    std::map<std::string, std::string> deviceNicknames;
    PairingRegistry::ListLoad deviceListLoad;
    bool pairingMigrationPending = false;
    std::optional<NewDeviceNotice> newDeviceNotice;
    PairingScreens pairingScreens;
    std::optional<Bytes> pairingToken;
    std::optional<std::uint16_t> pairingPort;
    std::uint16_t pairingListenPort = 47124;
    std::int64_t pairingPortFailures = 0;
    std::set<std::string> linkGrantIDs;
    std::map<std::string, std::string> pendingReplacements;
    std::map<std::string, PendingGrant> pendingGrants;
    std::optional<PairingWatch> pairingWatch;
    bool pairingUnavailable = false;
    std::optional<std::string> currentDeviceID;
    std::optional<std::string> lastStreamedDeviceID;
    std::optional<ConnectionRoute> lastStreamedRoute;

    // Notices
    bool localNetworkDenied = false;
    bool externalDisplayNotice = false;
    bool receiverBatteryCritical = false;
    bool welcomeShowing = false;
    bool moveToApplicationsFailed = false;
    // What the last failed move of this run left where; none after a launch that found a move
    // landed in a misplaced copy again.
    std::optional<MoveFailureNote> moveToApplicationsFailure;
    std::optional<std::string> updatedToVersion;

    // Environment
    std::vector<LocalAddress> addresses;
    std::optional<bool> wifiPowerOn;
    std::optional<WiFiBand> wifiBand;
    std::string computerName;
    LoginItemStatus loginItemStatus = LoginItemStatus::notRegistered;
    std::optional<std::string> loginItemError;
    bool runningFromMisplacedCopy = false;
    bool movingToApplications = false;
    std::optional<InstallerVolumeCheck::Candidate> installerVolume;
    std::optional<std::string> installerEjectError;

    friend bool operator==(const ModelState&, const ModelState&) = default;
};

class MacAppModel : public std::enable_shared_from_this<MacAppModel> {
  public:
    using Date = ModelState::Date;
    using Phase = ModelState::Phase;
    enum class PlacementChoice { automatic, left, right };
    enum class PhoneSide { left, right, above, below };

    // What the model needs of the program. Tests give fakes; the shell gives the real ones.
    struct Services {
        std::shared_ptr<platform::MainQueue> main;
        std::shared_ptr<platform::SettingsStore> settings;
        std::function<Date()> wallNow = [] { return std::chrono::system_clock::now(); };
        ModelSystem system;
        // One engine per accepting period.
        EngineMaker makeEngine;
        // Options for a new engine beyond what the settings give (keys, verifier, names).
        std::function<EngineOptions()> engineOptions;
        // The run log; ignored in a demo.
        std::function<std::shared_ptr<RunLogger>()> makeLogger;
        // The pairing keychain; never touched in a demo.
        std::shared_ptr<PairingSecretStore> pairingKeychain;
        // The pairing flow's key refresh before a listener restart: false when no usable key
        // set could be built. Absent: keys are always usable.
        std::function<bool()> refreshLinkKeys;
        // The store behind the link keeper; absent: link keys are not managed here.
        std::function<std::optional<LinkKeyKeeper::Store>()> linkKeyStore;
        // The paired-device list as stored; absent: none stored.
        std::function<PairingRegistry::ListLoad()> loadPairedDevices;

        // Lifecycle. The port phones reach the stream server on (TCP and UDP); tests pick a free
        // one so that parallel runs do not meet.
        std::uint16_t acceptPort = 47123;
        // The program's command line after its name ("--no-welcome", "--quit-after N").
        std::vector<std::string> arguments;
        // Whether this program may capture the screen (never prompts). Absent: not allowed.
        std::function<bool()> screenCaptureGranted;
        // This machine's IPv4 addresses, physical interfaces first (Lifecycle/LocalAddresses.h).
        std::function<std::vector<LocalAddress>()> localAddresses;
        // The launch's pairing steps and the windows the engine's changes open; absent: skipped.
        std::shared_ptr<LaunchPairingSteps> pairingSteps;
        std::shared_ptr<UiHooks> ui;
        std::function<void()> startPairingServer;
        std::function<void()> stopPairingServer;
        // The build number and the version text of this copy, when known.
        std::optional<std::string> buildNumber;
        std::optional<std::string> shortVersion;
        // Where this copy runs from, and whether that place is a misplaced copy.
        std::string bundlePath;
        std::function<bool()> runsFromMisplacedCopy;
        // Ids of this program's virtual displays still online, for the last run-log line.
        std::function<std::vector<std::uint32_t>()> virtualDisplaysOnline;
        // Starts a new copy of the program; `done` runs on the main queue with the error text of a
        // failed start (absent error and `opened` false: it ended before it was ready).
        std::function<void(std::function<void(bool opened, std::optional<std::string> error)> done)>
            openNewInstance;
        // The application's terminate request.
        std::function<void()> terminate;
        // The network path monitor the launch starts; absent: none.
        std::function<std::unique_ptr<platform::NetworkPathMonitor>()> makePathMonitor;
        // Asks the system for screen capture / event posting (may prompt); the answer.
        std::function<bool()> requestScreenCaptureAccess;
        std::function<bool()> requestPostEventAccess;
        // Opens the system's settings where the user grants those permissions.
        std::function<void()> openSystemSettings;
        // Reads the firewall for the copy at that path and what phones must get through; blocks
        // for seconds, so it runs on a thread of its own. Absent: no reading.
        std::function<FirewallState(const std::string& bundlePath, const FirewallTarget& target)>
            readFirewall;
        // Runs slow work away from the main queue; absent: a thread of its own.
        std::function<void(std::function<void()>)> background;
        // The support report's work folder, emptied at every launch.
        std::optional<std::string> reportsFolder;
        // Nanoseconds on a clock that counts through a suspend, for the accept-start gap;
        // absent: the wall clock.
        std::function<std::uint64_t()> continuousNowNs;
    };

    // `demo`: the scene of a demo run, none in a normal run.
    static std::shared_ptr<MacAppModel> make(Services services, std::optional<std::string> demo);
    ~MacAppModel();
    MacAppModel(const MacAppModel&) = delete;
    MacAppModel& operator=(const MacAppModel&) = delete;

    const ModelState& state() const { return state_; }
    const std::optional<std::string>& demo() const { return demo_; }
    Date now() const { return services_.wallNow(); }
    const std::shared_ptr<platform::MainQueue>& mainQueue() const { return services_.main; }
    // Slow work away from the main queue (`Services::background`); what it posts back holds the
    // model weakly.
    void runInBackground(std::function<void()> work) const;
    bool isDemo() const { return demo_.has_value(); }
    const std::shared_ptr<RunLogger>& logger() const { return logger_; }
    const ModelSettings& settings() const { return settings_; }
    AppUpdater& updater() { return updater_; }
    const std::shared_ptr<EngineApi>& engine() const { return engine_; }
    DeviceSecretCache& deviceSecrets() { return *deviceSecrets_; }
    // The run's one link keeper, shared with the pairing flow; empty until first made.
    std::optional<LinkKeyKeeper>& linkKeeperSlot() { return linkKeeper_; }

    // MARK: observation
    using SubscriptionID = std::uint64_t;
    SubscriptionID subscribe(std::function<void()> changed);
    void unsubscribe(SubscriptionID id);
    // Real changes since construction, for tests and views that poll.
    std::uint64_t changeCount() const { return changeCount_; }

    // The observation rule, then the field's hook.
    template <class T>
    void set(T ModelState::*field, T value) {
        const bool same = state_.*field == value;
        if constexpr (std::is_same_v<T, std::vector<PairedDevice>>) devicesBefore_ = state_.*field;
        if constexpr (std::is_same_v<T, PairingScreens>) screensBefore_ = state_.*field;
        state_.*field = std::move(value);
        if (!same) changed();
        afterSet(field);
    }

    // MARK: settings (writers run through `set`)
    void setTextSize(TextSizePreference size);
    void setQuality(StreamQuality quality);
    void setPlacement(PlacementChoice choice);
    PlacementChoice placementChoice() const;
    std::optional<PhoneSide> phoneSide() const;
    // Re-reads every setting after launch, assigning what differs (never in a demo).
    void reapplySettings();

    // MARK: refresh operations
    void refreshPointerPermission();
    // Re-reads the pointer permission every second while touch input waits for it.
    void startPointerWatch();
    void refreshWiFiState();
    void refreshLoginItemStatus();
    void setUserPaused(bool paused);
    void setPhase(Phase phase);
    void applyDemoBase(bool accepting, bool hasScreenCapture, bool requestedScreenCapture,
                       std::vector<LocalAddress> addresses);
    void applyDemoEngineState(Phase phase, EngineLive live);
    void applyDemoRefreshFlags(bool value);
    void stopPointerWatch();
    void updatePointerNoticePending();
    // Set by the shell: an accessibility announcement.
    std::function<void(const std::string&)> announce;
    // Set by the shell: the pairing flow's part of every engine change, given the phase before.
    std::function<void(const Phase& previous)> pairingEngineChanged;

    // MARK: accepting
    void startAccepting(bool on, std::string reason);
    void cancelPendingAcceptStart();
    // Takes a new engine for the accepting period and follows its state.
    void adoptEngine(std::shared_ptr<EngineApi> engine);

    // MARK: direct connect and link keys
    bool effectiveDirectConnect() const;
    // The direct-connection setting as far as this host can act on it: off where it offers no
    // direct link.
    bool directConnectInForce() const;
    void applyDirectConnectChange();
    bool directConnectPending() const;
    bool directConnectApplicableNow() const;
    void applyDirectConnectNow();
    void applyLinkKeys(bool afterGrant);
    bool restartListener(std::string_view event, LogFields fields, std::string reason);

    // MARK: devices and pairing
    void setPairingAutoRetried(bool value);
    std::vector<PairedDevice> devicesPendingReplacement() const;
    std::optional<Bytes> loadDeviceSecret(const std::string& deviceID) const;
    bool attention() const;
    bool screenCaptureMissing() const;
    bool showsLoginSuggestion() const;
    bool showsLoginSuggestionInMenu() const;
    // Whether "hasPairedOnce" holds (a demo scene decides in a demo).
    bool hasPairedOnce() const;
    // Low power as the engine reads it (the power profile), so that no two readings differ.
    bool lowPowerMode() const;

    // MARK: refresh plan and connection controls
    void updateRefreshPlan();
    void lowerRefreshForExternalDisplay();
    void keepRefreshForExternalDisplay();
    void disconnectPhone();
    void dismissOtherReceiverWaiting();
    bool wiredOnly() const;

    // The engine settings the model's fields ask for.
    EngineSettings engineSettings() const;

    // MARK: lifecycle (Duvela/Lifecycle/)
    void finishLaunching();
    void detectAppUpdate();
    void checkScreenCaptureAccess();
    void startPermissionTimer();
    bool permissionTimerRunning() const { return permissionTimer_.isActive(); }
    bool needsWelcome() const;
    bool hasArgument(std::string_view argument) const;
    // Stops for quit, relaunch or removal; `done` runs once every engine has stopped.
    void stopAccepting(bool quitting, std::string reason, std::function<void()> done = nullptr);
    void markAcceptAfterRelaunch();
    bool acceptAfterRelaunchDue();
    void relaunch();
    void finishRelaunch(bool opened, std::optional<std::string> error);
    void handleRelaunchFailure(std::optional<std::string> error);
    void prepareQuitForSwitch();
    void refreshAddresses();
    void startPathMonitor();
    // The seven-key summary "path_changed" logs: status, uses_wifi, uses_wired, wifi, wired,
    // other, gateways.
    static std::map<std::string, std::string> pathSummary(const platform::NetworkPath& path);
    // Interface name to kind (a name absent is "other") and the summary of a new path.
    void pathDidUpdate(std::map<std::string, LocalAddress::Kind> kinds,
                       std::map<std::string, std::string> summary);
    const std::map<std::string, LocalAddress::Kind>& interfaceTypes() const {
        return interfaceKinds_;
    }
    // `physical` tells a machine's own network device from a virtual one.
    static std::vector<LocalAddress> classifyAddresses(
        std::vector<LocalAddress> addresses, std::uint16_t port,
        const std::map<std::string, LocalAddress::Kind>& kinds,
        const std::function<bool(const std::string&)>& physical);
    bool engineStopping() const { return engineStopping_; }
    // The shell's observers: the power profile changed; the screens slept or the session went
    // inactive (`screensSleep` false), which expires the pairing session.
    void handlePowerStateChange();
    void handleWorkspaceSleep(bool screensSleep);
    // Set by the pairing flow: an open pairing screen turns to its expired view (which offers a
    // new code) and the pairing server stops.
    std::function<void(const std::string& reason)> expirePairing;
    // A firewall reading off the main thread; unforced, at most one per 30 s.
    void checkFirewall(bool force);
    void applyFirewallState(FirewallState reading, FirewallTarget target, bool force);
    // What the firewall is asked about: each listener's port (else the one it asks for) and the
    // interface of the first address offered to phones.
    FirewallTarget firewallTarget() const;
    // A new reading when a listener moved, or phones are offered another interface, since the
    // last reading.
    void recheckFirewallIfTargetMoved();
    // Permissions and input switches.
    void requestScreenCapture();
    void promptScreenCapture();
    void requestPointerAccess();
    void dismissPointerNotice();
    void setPointerPausedForSession(bool paused);
    bool isPointerNoticeDismissed(const std::optional<std::string>& deviceID) const;
    // Run when screen capture turns allowed after the first reading (the welcome window sets it).
    std::function<void()> onScreenCaptureGranted;
    // Set by the pairing flow: forgets a paired phone (the phone said it removed this computer).
    std::function<void(const std::string& deviceID)> removeDevice;
    // Set by the pairing flow: a paired phone started streaming (`arrived`: it was not streaming
    // before), to complete a replacement and record its facts.
    std::function<void(const std::string& deviceID, const ReceiverPeer& peer, bool arrived)>
        noteStreamingDevice;

  private:
    // What the last firewall reading asked about: a reading of anything else is not recent.
    std::optional<FirewallTarget> firewallReadTarget_;

    MacAppModel(Services services, std::optional<std::string> demo);
    void construct();
    void changed();
    void log(std::string_view event, LogFields fields = {});
    // The continuous clock as a date, or the wall clock without one: only its gaps mean anything.
    Date continuousNow() const;
    bool pairingScreenOpen() const { return !state_.pairingScreens.viewers.empty(); }
    // Runs on the main queue later, while the model exists.
    void later(std::function<void(MacAppModel&)> body);

    template <class T>
    void afterSet(T ModelState::*field) {
        if constexpr (std::is_same_v<T, bool>) {
            boolHook(field);
        } else if constexpr (std::is_same_v<T, double>) {
            doubleHook(field);
        } else if constexpr (std::is_same_v<T, std::vector<PairedDevice>>) {
            if (field == &ModelState::devices) devicesDidChange(devicesBefore_);
        } else if constexpr (std::is_same_v<T, PairingScreens>) {
            if (field == &ModelState::pairingScreens) pairingScreensDidChange(screensBefore_);
        } else if constexpr (std::is_same_v<T, std::optional<NewDeviceNotice>>) {
            if (field == &ModelState::newDeviceNotice) persistNewDeviceNotice();
        } else if constexpr (std::is_same_v<T, Phase>) {
            if (field == &ModelState::phase) phaseDidChange();
        }
    }
    void boolHook(bool ModelState::*field);
    void doubleHook(double ModelState::*field);
    void devicesDidChange(const std::vector<PairedDevice>& previous);
    void pairingScreensDidChange(const PairingScreens& previous);
    void persistNewDeviceNotice();
    void phaseDidChange();
    void applyToEngine(const std::function<void(EngineSettings&)>& change,
                       SettingsCause cause = SettingsCause::user);
    void handleEngineChange(EngineApi* from);
    void dropEngine();
    void deferAcceptStart();
    void stopHeldEngine(std::string reason);
    void announcePhaseChange(const Phase& before, const Phase& after);
    void noteFirstConnect(const EngineState& engineState);
    std::string deviceNameOf(const EngineState& engineState) const;
    void notePointerRelevant(std::string_view key);

    Services services_;
    std::optional<std::string> demo_;
    ModelSettings settings_;
    ModelState state_;
    AppUpdater updater_;
    std::shared_ptr<RunLogger> logger_;
    std::unique_ptr<DeviceSecretCache> deviceSecrets_;
    std::optional<LinkKeyKeeper> linkKeeper_;
    std::shared_ptr<EngineApi> engine_;
    std::optional<EngineApi::ObserverID> engineObserver_;
    std::optional<Date> engineStoppedAt_;
    bool engineStopping_ = false;
    std::uint64_t engineStoppingID_ = 0;
    // Run once the engine stop under way has ended.
    std::vector<std::function<void()>> stopWaiters_;
    std::uint64_t pendingAcceptStart_ = 0;
    std::uint64_t nextToken_ = 0;
    platform::Timer acceptStartTimer_;
    platform::Timer permissionTimer_;
    platform::Timer pointerWatchTimer_;
    std::map<std::string, LocalAddress::Kind> interfaceKinds_;
    std::map<std::string, std::string> lastPathSummary_;
    std::unique_ptr<platform::NetworkPathMonitor> pathMonitor_;
    // Kept while a previous list is compared in its hook.
    std::vector<PairedDevice> devicesBefore_;
    PairingScreens screensBefore_;

    std::map<SubscriptionID, std::function<void()>> subscribers_;
    SubscriptionID nextSubscription_ = 1;
    std::uint64_t changeCount_ = 0;
};

}  // namespace duvela
