#pragma once
// Captures one display (the virtual display of the current display chain) through the capture
// service and hands complete frames to its owner, the display share engine, which creates one per
// chain, installs the two callbacks, starts, restarts and stops it; the geometry follower
// reconfigures it and changes its output limit. Frames pass an optional output limit through a
// frame pacer on the capture queue. Operations are asynchronous: each takes a completion and runs
// under a gate so that start, stop, reconfigure and restart never overlap. Every piece of state
// shared across threads sits in its own cell (one mutex each, never two held at once).

#include "DuvelaCommon/JSONValue.h"
#include "DuvelaMacCore/Capture/BoundedWait.h"
#include "DuvelaMacCore/Capture/CaptureConfig.h"
#include "DuvelaMacCore/Capture/CaptureError.h"
#include "DuvelaMacCore/Capture/CaptureRuntime.h"
#include "DuvelaMacCore/Capture/CaptureWindow.h"
#include "DuvelaMacCore/Capture/FramePacer.h"
#include "DuvelaProtocol/FrameSequenceTracker.h"
#include "Platform/Capture/CaptureService.h"
#include "Platform/Runtime/Locked.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace duvela {

class DisplayCapturer final : public platform::CaptureStreamOutput,
                              public std::enable_shared_from_this<DisplayCapturer> {
  public:
    struct PendingFrame {
        platform::PixelBufferRef pixelBuffer;
        platform::MediaTime pts;
        std::optional<std::uint64_t> displayNs;
        std::uint64_t callbackNs = 0;
    };

    enum class ReconfigureMethod { updateConfig, updateFilter, restart };
    static std::optional<ReconfigureMethod> reconfigureMethod(std::string_view raw);
    static std::string_view rawValue(ReconfigureMethod method);

    enum class RestartOutcome { ok, skipped, failed };
    static std::optional<RestartOutcome> restartOutcome(std::string_view raw);
    static std::string_view rawValue(RestartOutcome outcome);

    struct ReconfigureResult {
        bool ok = false;
        double ms = 0;
        long long width = 0;
        long long height = 0;
        std::optional<std::string> error;
        LogFields logFields() const;
    };

    struct ReconfigureStopHandoff {
        bool reconfiguring = false;
        bool stoppedDuring = false;
        friend bool operator==(const ReconfigureStopHandoff&,
                               const ReconfigureStopHandoff&) = default;
    };

    struct Dependencies {
        std::shared_ptr<platform::CaptureService> service;
        std::shared_ptr<platform::CapturePermission> permission;
        CaptureRuntime runtime;
        CaptureLog log;
    };

    using OnCompleteFrame =
        std::function<void(const platform::PixelBufferRef&, const platform::MediaTime&,
                           std::optional<std::uint64_t> displayNs, std::uint64_t callbackNs)>;
    using OnStreamError =
        std::function<void(const platform::CaptureServiceError&, bool reconfiguring)>;
    using Done = std::function<void()>;
    using StartDone = std::function<void(CaptureOutcome<void>)>;

    static std::shared_ptr<DisplayCapturer> make(CaptureConfig config, Dependencies dependencies);

    // Owner operations.
    void start(StartDone done);
    void stop(Done done);
    void stopStream(Done done);
    void reconfigure(ReconfigureMethod method, double seconds,
                     std::function<void(ReconfigureResult)> done);
    void restart(std::function<void(RestartOutcome)> done);
    void performRestart(std::function<void(RestartOutcome)> done);

    // Looks the display up among the shareable content until it is listed or `budgetSeconds` pass.
    void findDisplay(std::uint32_t displayID, double budgetSeconds,
                     std::function<void(CaptureOutcome<platform::CaptureDisplay>)> done);

    // Runs `body` (which calls its `release` once when finished) when no other operation runs.
    void withOperation(std::function<void(Done release)> body);

    void setOutputLimit(std::optional<long long> fps);
    std::optional<long long> outputLimit() const;
    CaptureWindow takeWindow();
    void resetPacer();

    void setOnCompleteFrame(OnCompleteFrame callback);
    void setOnStreamError(OnStreamError callback);

    const CaptureConfig& config() const { return config_; }
    std::pair<long long, long long> resolved() const;
    bool ownerStopped() const;
    bool restarting() const;
    bool reconfiguring() const;

    // Capture-service callbacks.
    void streamDidOutputSample(platform::CaptureStream& stream,
                               const platform::CaptureSample& sample) override;
    void streamDidStop(platform::CaptureStream& stream,
                       const platform::CaptureServiceError& error) override;

    ~DisplayCapturer() override;

  private:
    using Pacer = FramePacer<PendingFrame>;
    using Emissions = std::vector<typename Pacer::Emission>;

    DisplayCapturer(CaptureConfig config, Dependencies dependencies);

    void startStream(StartDone done);
    void closeStream(Done done);
    void restartStream(std::function<void(RestartOutcome)> done);
    platform::StreamConfiguration makeStreamConfiguration(long long width, long long height) const;
    std::pair<long long, long long> captureSize(const platform::CaptureContentInfo& info) const;
    void finishReconfigure(ReconfigureResult result, std::uint64_t t0,
                           std::function<void(ReconfigureResult)> done);
    void lookupAttempt(std::uint32_t displayID, double budgetSeconds, std::uint64_t startNs,
                       long long attempts,
                       std::function<void(CaptureOutcome<platform::CaptureDisplay>)> done);

    std::vector<std::optional<std::uint16_t>> emit(Emissions frames, std::uint64_t now);
    void armPacerTimer(std::int64_t atNs);
    void flushPacer();
    void savePNGIfDue(const platform::PixelBufferRef& buffer, std::uint64_t now);
    std::optional<std::uint16_t> readTag(const platform::PixelBuffer& buffer) const;
    bool isCurrent(const platform::CaptureStream& stream) const;

    const CaptureConfig config_;
    const Dependencies deps_;

    std::shared_ptr<platform::CaptureStream> stream_;  // only inside gated operations
    Locked<CaptureWindow> window_;
    Locked<std::optional<std::uint64_t>> lastCompleteNs_;
    Locked<std::uint64_t> startNs_{0};
    Locked<bool> pngDone_{false};
    Locked<long long> frameIndex_{0};
    Locked<FrameSequenceTracker> tracker_;
    Locked<std::optional<Pacer>> pacer_;
    Locked<std::optional<long long>> outputLimit_;
    Locked<OnCompleteFrame> onCompleteFrame_;
    Locked<OnStreamError> onStreamError_;
    Locked<std::pair<long long, long long>> resolved_{{0, 0}};
    Locked<ReconfigureStopHandoff> reconfigureState_;
    Locked<bool> ownerStopped_{false};
    Locked<bool> operationBusy_{false};
    Locked<std::shared_ptr<platform::CaptureStream>> currentStream_;
    Locked<bool> restarting_{false};
    Locked<bool> colorLogged_{false};
    Locked<std::int64_t> displayOffset_{0};
    Locked<std::uint64_t> pacerTimerGeneration_{0};
    Locked<std::optional<std::uint64_t>> lastEmittedCallbackNs_;
};

}  // namespace duvela
