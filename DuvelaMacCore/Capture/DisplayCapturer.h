#pragma once
// Captures one display (the virtual display of the current display chain) through the capture
// service and hands complete frames to its owner, the display share engine, which creates one per
// chain, installs the two callbacks, starts, restarts and stops it; the geometry follower
// reconfigures it and changes its output limit. Frames pass an optional output limit through a
// frame pacer.
//
// Threads. The state machine lives on the capture queue: every operation is posted there and
// passes a first-in-first-out gate, so that start, stop, reconfigure and restart run one at a
// time in the order asked; the next one starts as soon as the last completes, and a completion
// of an operation the gate has already moved past is dropped (each turn carries a generation).
// Completions of the capture service (on its threads) and the time-outs of the bounded waits (on
// the global queue) come back to the capture queue before they touch any state, holding the
// capturer only weakly; samples and stop reports reach it there too. Only what other queues read
// or write sits in lock boxes: the output limit and its pacer, the statistics window, the two
// callbacks and the values of the accessors. Completions given to the operations, and the two
// callbacks, run on the capture queue.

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
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace duvela {

class DisplayCapturer final : public std::enable_shared_from_this<DisplayCapturer> {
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
    ~DisplayCapturer();
    DisplayCapturer(const DisplayCapturer&) = delete;
    DisplayCapturer& operator=(const DisplayCapturer&) = delete;

    // Owner operations, from any thread.
    void start(StartDone done);
    // Marks the capture stopped by its owner (later restarts and reconfigures are skipped), then
    // stops the stream.
    void stop(Done done);
    void stopStream(Done done);
    void reconfigure(ReconfigureMethod method, double seconds,
                     std::function<void(ReconfigureResult)> done);
    // Skipped at once while another restart runs.
    void restart(std::function<void(RestartOutcome)> done);

    // Asks the stream for a complete frame of the whole area at its next chance, even when the
    // screen is still, so that a viewer that has just joined gets the current picture. Not gated:
    // a stream that is starting sends a complete frame first anyway, and none runs ignores it.
    void requestFullFrame();

    void setOutputLimit(std::optional<long long> fps);
    std::optional<long long> outputLimit() const;
    CaptureWindow takeWindow();

    void setOnCompleteFrame(OnCompleteFrame callback);
    void setOnStreamError(OnStreamError callback);

    const CaptureConfig& config() const { return config_; }
    std::pair<long long, long long> resolved() const;
    bool ownerStopped() const;
    bool restarting() const;
    bool reconfiguring() const;

  private:
    using Pacer = FramePacer<PendingFrame>;
    using Emissions = std::vector<typename Pacer::Emission>;
    // A step that runs on the capture queue while the capturer lives.
    template <typename T>
    using Step = std::function<void(DisplayCapturer&, T)>;
    using Operation = std::function<void(DisplayCapturer&, Done release)>;
    class StreamEvents;

    DisplayCapturer(CaptureConfig config, Dependencies dependencies);

    void onCaptureQueue(std::function<void(DisplayCapturer&)> step);
    // A completion for the capture service or a bounded wait: it brings its outcome back to the
    // capture queue and runs `then` there.
    template <typename T>
    std::function<void(T)> backOnQueue(Step<T> then);

    // The gate; capture queue only.
    void withOperation(Operation body);
    void runNextOperation();

    void gatedStop(Done done);
    void performRestart(std::function<void(RestartOutcome)> done);
    void startStream(StartDone done);
    void closeStream(Done done);
    void restartStream(std::function<void(RestartOutcome)> done);
    void updateStream(ReconfigureMethod method, double seconds, std::uint64_t t0,
                      std::function<void(ReconfigureResult)> end);
    void recoverReconfigure(const CaptureFailure& failure, std::uint64_t t0,
                            std::function<void(ReconfigureResult)> end);
    void finishReconfigure(ReconfigureResult result, std::uint64_t t0,
                           std::function<void(ReconfigureResult)> done);
    ReconfigureResult restartResult(RestartOutcome outcome, std::uint64_t t0,
                                    std::string failure) const;
    platform::StreamConfiguration makeStreamConfiguration(long long width, long long height) const;
    std::pair<long long, long long> captureSize(const platform::CaptureContentInfo& info) const;
    // Looks the display up among the shareable content until it is listed or `budgetSeconds`
    // pass.
    void findDisplay(std::uint32_t displayID, double budgetSeconds,
                     Step<CaptureOutcome<platform::CaptureDisplay>> done);
    void lookupAttempt(std::uint32_t displayID, double budgetSeconds, std::uint64_t startNs,
                       long long attempts, Step<CaptureOutcome<platform::CaptureDisplay>> done);

    // Stream reports, on the capture queue.
    void intake(const platform::CaptureStream& stream, const platform::CaptureSample& sample);
    void streamStopped(const platform::CaptureStream* stream,
                       const platform::CaptureServiceError& error);
    bool isCurrent(const platform::CaptureStream* stream) const;

    std::vector<std::optional<std::uint16_t>> emit(Emissions frames, std::uint64_t now);
    void armPacerTimer(std::int64_t atNs);
    void flushPacer();
    void resetPacer();
    void savePNGIfDue(const platform::PixelBufferRef& buffer, std::uint64_t now);
    std::optional<std::uint16_t> readTag(const platform::PixelBuffer& buffer) const;

    const CaptureConfig config_;
    const Dependencies deps_;
    std::shared_ptr<StreamEvents> events_;

    // Capture queue only.
    struct Gate {
        std::deque<Operation> waiting;
        bool busy = false;
        std::uint64_t generation = 0;
    };
    Gate gate_;
    std::shared_ptr<platform::CaptureStream> stream_;         // started, inside operations
    std::shared_ptr<platform::CaptureStream> currentStream_;  // whose reports are accepted
    std::optional<std::uint64_t> lastCompleteNs_;
    std::uint64_t startNs_ = 0;
    bool pngDone_ = false;
    long long frameIndex_ = 0;
    FrameSequenceTracker tracker_;
    bool colorLogged_ = false;
    std::int64_t displayOffset_ = 0;
    std::uint64_t pacerTimerGeneration_ = 0;
    std::optional<std::uint64_t> lastEmittedCallbackNs_;

    // Read or written by other queues too.
    Locked<CaptureWindow> window_;
    Locked<std::optional<Pacer>> pacer_;
    Locked<std::optional<long long>> outputLimit_;
    Locked<OnCompleteFrame> onCompleteFrame_;
    Locked<OnStreamError> onStreamError_;
    Locked<std::pair<long long, long long>> resolved_{{0, 0}};
    Locked<ReconfigureStopHandoff> reconfigureState_;
    Locked<bool> ownerStopped_{false};
    Locked<bool> restarting_{false};
};

}  // namespace duvela
