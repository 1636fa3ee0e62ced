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
// It is carved by concern: the encoder set (EncoderSet) owns the encoders, their rebuilds and
// their rates; the packetizer (FramePacketizer) numbers and fragments each frame; the repair
// history (RepairHistory) keeps the datagrams for NACK answers and tail resends. The pipeline
// itself owns the intake (the choice of encoder, the one waiting frame, key frames owed), the
// controls and the counters of a second.
//
// Threads: captured frames enter on the capture queue; encoded frames arrive on the encoders'
// output threads; delayed work runs on the work queue, extra encoders are made on the extras
// queue and retired encoders are let go on the release queue, all three given by the owner.
// The encoder set's lock serialises every submission and every change of the set; the intake's
// presentation and capture times live under it too. The other state sits in a few boxes, never
// two held at once, except that the packetizer holds the frame's number across its storing and
// hand-over. Delayed work holds the pipeline weakly.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "DuvelaCommon/RunLogger.h"
#include "DuvelaMacCore/Display/GeometryFollower.h"
#include "DuvelaMacCore/Transport/EncodedFrame.h"
#include "DuvelaMacCore/Transport/EncoderSet.h"
#include "DuvelaMacCore/Transport/FramePacketizer.h"
#include "DuvelaMacCore/Transport/FrameSink.h"
#include "DuvelaMacCore/Transport/RepairHistory.h"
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
    using MakeEncoder = EncoderSet::MakeEncoder;
    using OnEncoderSwapped = std::function<void(std::shared_ptr<VideoEncoder>, double createMs)>;
    using ExtraEncoder = EncoderSet::ExtraEncoder;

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

    static constexpr std::int64_t historyLimit = RepairHistory::limit;
    static constexpr std::int64_t maxStreams = EncoderSet::maxStreams;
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
    std::shared_ptr<VideoEncoder> currentEncoder() const { return encoders_.primary(); }
    double networkScale() const { return encoders_.networkScale(); }
    void setNetworkScale(double factor);
    bool resizeKeepsFailing() const { return encoders_.resizeKeepsFailing(); }
    void setOnEncoderSwapped(OnEncoderSwapped callback);

    // Streams.
    void setDesiredStreams(std::int64_t count) { encoders_.setDesiredStreams(count); }
    void dropExtras();

    // Encoded frames, NACKs, resends and statistics.
    void handleEncoded(EncodedFrame frame, std::int64_t stream);
    void handleNack(std::uint32_t frameSeq, std::vector<std::uint16_t> missing,
                    std::uint16_t attempt);
    void resendLastFrame(double limitMs) override;
    void resendAfterModeSwitch(double limitMs) override;
    SenderSecond takeSecond();

    // Readers for the owner and the tests.
    std::vector<ExtraEncoder> extras() const { return encoders_.extras(); }
    std::int64_t desiredStreams() const { return encoders_.desiredStreams(); }
    std::map<std::int64_t, std::int64_t> appliedRates() const { return encoders_.appliedRates(); }
    std::int64_t generation() const { return encoders_.generation(); }
    std::size_t retiredWaiting() const { return encoders_.retiredWaiting(); }

    // Pure rules.
    static std::int64_t scaledBitRate(std::int64_t base, std::int64_t width, std::int64_t height) {
        return EncoderSet::scaledBitRate(base, width, height);
    }
    static std::size_t pickEncoder(const std::vector<Candidate>& candidates,
                                   std::int64_t maxInFlight);
    static bool shouldRebuildForErrors(std::int64_t errors, std::optional<std::int32_t> lastError,
                                       std::optional<std::uint64_t> lastErrorRebuildNs,
                                       std::uint64_t nowNs) {
        return EncoderSet::shouldRebuildForErrors(errors, lastError, lastErrorRebuildNs, nowNs);
    }
    static std::vector<std::size_t> tailIndices(std::int64_t count, int attempt) {
        return RepairHistory::tailIndices(count, attempt);
    }
    static std::map<std::int64_t, std::int64_t> splitRates(
        std::int64_t total, const std::vector<std::int64_t>& streams,
        const std::map<std::int64_t, std::int64_t>& weights) {
        return EncoderSet::splitRates(total, streams, weights);
    }
    static bool isRebuildStatus(std::int32_t status) { return EncoderSet::isRebuildStatus(status); }

  private:
    struct Flags {
        bool paused = false;
        bool held = false;
        bool retired = false;
    };
    // The key frames owed: one on the next submission, or one on each stream listed.
    struct KeyFrames {
        bool forced = true;
        std::set<std::int64_t> pending;
    };
    // The intake's times, under the encoder set's lock.
    struct IntakeTimes {
        std::optional<platform::MediaTime> lastPts;
        std::uint64_t lastCaptureNs = 0;
    };
    // Frames submitted and resends left after drops.
    struct Resubmits {
        std::uint64_t submitted = 0;
        std::int64_t dropResends = 2;
        bool resendRecheck = false;
    };

    SenderPipeline(std::shared_ptr<VideoEncoder> first, Dependencies dependencies);
    EncoderSet::Hooks encoderHooks();

    void attach(const std::shared_ptr<VideoEncoder>& encoder, std::int64_t generation);
    void attachExtra(const std::shared_ptr<VideoEncoder>& encoder, std::int64_t stream,
                     std::int64_t id);
    // The caller holds the encoder set's lock.
    bool submit(const platform::PixelBufferRef& pb, platform::MediaTime pts,
                std::uint64_t captureNs, std::uint64_t callbackNs, bool forceKeyFrame);

    void handleDropped(const VideoEncoder::DroppedFrame& frame, std::int64_t stream);
    void submitWaiting();
    void resubmitAfterDrop(std::uint64_t submittedReading);
    void send(EncodedFrame frame, std::int64_t stream);
    void scheduleTailResend(int attempt, std::uint64_t delayNs);
    void tailDue(int attempt);
    void tailResend(int attempt);
    void idleResend(double limitMs);
    void modeSwitchCheck(std::uint64_t switchNs, double limitMs);
    bool keyFrameOwed() const;
    void postWork(std::function<void(SenderPipeline&)> body);
    void postWorkAfter(std::uint64_t delayNs, std::function<void(SenderPipeline&)> body);
    void log(std::string_view event, LogFields fields) const;

    const std::shared_ptr<FrameSink> server_;
    const std::shared_ptr<RunLogger> logger_;
    const std::int64_t maxInFlight_;
    const std::shared_ptr<platform::Queue> workQueue_;
    const std::shared_ptr<platform::Queue> extrasQueue_;
    EncoderSet encoders_;
    FramePacketizer packetizer_;
    RepairHistory repairs_;
    IntakeTimes intakeTimes_;  // under the encoder set's lock
    Locked<Flags> flags_;
    Locked<OnEncoderSwapped> onEncoderSwapped_;
    Locked<KeyFrames> keyFrames_;
    Locked<std::optional<Waiting>> waiting_;
    Locked<std::optional<LastCapture>> lastCapture_;
    Locked<Resubmits> resubmits_;
    Locked<SenderSecond> window_;
};

}  // namespace duvela
