// Turns the captured frames of the virtual display into video for the connected phone. The
// display share engine creates one pipeline per display chain with the chain's first encoder,
// hands it every captured pixel buffer and drives its controls (pause, hold, key frames, network
// rate, wanted streams); it retires the pipeline when the chain is torn down.
//
// The pipeline owns one primary encoder (stream 0) and up to three extra ones (streams 1 to 3).
// It picks the encoder of each frame, keeps at most one frame waiting while every encoder is
// busy, rebuilds the primary encoder when the picture size changes or it keeps failing, and
// numbers, fragments and sends every encoded frame through its frame sink. It keeps the
// datagrams of the last 120 frames for NACK repairs, resends the tail of the last frame when
// nothing newer follows, re-encodes the last capture as a key frame when the phone needs a
// picture of an idle screen, splits the bit rate among the streams and counts each second.
//
// Threads: captured frames enter on the capture queue; encoded frames arrive on the encoders'
// output threads; delayed work runs on the work queue, extra encoders are made on the extras
// queue and retired encoders are let go on the release queue, all three given by the owner.
// Every piece of state is a lock box of its own; `encodeLock_` serialises every submission and
// every change of the set of encoders or of their rates. No two boxes are held at once, except
// that the sequence box is held across numbering, storing and hand-over of a frame. Delayed work
// holds the pipeline weakly.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "DuvelaCommon/RunLogger.h"
#include "DuvelaMacCore/Display/GeometryFollower.h"
#include "DuvelaMacCore/Transport/DeferredRelease.h"
#include "DuvelaMacCore/Transport/EncodedFrame.h"
#include "DuvelaMacCore/Transport/FrameSink.h"
#include "DuvelaMacCore/Transport/SenderSecond.h"
#include "DuvelaMacCore/Transport/VideoEncoder.h"
#include "Platform/Capture/CaptureService.h"
#include "Platform/Capture/PixelBuffer.h"
#include "Platform/Runtime/Locked.h"
#include "Platform/Runtime/Queue.h"

