// The display share engine: one object per accepting period of the application model. It owns
// the stream server, admits one phone at a time, builds the chain of virtual display, capture,
// encoder, sender pipeline and geometry follower for it, hands every captured frame to the
// pipeline, keeps the chain through short drop-outs (lingering), reacts to sleep, wake and display
// changes, applies the user's settings and publishes its phase and live values. Jobs with state
// of their own are collaborators it owns: the chain builder makes a phone's chain and places its
// display, the tick reporter reads a chain's seconds, the linger controller runs the countdown of
// a display kept without its phone, the receiver session keeps the phone being served and its
// requests.
//
// Threads. Everything except the lock boxes below belongs to the main queue. Work that arrives on
// the stream server's queue, the capture queue or the injectors' queues touches only the boxes,
// the sender pipeline, the injectors and the server's send operations there, and reaches the rest
// through a task posted to the main queue that holds the engine weakly. Asynchronous operations
// (teardown, stop, the chain build) are continuations on the main queue that keep the engine
// alive until they end, as a running method would; delayed work (the linger countdown, the
// capture restart loop, placement checks) waits on the continuous clock, holds the engine weakly
// and checks again after every wait that the engine, its generation and its chain are still the
// ones it started with. The virtual display's create and destroy wait inside the main queue's
// pump, so queued main-queue work may run in the middle of a build or a teardown; `tearingDown`
// stays true and the chain empty meanwhile.
//
// The owner (the application model) creates it with make(), adds its observers, calls start() once
// and stop() once, and after every change reads state(), republishing what differs (EngineApi).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "DuvelaBase/Geometry.h"
#include "DuvelaCommon/CPUSampler.h"
#include "DuvelaCommon/JSONValue.h"
#include "DuvelaCommon/RunLogger.h"
#include "DuvelaMacCore/Capture/CaptureError.h"
#include "DuvelaMacCore/Capture/DisplayCapturer.h"
#include "DuvelaMacCore/Diagnostics/EventMonitor.h"
#include "DuvelaMacCore/Display/DisplayArrangement.h"
#include "DuvelaMacCore/Display/GeometryFollower.h"
#include "DuvelaMacCore/Display/VirtualDisplayProvider.h"
#include "DuvelaMacCore/Display/VirtualDisplaySession.h"
#include "DuvelaMacCore/Engine/ChainBuilder.h"
#include "DuvelaMacCore/Engine/ContinuousWaits.h"
#include "DuvelaMacCore/Engine/EngineApi.h"
#include "DuvelaMacCore/Engine/EngineError.h"
#include "DuvelaMacCore/Engine/EngineFailure.h"
#include "DuvelaMacCore/Engine/EngineLive.h"
#include "DuvelaMacCore/Engine/EngineObservers.h"
#include "DuvelaMacCore/Engine/EngineOptions.h"
#include "DuvelaMacCore/Engine/EnginePhase.h"
#include "DuvelaMacCore/Engine/ExternalDisplayFlapDetector.h"
#include "DuvelaMacCore/Engine/GPUWarmer.h"
#include "DuvelaMacCore/Engine/LingerController.h"
#include "DuvelaMacCore/Engine/ListenerFailure.h"
#include "DuvelaMacCore/Engine/OutputLimit.h"
#include "DuvelaMacCore/Engine/PauseReasons.h"
#include "DuvelaMacCore/Engine/ReceiverLeave.h"
#include "DuvelaMacCore/Engine/ReceiverSession.h"
#include "DuvelaMacCore/Engine/RefreshNote.h"
#include "DuvelaMacCore/Engine/RefreshPlan.h"
#include "DuvelaMacCore/Engine/TickReporter.h"
#include "DuvelaMacCore/Input/InputInjectors.h"
#include "DuvelaMacCore/Rate/NetworkRateController.h"
#include "DuvelaMacCore/Transport/EncoderError.h"
#include "DuvelaMacCore/Transport/ReceiverPeer.h"
#include "DuvelaMacCore/Transport/SenderPipeline.h"
#include "DuvelaMacCore/Transport/StreamServer.h"
#include "DuvelaMacCore/Transport/VideoEncoder.h"
#include "DuvelaMacCore/Trust/PairingWatch.h"
#include "DuvelaProtocol/PointerInputState.h"
#include "Platform/Capture/CaptureService.h"
#include "Platform/Codec/CompressionSession.h"
#include "Platform/Compute/GPUCompute.h"
#include "Platform/Display/DisplaySystem.h"
#include "Platform/Display/SessionEvents.h"
#include "Platform/Power/DisplayWake.h"
#include "Platform/Power/PowerMode.h"
#include "Platform/Power/ProcessActivities.h"
#include "Platform/Runtime/Locked.h"
#include "Platform/Runtime/Queue.h"
#include "Platform/System/SystemFacts.h"
#include "Platform/System/WiFiReader.h"

