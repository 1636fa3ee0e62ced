// One compression session of one picture size. Takes pixel buffers with their presentation time
// and capture times, hands each encoded frame (parameter sets attached to key frames) to
// `onEncoded` and each frame that produced none to `onDropped`, both on the session's output
// thread; counts what it did in statistics windows and keeps a set-up report of how the session
// was configured and what it says about itself.
//
// Owned by the sender pipeline (the display share engine creates the first one of a chain).
// Every counter sits in a lock box of its own, so each may be read from any thread; no operation
// holds two. The callbacks are set before the first submission and read without a lock.
// Releasing the encoder invalidates its session; late outputs find no encoder.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "DuvelaCommon/JSONValue.h"
#include "DuvelaCommon/RunLogger.h"
#include "DuvelaCommon/Stats.h"
#include "DuvelaMacCore/Transport/EncodeWindow.h"
#include "DuvelaMacCore/Transport/EncodedFrame.h"
#include "DuvelaMacCore/Transport/EncoderConfig.h"
#include "DuvelaMacCore/Transport/EncoderError.h"
#include "Platform/Codec/CompressionSession.h"
#include "Platform/Runtime/Locked.h"

namespace duvela {

class VideoEncoder : public std::enable_shared_from_this<VideoEncoder> {
  public:
    struct DroppedFrame {
        std::int64_t index = 0;
        bool forcedKeyFrame = false;
        std::int32_t status = 0;  // 0 when the session dropped the frame without an error
        friend bool operator==(const DroppedFrame&, const DroppedFrame&) = default;
    };

    using OnEncoded = std::function<void(EncodedFrame)>;
    using OnDropped = std::function<void(const DroppedFrame&)>;

    static constexpr std::int64_t measuringOff = std::numeric_limits<std::int64_t>::max();

    // Creates and prepares the session. With `measure` false the `measured` window stays empty.
    static std::expected<std::shared_ptr<VideoEncoder>, EncoderError> make(
        EncoderConfig config, std::shared_ptr<RunLogger> logger, bool logEachFrame,
        bool measure = true, platform::SessionFactory factory = platform::makeCompressionSession);

    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    const EncoderConfig& config() const { return config_; }
    const LogFields& setupReport() const { return setupReport_; }

    void setOnEncoded(OnEncoded callback) { onEncoded_ = std::move(callback); }
    void setOnDropped(OnDropped callback) { onDropped_ = std::move(callback); }

    // Submits one frame; a refusal goes to `onDropped` on the calling thread. The owner
    // serialises its own calls.
    void encode(platform::PixelBufferRef pixelBuffer, platform::MediaTime presentationTime,
                bool forceKeyFrame, std::uint64_t captureNs, std::uint64_t callbackNs);
    // Records the rate, then sets it on the session; the session's status, unchecked here.
    std::int32_t setBitRate(std::int64_t bitsPerSecond);
    // Waits until every submitted frame has been answered (at teardown).
    void completeFrames();
    // Ends the session now and gives back what the codec holds; frames not yet encoded go
    // unanswered and later submissions are refused. For an encoder about to be replaced, so
    // that the codec of the old one is gone before the new one opens its own.
    void endSession();
    bool ended() const { return ended_.load(); }

    EncodeWindow takeWindow();
    std::int64_t counter() const { return counter_.get(); }
    std::size_t pendingCount() const;
    std::int64_t consecutiveErrors() const { return consecutiveErrors_.get(); }
    std::optional<std::int32_t> lastError() const { return lastError_.get(); }
    std::optional<std::int64_t> writtenBitRate() const { return writtenBitRate_.get(); }
    std::int64_t outputs() const { return outputs_.get(); }
    EncodeWindow measured() const { return measured_.get(); }
    void startMeasuring(std::int64_t fromIndex);
    std::optional<SummaryStats> measuredLatency() const;

    // One session property as a log value: bools stay bools, numbers become doubles, texts stay
    // texts; {"status": n} when the read fails or gives nothing.
    JSONValue readback(std::string_view key) const;
    JSONValue supportedPresets() const;
    // The machine's encoders of a codec, as log objects. A diagnostic; nothing calls it.
    static JSONValue::Array encoderList(VideoCodec codec);

  private:
    VideoEncoder(EncoderConfig config, std::shared_ptr<RunLogger> logger, bool logEachFrame,
                 std::int64_t measureFromIndex);

    struct FrameContext {
        VideoCodec codec;
        std::weak_ptr<VideoEncoder> encoder;
        std::int64_t index;
        std::shared_ptr<RunLogger> logger;
        std::uint64_t captureNs;
        std::uint64_t callbackNs;
        bool forcedKeyFrame;
        std::uint64_t submitNs;
        bool logEachFrame;
    };
    static void handleOutput(const FrameContext& context, std::int32_t status, std::uint32_t flags,
                             std::optional<platform::EncodedSample> sample);
    void record(const EncodedFrameRecord& record);

    const EncoderConfig config_;
    LogFields setupReport_;
    std::unique_ptr<platform::CompressionSession> session_;
    std::atomic<bool> ended_ = false;
    std::shared_ptr<RunLogger> logger_;
    const bool logEachFrame_;
    Locked<EncodeWindow> window_;
    Locked<EncodeWindow> measured_;
    Locked<std::int64_t> measureFromIndex_;
    Locked<std::int64_t> counter_;
    Locked<std::int64_t> outputs_;
    Locked<std::unordered_set<std::int64_t>> pending_;
    Locked<std::int64_t> consecutiveErrors_;
    OnEncoded onEncoded_;
    OnDropped onDropped_;
    Locked<std::optional<std::int64_t>> writtenBitRate_;
    Locked<std::optional<std::int32_t>> lastError_;
};

}  // namespace duvela
