#pragma once
// Keeps the virtual display's mode in step with the phone. Each geometry report becomes a target
// size in points; a worker on the main queue switches the display to the newest target (at least
// one second after the previous switch ended), reconfigures the capture of that display and
// resumes the sender pipeline with a key frame; refresh-rate requests go the same guarded way.
// No step blocks the queue: each one goes on from the completion of the switch or reconfigure
// before it.
// Created by the display share engine for each display chain (after the session, the capturer and
// the pipeline exist) and cancelled first when the chain is torn down. Main thread only.

#include "DuvelaCommon/RunLogger.h"
#include "DuvelaMacCore/Capture/DisplayCapturer.h"
#include "DuvelaMacCore/Diagnostics/DisplayProbe.h"
#include "DuvelaMacCore/Display/ModePlanner.h"
#include "DuvelaMacCore/Display/VirtualDisplaySession.h"
#include "DuvelaProtocol/DisplayGeometryMessage.h"
#include "Platform/Display/DisplaySystem.h"
#include "Platform/Runtime/Queue.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace duvela {

class GeometryFollower : public std::enable_shared_from_this<GeometryFollower> {
  public:
    // What the follower does to the sender pipeline around a switch; the pipeline implements it.
    class Pipeline {
      public:
        virtual ~Pipeline() = default;
        virtual void pause() = 0;
        virtual void resume() = 0;
        virtual void requestKeyframe() = 0;
        virtual void resendAfterModeSwitch(double delayMs) = 0;
        virtual void resendLastFrame(double delayMs) = 0;
    };

    struct PendingRefresh {
        double hz = 0;
        std::optional<long long> maxOutputFps;
    };

    struct Dependencies {
        std::shared_ptr<VirtualDisplaySession> session;
        std::shared_ptr<DisplayCapturer> capturer;
        std::function<std::shared_ptr<Pipeline>()> pipeline;
        ModePlanner planner;
        std::map<TextSizePreference, ModePlanner> textSizePlanners;
        std::shared_ptr<RunLogger> logger;
        DisplayCapturer::ReconfigureMethod captureMethod =
            DisplayCapturer::ReconfigureMethod::updateConfig;
        // The display service the session lives on (probes of the current mode and the windows).
        std::shared_ptr<platform::DisplaySystem> displays;
        // The main queue: the worker's steps, its spacing pause, and results of capture
        // reconfigures.
        std::shared_ptr<platform::Queue> main;
    };

    // Construction starts the mode warm-up; requests wait for it to end.
    static std::shared_ptr<GeometryFollower> make(Dependencies dependencies);

    void handleGeometry(const DisplayGeometryMessage& message);
    void requestRefresh(double hz, std::optional<long long> maxOutputFps);
    LogicalSize targetLogicalSize(const DisplayGeometryMessage& message) const;
    const ModePlanner& plannerFor(const DisplayGeometryMessage& message) const;
    void cancel();

    long long switches() const { return switches_; }
    bool cancelled() const { return cancelled_; }
    bool busy() const { return busy_; }
    const std::optional<DisplayGeometryMessage>& pending() const { return pending_; }

    // Callbacks, set by the owner after construction.
    std::function<void(long long width, long long height, bool reached, double totalMs)> onSwitch;
    std::function<void(const VirtualDisplaySession::RefreshChange&)> onRefreshChange;
    // May finish later: the worker goes on when `resume` is called.
    std::function<void(std::function<void()> resume)> onWillSwitch;
    std::function<void()> onModeApplied;
    std::function<void()> onCaptureFailed;
    std::function<void()> onUnchanged;

  private:
    explicit GeometryFollower(Dependencies dependencies);
    void warmUp();
    void startWorker();
    void runSwitches();
    void finishWorker();
    // Once the capture followed a change: the pipeline resumes from a key frame and `resend`
    // repeats what the phone may have missed; a failed capture is reported.
    void resumeAfterCapture(bool captureOk, const std::function<void(Pipeline&)>& resend);
    void switchMode(DisplayGeometryMessage request, std::function<void()> next);
    void performSwitch(DisplayGeometryMessage request, LogicalSize target,
                       std::function<void()> next);
    void reconfigureCapture(DisplayGeometryMessage request, LogicalSize target,
                            std::function<void()> next, std::uint64_t startNs,
                            JSONValue::Array windowsBefore,
                            VirtualDisplaySession::ModeSwitch change, JSONValue replace);
    void applyPendingRefresh(std::function<void()> next);
    JSONValue::Array windowsOnDisplay();
    void logWindowsAfter(std::uint32_t revision);
    DisplayInfo currentInfo();

    Dependencies deps_;
    std::optional<DisplayGeometryMessage> pending_;
    bool busy_ = false;
    std::uint64_t lastEndNs_ = 0;
    long long switches_ = 0;
    std::optional<PendingRefresh> pendingRefresh_;
    bool cancelled_ = false;
};

}  // namespace duvela