namespace duvela {

class SenderPipeline final : public GeometryFollower::Pipeline,
                             public std::enable_shared_from_this<SenderPipeline> {
  public:
    using MakeEncoder = std::function<std::expected<std::shared_ptr<VideoEncoder>, EncoderError>(
        std::int64_t width, std::int64_t height)>;
    using OnEncoderSwapped = std::function<void(std::shared_ptr<VideoEncoder>, double createMs)>;

    struct EncoderSlot {
        std::shared_ptr<VideoEncoder> encoder;
        std::int64_t generation = 0;
    };
    struct ExtraEncoder {
        std::shared_ptr<VideoEncoder> encoder;
        std::int64_t stream = 0;
        std::int64_t id = 0;
    };
    struct Waiting {
        platform::PixelBufferRef pb;
        platform::MediaTime pts;
        std::uint64_t captureNs = 0;
        std::uint64_t callbackNs = 0;
    };
    struct LastCapture {
        platform::PixelBufferRef pb;
        std::uint64_t atNs = 0;
    };
    struct RetransmitRecord {
        std::uint64_t atNs = 0;
        std::uint16_t attempt = 0;
        std::vector<std::uint16_t> missing;
    };
    struct EncoderRebuildRequests {
        std::uint64_t requested = 0;
        std::uint64_t completed = 0;
        bool outstanding() const { return requested != completed; }
        friend bool operator==(const EncoderRebuildRequests&,
                               const EncoderRebuildRequests&) = default;
    };
    // An encoder as the choice of encoder sees it.
    struct Candidate {
        std::int64_t inFlight = 0;
        bool erroring = false;
    };

    struct Dependencies {
        std::shared_ptr<FrameSink> server;
        std::shared_ptr<RunLogger> logger;
        std::int64_t datagramSize = 1200;  // header included
        std::int64_t maxInFlight = 2;      // frames one encoder holds before others wait
        std::function<std::uint32_t()> sessionIDProvider;
        // Replacement and extra encoders; without it the encoder is never rebuilt and no extra
        // encoders are made.
        MakeEncoder makeEncoder;
        std::shared_ptr<platform::Queue> workQueue;     // "duvela.sender.work"
        std::shared_ptr<platform::Queue> extrasQueue;   // "duvela.sender.extras"
        std::shared_ptr<platform::Queue> releaseQueue;  // the global utility queue
    };

    static constexpr std::int64_t historyLimit = 120;
    static constexpr std::int64_t maxStreams = 4;
    static constexpr std::uint64_t tailDelaysNs[2] = {150'000'000, 500'000'000};

    static std::shared_ptr<SenderPipeline> make(std::shared_ptr<VideoEncoder> first,
                                                Dependencies dependencies);
    ~SenderPipeline() override;

    // Intake and controls; callable from any thread.
    void intake(platform::PixelBufferRef pixelBuffer, platform::MediaTime pts,
                std::optional<std::uint64_t> captureNs, std::uint64_t callbackNs);
    bool isPaused() const;
    void pause() override;
    void resume() override;
    void setHeld(bool held);
    void retire();
    void requestKeyframe() override;
    void requestEncoderRebuild(bool resend);
    std::shared_ptr<VideoEncoder> currentEncoder() const;
    double networkScale() const;
    void setNetworkScale(double factor);
    bool resizeKeepsFailing() const;
    void setOnEncoderSwapped(OnEncoderSwapped callback);

    // Streams.
    void setDesiredStreams(std::int64_t count);
    void dropExtras();

    // Encoded frames, NACKs, resends and statistics.
    void handleEncoded(EncodedFrame frame, std::int64_t stream);
    void handleNack(std::uint32_t frameSeq, std::vector<std::uint16_t> missing,
                    std::uint16_t attempt);
    void resendLastFrame(double limitMs) override;
    void resendAfterModeSwitch(double limitMs) override;
    SenderSecond takeSecond();

    // Readers for the owner and the tests.
    std::vector<ExtraEncoder> extras() const { return extras_.get(); }
    std::int64_t desiredStreams() const { return desiredStreams_.get(); }
    std::map<std::int64_t, std::int64_t> appliedRates() const { return appliedRates_.get(); }
    std::int64_t generation() const;
    std::size_t retiredWaiting() const { return retiredEncoders_->count(); }

    // Pure rules.
    static std::int64_t scaledBitRate(std::int64_t base, std::int64_t width, std::int64_t height);
    static std::size_t pickEncoder(const std::vector<Candidate>& candidates,
                                   std::int64_t maxInFlight);
    static bool shouldRebuildForErrors(std::int64_t errors, std::optional<std::int32_t> lastError,
                                       std::optional<std::uint64_t> lastErrorRebuildNs,
                                       std::uint64_t nowNs);
    static std::vector<std::size_t> tailIndices(std::int64_t count, int attempt);
    static std::map<std::int64_t, std::int64_t> splitRates(
        std::int64_t total, const std::vector<std::int64_t>& streams,
        const std::map<std::int64_t, std::int64_t>& weights);
    static bool isRebuildStatus(std::int32_t status);

  private:
    struct History {
        std::unordered_map<std::uint32_t, std::shared_ptr<const std::vector<Bytes>>> frames;
        std::deque<std::uint32_t> order;  // oldest first
    };
    struct LastSent {
        std::uint32_t seq = 0;
        std::uint64_t atNs = 0;
    };
    struct TailTimer {
        platform::Timer timer;
        std::uint64_t generation = 0;
    };

    SenderPipeline(std::shared_ptr<VideoEncoder> first, Dependencies dependencies);

    void attach(const std::shared_ptr<VideoEncoder>& encoder, std::int64_t generation);
    void attachExtra(const std::shared_ptr<VideoEncoder>& encoder, std::int64_t stream,
                     std::int64_t id);
    // The caller holds `encodeLock_` for these.
    bool submit(const platform::PixelBufferRef& pb, platform::MediaTime pts,
                std::uint64_t captureNs, std::uint64_t callbackNs, bool forceKeyFrame);
    bool rebuildPrimaryIfNeeded(std::int64_t width, std::int64_t height);
    void maintainExtras(std::int64_t width, std::int64_t height);
    void adoptBuiltExtras(std::int64_t width, std::int64_t height,
                          std::vector<std::shared_ptr<VideoEncoder>> built, double createMs);
    void installExtras(std::vector<ExtraEncoder> list, std::int64_t previousStreams,
                       std::int64_t width, std::int64_t height, std::optional<double> createMs);
    void replaceExtras(std::vector<ExtraEncoder> list);
    void applyRates(const std::map<std::int64_t, std::int64_t>& weights, double tolerance);

    void buildExtras(std::int64_t count, std::int64_t width, std::int64_t height);
    void handleDropped(const VideoEncoder::DroppedFrame& frame, std::int64_t stream);
    void submitWaiting();
    void resubmitAfterDrop(std::uint64_t submittedReading);
    void send(EncodedFrame frame, std::int64_t stream);
    void scheduleTailResend(int attempt);
    void tailResend(int attempt);
    void idleResend(double limitMs);
    void modeSwitchCheck(std::uint64_t switchNs, double limitMs);
    std::int64_t primaryRate(const VideoEncoder& encoder) const;
    void postWork(std::function<void(SenderPipeline&)> body);
    void postWorkAfter(std::uint64_t delayNs, std::function<void(SenderPipeline&)> body);
    void log(std::string_view event, LogFields fields) const;

    Locked<EncoderSlot> slot_;
    const MakeEncoder makeEncoder_;
    Locked<EncoderRebuildRequests> rebuildRequests_;
    Locked<bool> pausedFlag_;
    Locked<bool> heldFlag_;
    Locked<OnEncoderSwapped> onEncoderSwapped_;
    const std::shared_ptr<FrameSink> server_;
    Locked<bool> retiredFlag_;
    const std::shared_ptr<RunLogger> logger_;
    const std::int64_t datagramSize_;
    const std::function<std::uint32_t()> sessionIDProvider_;
    Locked<bool> forceKeyframe_{true};
    Locked<std::set<std::int64_t>> keyPending_;
    Locked<std::vector<ExtraEncoder>> extras_;
    Locked<std::int64_t> desiredStreams_{1};
    Locked<std::int64_t> nextExtraID_;
    Locked<std::optional<std::uint64_t>> lastExtraFailureNs_;
    Locked<std::int64_t> extraFailures_;
    Locked<std::map<std::int64_t, std::int64_t>> appliedRates_;
    Locked<double> networkScale_{1.0};
    Locked<std::int64_t> primaryStreak_;
    Locked<std::map<std::int64_t, std::int64_t>> sentByStream_;
    Locked<std::uint32_t> seq_;
    Locked<SenderSecond> window_;
    const std::int64_t maxInFlight_;
    Locked<History> history_;
    Locked<bool> resendRecheck_;
    Locked<std::unordered_map<std::uint32_t, RetransmitRecord>> lastRetransmit_;
    Locked<std::optional<LastCapture>> lastCapture_;
    std::mutex encodeLock_;
    Locked<std::optional<Waiting>> waiting_;
    Locked<std::optional<platform::MediaTime>> lastPts_;
    Locked<std::uint64_t> lastCaptureNs_;
    const std::shared_ptr<platform::Queue> workQueue_;
    Locked<std::optional<LastSent>> lastSent_;
    Locked<TailTimer> tailTimer_;
    Locked<std::int64_t> dropResends_{2};
    Locked<std::uint64_t> submitted_;
    Locked<std::int64_t> resizeFailures_;
    Locked<std::optional<std::uint64_t>> lastErrorRebuildNs_;
    Locked<std::optional<std::uint64_t>> lastExtraErrorRebuildNs_;
    Locked<std::optional<std::uint64_t>> lastSwapFailureNs_;
    const std::shared_ptr<DeferredRelease<VideoEncoder>> retiredEncoders_;
    Locked<bool> extrasBuilding_;
    const std::shared_ptr<platform::Queue> extrasQueue_;
};

}  // namespace duvela
