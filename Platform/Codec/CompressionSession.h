#pragma once
// The video-encoding service as the encoder sees it: a compression session of one picture size
// that takes pixel buffers with their presentation times and hands each encoded frame, with its
// status, its information flags and a sample, to the output handler given with that frame, on
// the session's own output thread. Properties configure the session before it is prepared; a few
// (the average bit rate among them) may change while it runs. The session is owned by one
// encoder; releasing it invalidates it.
//
// The Linux backend (LinuxCompressionSession.cpp) encodes H.264 with libx264 through libavcodec
// and HEVC with libx265, or with a VAAPI encoder when a device opens. Encoded data is handed out as
// 4-byte big-endian length-prefixed NAL units; the parameter sets come with the sample's format.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "DuvelaBase/Bytes.h"
#include "Platform/Capture/CaptureService.h"
#include "Platform/Capture/PixelBuffer.h"

namespace duvela::platform {

// Status numbers that logs record and callers compare; 0 is success.
using CodecStatus = std::int32_t;
namespace CodecStatusCode {
inline constexpr CodecStatus ok = 0;
inline constexpr CodecStatus propertyNotSupported = -12900;
inline constexpr CodecStatus propertyReadOnly = -12901;
inline constexpr CodecStatus parameter = -12902;
inline constexpr CodecStatus invalidSession = -12903;
inline constexpr CodecStatus allocationFailed = -12904;
inline constexpr CodecStatus encoderNotFound = -12908;
inline constexpr CodecStatus encoderMalfunction = -12912;
}  // namespace CodecStatusCode

// Four-character codes of the two codecs.
namespace CodecType {
inline constexpr std::uint32_t hevc = 0x68766331;  // "hvc1"
inline constexpr std::uint32_t h264 = 0x61766331;  // "avc1"
}  // namespace CodecType

// Bits of the information flags handed to an output handler.
namespace EncodeInfo {
inline constexpr std::uint32_t asynchronous = 1;
inline constexpr std::uint32_t frameDropped = 2;
}  // namespace EncodeInfo

// Property names the session knows.
namespace SessionProperty {
inline constexpr std::string_view realTime = "RealTime";
inline constexpr std::string_view expectedFrameRate = "ExpectedFrameRate";
inline constexpr std::string_view averageBitRate = "AverageBitRate";
inline constexpr std::string_view allowFrameReordering = "AllowFrameReordering";
inline constexpr std::string_view prioritizeSpeed = "PrioritizeEncodingSpeedOverQuality";
inline constexpr std::string_view maxFrameDelayCount = "MaxFrameDelayCount";
inline constexpr std::string_view baseLayerFrameRateFraction = "BaseLayerFrameRateFraction";
inline constexpr std::string_view maxKeyFrameIntervalDuration = "MaxKeyFrameIntervalDuration";
inline constexpr std::string_view enableLTR = "EnableLTR";
inline constexpr std::string_view encoderID = "EncoderID";
inline constexpr std::string_view usingHardware = "UsingHardwareAcceleratedVideoEncoder";
inline constexpr std::string_view profileLevel = "ProfileLevel";
inline constexpr std::string_view maxKeyFrameInterval = "MaxKeyFrameInterval";
inline constexpr std::string_view supportedPresets = "SupportedPresetDictionaries";
}  // namespace SessionProperty

// A property value: a flag, a whole or a fractional number, or a text.
using PropertyValue = std::variant<bool, std::int64_t, double, std::string>;

struct PropertyReading {
    CodecStatus status = CodecStatusCode::ok;
    std::optional<PropertyValue> value;
};

// What the creator asks of the encoder itself; absent keys leave the choice to the service.
struct EncoderRequirements {
    std::optional<bool> enableLowLatencyRateControl;
    std::optional<bool> enableHardwareAcceleratedVideoEncoder;
    std::optional<bool> requireHardwareAcceleratedVideoEncoder;
};

struct SessionRequest {
    int width = 0;
    int height = 0;
    std::uint32_t codecType = CodecType::h264;
    EncoderRequirements requirements;
    std::uint32_t sourcePixelFormat = PixelFormat::yuv420Video;
};

// The per-sample attachments: absent keys mean what they mean for the format (no `notSync` is a
// sync sample).
struct SampleAttachments {
    std::optional<bool> notSync;
    std::optional<bool> dependsOnOthers;
    std::optional<bool> isDependedOnByOthers;
};

// The format of encoded samples: the parameter sets a decoder needs before a key frame.
class FormatDescription {
  public:
    struct ParameterSet {
        CodecStatus status = CodecStatusCode::ok;
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        std::size_t count = 0;  // parameter sets in all
    };
    virtual ~FormatDescription() = default;
    virtual ParameterSet parameterSetAt(std::size_t index) const = 0;
};

// A format description that holds its parameter sets.
class ParameterSetFormat final : public FormatDescription {
  public:
    explicit ParameterSetFormat(std::vector<Bytes> sets) : sets_(std::move(sets)) {}
    ParameterSet parameterSetAt(std::size_t index) const override;
    const std::vector<Bytes>& sets() const { return sets_; }

  private:
    std::vector<Bytes> sets_;
};

struct EncodedSample {
    // Length-prefixed NAL units; absent when the sample has no data buffer.
    std::optional<Bytes> data;
    // Absent when the sample has no attachment array.
    std::optional<std::vector<SampleAttachments>> attachments;
    std::shared_ptr<const FormatDescription> format;
};

using OutputHandler =
    std::function<void(CodecStatus status, std::uint32_t infoFlags, std::optional<EncodedSample>)>;

struct FrameProperties {
    bool forceKeyFrame = false;
};

class CompressionSession {
  public:
    virtual ~CompressionSession() = default;

    virtual CodecStatus setProperty(std::string_view key, const PropertyValue& value) = 0;
    virtual PropertyReading copyProperty(std::string_view key) const = 0;
    // The names of every property the session supports, or the status of the failed read.
    virtual std::variant<std::vector<std::string>, CodecStatus> supportedPropertyKeys() const = 0;
    virtual CodecStatus prepareToEncodeFrames() = 0;
    // Queues one frame; the handler is called once for it on the output thread. A non-zero
    // status means the frame was refused and the handler will not be called.
    virtual CodecStatus encodeFrame(PixelBufferRef image, MediaTime presentationTime,
                                    std::optional<FrameProperties> properties,
                                    OutputHandler handler) = 0;
    // Returns once every frame queued before the call has been answered.
    virtual CodecStatus completeFrames() = 0;
    // Ends the session: frames not yet encoded are dropped unanswered, later calls are refused.
    // Callable from any thread, the output thread included.
    virtual void invalidate() = 0;
};

// What creating a session gives: a status, and the session when the status is 0 (a service may
// also answer 0 without a session, which the caller treats as a failure).
struct SessionCreation {
    CodecStatus status = CodecStatusCode::ok;
    std::unique_ptr<CompressionSession> session;
};

using SessionFactory = std::function<SessionCreation(const SessionRequest&)>;

// The Linux service.
SessionCreation makeCompressionSession(const SessionRequest& request);

// The encoders the machine offers for a codec, one entry of named values each.
std::vector<std::map<std::string, PropertyValue>> videoEncoderList(std::uint32_t codecType);

}  // namespace duvela::platform