namespace duvela {

class DisplayShareEngine final : public EngineApi,
                                 public std::enable_shared_from_this<DisplayShareEngine> {
  public:
    using Options = EngineOptions;
    using Phase = EnginePhase<ReceiverPeer>;
    using Failure = EngineFailure;
    using Live = EngineLive;
    using Error = EngineError;
    using Date = std::chrono::system_clock::time_point;

    using BuildError = ChainBuildError;
    using Chain = DisplayChain;
    using ScreenDescription = duvela::ScreenDescription;

    // The chain's capturer and display, as the server's queue reads them.
    struct CaptureRef {
        std::shared_ptr<DisplayCapturer> capturer;
        std::uint32_t displayID = 0;
    };

    // What the engine needs of the program. The engine makes no queue and no backend of its own:
    // the owner gives every member except the capture permission, the power mode, the session
    // events, the activities, the display wake, the screen list and the clocks (make() refuses
    // services without one, naming it).
    struct Services {
        std::shared_ptr<platform::MainQueue> main;
        std::shared_ptr<platform::DisplaySystem> displays;
        // A new provider for each virtual display, and for the start's availability check.
        std::function<std::shared_ptr<VirtualDisplayProvider>()> makeProvider;
        std::shared_ptr<platform::SessionEvents> sessionEvents;

        std::shared_ptr<platform::CaptureService> capture;
        std::shared_ptr<platform::CapturePermission> capturePermission;
        std::shared_ptr<platform::Queue> captureQueue;  // "duvela.capture"
        // Bounded waits, encoder flushes and deferred releases.
        std::shared_ptr<platform::Queue> globalQueue;

        platform::SessionFactory encoderSessions;
        std::shared_ptr<platform::Queue> senderWorkQueue;    // "duvela.sender.work"
        std::shared_ptr<platform::Queue> senderExtrasQueue;  // "duvela.sender.extras"

        // The services of each stream server the engine builds (a port fallback builds another).
        std::function<StreamServer::Services()> serverServices;

        std::shared_ptr<platform::InputService> input;
        InputInjectors::Queues inputQueues;
        InputInjectors::Options inputOptions;

        std::shared_ptr<platform::GPUCompute> compute;
        std::shared_ptr<platform::PowerMode> power;
        std::shared_ptr<platform::ProcessActivities> activities;
        std::shared_ptr<platform::DisplayWake> displayWake;
        // The machine's heat, battery, GPU load and Wi-Fi, for the per-second figures and checks.
        std::shared_ptr<platform::SystemFacts> systemFacts;
        std::shared_ptr<platform::WiFiReader> wifi;

        // The screens with their visible areas; by default every online display, whole.
        std::function<std::vector<ScreenDescription>()> screens;
        bool screensHaveSeparateSpaces = false;

        // Nanoseconds of a clock that keeps counting while the machine sleeps; delayed work waits
        // on it. By default CLOCK_BOOTTIME, or the installed virtual clock in tests.
        std::function<std::uint64_t()> continuousNowNs;
        // The wall clock of the published dates; by default the system's, or one that follows
        // the installed virtual clock in tests.
        std::function<Date()> wallNow;

        // This program's version texts, for the stream configuration.
        std::optional<std::string> shortVersion;
        std::optional<std::string> buildVersion;
    };

    // Options that no chain could be built with are refused (EngineOptions::validated).
    static std::expected<std::shared_ptr<DisplayShareEngine>, EngineOptions::Invalid> make(
        Options options, std::shared_ptr<RunLogger> logger, Services services);
    ~DisplayShareEngine() override;
    DisplayShareEngine(const DisplayShareEngine&) = delete;
    DisplayShareEngine& operator=(const DisplayShareEngine&) = delete;

    // MARK: the application's face (main queue)
    std::expected<void, ServerStartError> start() override;
    // Ends in the stopped phase; `done` runs on the main queue when everything is let go.
    void stop(std::string reason, Done done = nullptr) override;
    EngineState state() const override;
    ObserverID addObserver(EngineObserver observer) override;
    void removeObserver(ObserverID id) override;
    void apply(const EngineSettings& settings, SettingsCause cause) override;
    void perform(EngineCommand command) override;
    void disconnectDevice(const std::string& deviceID) override;
    void markProblem(std::string code, std::function<void(bool sent)> completion) override;
    EngineSettings settings() const;

    // MARK: published state (main queue)
    const Phase& phase() const { return phase_; }
    const Live& live() const { return live_; }
    std::optional<std::uint16_t> listeningPort() const;
    // The video listener's; after a fallback it is not the control listener's port.
    std::optional<std::uint16_t> listeningUDPPort() const;
    std::optional<std::string> registeredName() const;
    // The phase as the pairing flow's progress watch reads it.
    PairingWatch::EnginePhase pairingPhase() const;

    TextSizePreference textSize() const { return textSize_; }
    bool macTextSizePending() const { return macTextSizePending_; }
    StreamQuality quality() const { return quality_; }
    std::optional<PhonePlacement> placement() const { return placement_; }
    bool userPaused() const { return userPaused_; }
    bool acceptPointerInput() const { return acceptPointerInput_; }
    bool acceptKeyboardInput() const { return acceptKeyboardInput_; }
    const std::set<std::string>& viewOnlyDevices() const { return viewOnlyDevices_; }
    bool pointerNeedsRelaunch() const { return pointerNeedsRelaunch_; }
    std::optional<SmoothnessSummary> lastSmoothness() const { return ticks_.lastSmoothness(); }
    const std::shared_ptr<RunLogger>& logger() const { return logger_; }

    // MARK: user controls (main queue)
    void setTextSize(TextSizePreference size);
    void setUserPaused(bool paused);
    void setAcceptPointerInput(bool on);
    void setAcceptKeyboardInput(bool on);
    void setPointerPausedForSession(bool paused);
    void setViewOnlyDevices(std::set<std::string> devices);
    void requestPointerPermission();
    void refreshPointerPermission();
    void setPointerNeedsRelaunch(bool on);
    void setDirectConnect(std::optional<bool> on);
    void setFirewallBlocked(bool blocked);
    void dismissOtherReceiverWaiting();
    void clearPointerDenied();
    void clearExternalDisplayAlert();
    void disconnectByUser();
    void endLinger();
    // Not finite: 30 s; otherwise limited to 0 ... 24 h. A running countdown keeps its end.
    void setLingerSeconds(double seconds);
    double lingerSeconds() const { return lingers_->seconds(); }
    double displayRefresh() const { return displayRefresh_; }
    void setQuality(StreamQuality quality, SettingsCause cause);
    void setPlacement(std::optional<PhonePlacement> placement, SettingsCause cause);
    void setDisplayRefresh(double hz);
    // Brings the running chain to the refresh setting: live, through the phone's reconnection,
    // or by clearing a lingering display.
    void applyRefresh();
    void setKeepDisplayAwake(bool on);
    void setGpuWarmup(bool on);
    bool keepDisplayAwake() const { return keepDisplayAwake_; }
    bool gpuWarmup() const { return gpuWarmup_; }

    // MARK: queries (main queue)
    std::optional<std::uint32_t> virtualDisplayID() const;
    std::optional<std::string> receiverDeviceID() const;
    PointerInputState pointerState() const;
    bool isReceiverViewOnly() const;
    PauseReasons::State pauseState() const;
    RefreshPlanDifference refreshPlanDifference() const;
    bool refreshDiffersFromPlan() const {
        return refreshPlanDifference() != RefreshPlanDifference::same;
    }
    EffectiveRefresh effectiveRefresh() const;

    // MARK: system events (main queue; the event monitor calls it, tests may too)
    void handleSystemEvent(const MonitorEvent& event);

    // MARK: pure rules shared by several operations
    static ListenerFailureAction listenerFailureAction(bool fromCurrentServer,
                                                       std::string_view kind, bool fixedPorts,
                                                       bool fallbackUsed, bool hasChain);
    // The stream configuration for a session, from what the server's queue may read.
    struct StreamConfigFacts {
        VideoCodec codec = VideoCodec::hevc;
        std::int64_t fps = 60;
        bool logRemoteFrames = false;
        bool hasLinkSecrets = false;
        std::function<std::vector<std::string>()> receiverHosts;
        std::optional<std::string> appVersion;
    };
    struct StreamConfigState {
        std::optional<CaptureRef> capture;
        std::pair<long long, long long> captureSize{0, 0};
        std::optional<std::string> registeredName;
        std::optional<bool> directConnect;
        bool rebuiltAfterLinger = false;
        std::optional<MacSide> macSide;
    };
    static std::optional<StreamConfigMessage> streamConfig(std::uint32_t sessionID,
                                                           std::uint16_t udpPort,
                                                           const StreamConfigFacts& facts,
                                                           const StreamConfigState& state);

  private:
    // What the server and the timers see, for the engine's tests.
    friend struct DisplayShareEngineTestPeer;
    // The server's delegates reach into the engine's boxes and main-queue handlers.
    friend class EngineServerDelegate;

    // A piece of delayed work: cancelling it ends its wait early, after which it does nothing.
    using DelayedTask = ContinuousWaits::Task;
    // The chain preparation: stop waits for its end.
    struct PrepareTask {
        bool cancelled = false;
        bool ended = false;
        std::vector<Done> onEnd;
    };
    using Weak = std::weak_ptr<DisplayShareEngine>;
    template <class T>
    using Box = std::shared_ptr<Locked<T>>;

    DisplayShareEngine(Options options, std::shared_ptr<RunLogger> logger, Services services);

    // MARK: time and tasks (DisplayShareEngine.cpp)
    Date now() const { return services_.wallNow(); }
    void log(std::string_view event, LogFields fields = {}) const;
    void notifyChange();
    // Runs `body` on the main queue later, while the engine exists.
    void onMain(std::function<void(DisplayShareEngine&)> body);
    // Waits `seconds` on the continuous clock, then runs `body` while the engine exists; the wait
    // ends early when `task` is cancelled.
    void after(double seconds, const std::shared_ptr<DelayedTask>& task,
               std::function<void(DisplayShareEngine&)> body);
    static void cancel(std::shared_ptr<DelayedTask>& task);

    // MARK: start and phase (DisplayShareEngine.cpp)
    std::expected<void, StreamServer::StartError> startServer(std::uint16_t port);
    void setPhase(const Phase& phase);
    std::optional<std::string> appVersionText() const;

    // MARK: listener reports (DisplayShareEngineListener.cpp)
    // `text` for the log, `shownText` for the failure the person reads.
    void handleListenerFailure(const std::shared_ptr<StreamServer>& reporting,
                               const std::string& kind, const std::string& text,
                               const std::string& shownText);
    void setLocalNetworkDenied(bool denied);

    // MARK: leaving and lingering (DisplayShareEngineLinger.cpp)
    void receiverLeft(const std::string& reason);
    void lingerExpired(const std::optional<std::string>& device, std::string reason);
    // What the linger controller reads and sets off.
    class LingerHost final : public LingerController::Host {
      public:
        explicit LingerHost(DisplayShareEngine& engine) : e_(engine) {}
        Date now() const override;
        const PauseReasons::Set& pausedReasons() const override;
        void linger(std::optional<Date> deadline) override;
        bool lingering() const override;
        std::optional<std::string> device() const override;
        void countdownEnded(const std::optional<std::string>& device) override;

      private:
        DisplayShareEngine& e_;
    };

    // MARK: teardown and stop (DisplayShareEngineTeardown.cpp)
    void teardownChain(std::string reason, bool rebuilding, Done done);
    void waitForTeardown(Done then);
    void finishTeardown();
    void chainRemoved(const std::string& reason, bool rebuilding, std::uint64_t startNs,
                      double captureStopMs, const Done& done);
    void stopAll(std::string reason, Done done);

    // MARK: admission (DisplayShareEngineAdmission.cpp)
    void prepareForReceiver(const ReceiverPeer& peer, Done ready);
    void receiverReadyOnMain();
    void resetNetworkRate();
    // What the phone's session reads and sets off.
    class SessionHost final : public ReceiverSession::Host {
      public:
        explicit SessionHost(DisplayShareEngine& engine) : e_(engine) {}
        Date now() const override;
        EngineLive& live() override;
        void notifyChange() override;
        void sendSessionSettings() override;
        bool acceptPointerInput() const override;
        bool acceptKeyboardInput() const override;
        const std::set<std::string>& viewOnlyDevices() const override;
        PauseReasons::State pauseState() const override;
        ReceiverSession::ChainFacts chain() const override;
        double networkScale() const override;
        bool networkReduced() const override;
        void resetNetworkRate() override;
        void setMacOnWiFi(bool on) override;
        void dropDevice(const std::string& deviceID) override;
        void refuseUnverified() override;
        void startInput(bool pointerResults) override;
        void releasePointer(std::string_view reason) override;
        void setInputTargets(const InputTargets& targets) override;
        bool pointerPermitted() const override;
        void setPointerScale(double macPointsPerPhonePoint) override;
        std::int32_t wakeDisplays(std::string_view reason) override;

      private:
        DisplayShareEngine& e_;
    };

    // MARK: chain preparation and build (DisplayShareEngineBuild.cpp)
    using BuildDone = std::function<void(std::expected<void, BuildError>)>;
    void runPrepare(std::int64_t generation, std::optional<double> rebuildFrom,
                    std::shared_ptr<PrepareTask> task);
    void prepareSucceeded(std::int64_t generation, const std::shared_ptr<PrepareTask>& task);
    void prepareFailed(std::int64_t generation, const BuildError& error,
                       const std::shared_ptr<PrepareTask>& task);
    void buildChainWithFallback(std::int64_t generation, std::shared_ptr<PrepareTask> task,
                                BuildDone done);
    void buildChain(std::int64_t generation, std::optional<RefreshNote> note, double hz,
                    std::shared_ptr<PrepareTask> task, BuildDone done);
    // The engine takes a chain the builder finished as the one in use.
    void adoptChain(const ChainBuilder::Built& built);
    void setLiveMacSide(std::optional<MacSide> side);
    bool lowPowerMode() const;
    // What the chain builder reads and sets off.
    class ChainHost final : public ChainBuilder::Host {
      public:
        explicit ChainHost(DisplayShareEngine& engine) : e_(engine) {}
        bool current(std::int64_t generation) const override;
        std::optional<ChainBuilder::Sink> sink() const override;
        std::optional<PhonePlacement> placement() const override;
        bool showing(std::uint32_t displayID) const override;
        void holdPointer(std::string reason, double timeoutSeconds,
                         std::function<void()> held) override;
        void releasePointer() override;
        void placementSettled(std::optional<MacSide> side) override;
        void captureStopped(const std::shared_ptr<DisplayCapturer>& capturer,
                            std::int64_t code) override;

      private:
        DisplayShareEngine& e_;
    };

    // MARK: frames, capture recovery and chain callbacks (DisplayShareEngineCapture.cpp)
    void installChainCallbacks(const std::shared_ptr<Chain>& chain);
    void handleCaptureStopped(const std::shared_ptr<DisplayCapturer>& capturer, std::int64_t code);
    void recoverCapture(std::shared_ptr<DisplayCapturer> capturer, std::int64_t code,
                        std::int64_t attempt, std::int64_t failures);
    void markCaptureRecovered(const std::shared_ptr<Chain>& chain);
    void restartFailedCapture(std::string reason);
    void checkFramesAfterWake(std::shared_ptr<Chain> chain);

    // MARK: system events and the flap alert (DisplayShareEngineSystemEvents.cpp)
    void noteExternalDisplayChange(std::uint32_t displayID, const std::vector<std::string>& flags);
    void handleDisplayRemoved(std::shared_ptr<Chain> chain);

    // MARK: settings, pause and input targets (DisplayShareEngineSettings.cpp)
    void sendSessionSettings();
    void setPausedReason(bool on, std::string_view reason);
    void applyIdleRefresh();
    void updateInputTargets();

    // MARK: what the per-second tick, the phone's requests and the activities fill in
    // (DisplayShareEngineTick.cpp, DisplayShareEngineRequests.cpp)
    void tick();
    void updateActivity();
    void applyOutputRatePolicy(std::optional<bool> smooth, std::optional<bool> lowPower);
    // What the tick reporter reads and sets off, for one chain's second.
    class TickHost;
    void tickChain(const std::shared_ptr<Chain>& chain, std::uint64_t elapsed);
    void applyReceiverStats(const ReceiverStatsMessage& stats);
    std::int64_t macThermalState() const;
    void noteActualRefresh(const std::shared_ptr<Chain>& chain, double hz);
    void handleDisplayGeometry(const DisplayGeometryMessage& message);
    void applyReceiverSettings(const SessionSettingsMessage& message);
    // What the server queue's statistics and event handlers reach: the boxes, the logger and,
    // through the main queue, the engine.
    struct StatsTargets {
        Weak engine;
        std::shared_ptr<platform::MainQueue> main;
        std::shared_ptr<RunLogger> logger;
        Box<std::shared_ptr<SenderPipeline>> pipeline;
        Box<NetworkRateController> networkRate;
        Box<bool> macOnWiFi;
    };
    static void handleReceiverStats(const StatsTargets& to, const ReceiverStatsMessage& stats);
    static void handleReceiverEvent(const StatsTargets& to, const ReceiverEventMessage& event);
    static void logFrameReports(const std::shared_ptr<RunLogger>& logger,
                                const std::vector<FrameReport>& reports);

    // MARK: configuration and services
    const Options options_;
    const std::shared_ptr<RunLogger> logger_;
    Services services_;
    EngineObservers observers_;

    std::shared_ptr<StreamServer> server_;
    std::shared_ptr<EventMonitor> events_;
    platform::Timer timer_;
    std::shared_ptr<PointerInjector> pointer_;
    std::shared_ptr<KeyboardInjector> keyboard_;
    std::shared_ptr<GPUWarmer> warmer_;
    CPUSampler cpu_;

    // MARK: settings and published state
    Phase phase_;
    Live live_;
    TextSizePreference textSize_;
    bool macTextSizePending_;
    StreamQuality quality_;
    std::optional<PhonePlacement> placement_;
    bool userPaused_ = false;
    bool acceptPointerInput_;
    bool acceptKeyboardInput_;
    std::set<std::string> viewOnlyDevices_;
    bool pointerNeedsRelaunch_ = false;
    bool firewallBlocked_ = false;
    bool keepDisplayAwake_ = false;
    bool gpuWarmup_;
    double displayRefresh_;

    // MARK: phone session
    SessionHost sessionHost_{*this};
    std::unique_ptr<ReceiverSession> session_;
    std::shared_ptr<Chain> chain_;
    bool preparing_ = false;
    std::shared_ptr<PrepareTask> prepareTask_;
    std::vector<Done> waiters_;
    // Delayed work on the continuous clock; work without an owner field (retries, checks,
    // restart loops) is kept there.
    std::shared_ptr<ContinuousWaits> waits_;
    LingerHost lingerHost_{*this};
    std::unique_ptr<LingerController> lingers_;
    ChainHost chainHost_{*this};
    // Made once the engine is shared: the builder holds its host weakly.
    std::unique_ptr<ChainBuilder> builder_;
    std::int64_t generation_ = 0;
    bool tearingDown_ = false;
    std::vector<Done> teardownWaiters_;
    bool usedFallbackPort_ = false;
    std::shared_ptr<DelayedTask> policyDeniedTask_;
    bool forceRefreshRebuild_ = false;
    bool refreshFallback_ = false;

    // MARK: system state and activity
    PauseReasons::Set pausedReasons_;
    bool sessionInactive_ = false;
    bool screensAsleep_ = false;
    bool completeSinceWake_ = true;
    std::unique_ptr<platform::ProcessActivity> displayActivity_;
    std::unique_ptr<platform::ProcessActivity> streamActivity_;
    ExternalDisplayFlapDetector flapDetector_{3, 60.0, 10.0};

    // MARK: tick, rate and smoothness state
    std::uint64_t lastTickNs_;
    TickReporter ticks_;

    // MARK: lock boxes, the only state other queues read or write
    Box<std::shared_ptr<SenderPipeline>> pipelineBox_;
    Box<std::int64_t> bitrateBox_;
    Box<std::int64_t> outputFpsBox_;
    Box<bool> rebuiltAfterLingerBox_;
    Box<NetworkRateController> networkRate_;
    Box<std::optional<CaptureRef>> captureBox_;
    Box<std::optional<bool>> directConnectBox_;
    Box<bool> macOnWiFiBox_;
    // The Mac side of the chain's display as last worked out on the main queue: the display
    // service answers only there, and the stream configuration is made on the server's queue.
    Box<std::optional<MacSide>> macSideBox_;
};

}  // namespace duvela
