#pragma once
// The codec libraries behind a Linux compression session: one open encoder of one configuration.
// A backend is used by one thread at a time (the session's output thread once the session is
// prepared); it takes NV12 frames and gives back access units as length-prefixed NAL units.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DuvelaBase/Bytes.h"
#include "Platform/Capture/PixelBuffer.h"
#include "Platform/Codec/CompressionSession.h"

namespace duvela::platform {

// Everything a backend is opened with, from the session's request and properties.
struct CodecSettings {
    std::uint32_t codecType = CodecType::h264;
    int width = 0;
    int height = 0;
    bool fullRange = false;
    bool realTime = false;
    std::int64_t framesPerSecond = 60;
    std::int64_t bitRate = 8'000'000;
    bool allowFrameReordering = true;
    bool prioritizeSpeed = false;
    bool lowLatencyRateControl = false;
    std::optional<std::int64_t> maxFrameDelayCount;
    std::optional<double> maxKeyFrameIntervalDuration;
    bool hardwareAllowed = true;

    static constexpr int defaultKeyFrameInterval = 250;
    // Frames between key frames; 0 for no limit.
    int keyFrameInterval() const;
    // The peak rate and the rate-control buffer. With low-latency rate control the buffer holds
    // one frame at a peak of 1.5 times the average: with one frame at the average rate x264
    // keeps about a third below the asked rate. Otherwise one second at the average rate.
    std::int64_t maxBitRate() const;
    std::int64_t bufferBits() const;
    const char* preset() const { return prioritizeSpeed ? "ultrafast" : "veryfast"; }
    bool hevc() const { return codecType == CodecType::hevc; }
};

class CodecBackend {
  public:
    virtual ~CodecBackend() = default;

    // Encodes one frame; appends to `units` the access units that came out (none while the
    // codec holds frames). A non-zero status means the codec failed on this frame.
    virtual CodecStatus encode(const PixelBuffer& image, std::int64_t ptsMicros, bool forceKey,
                               std::vector<Bytes>& units) = 0;
    // Hands out every frame the codec still holds; the backend takes no frames afterwards.
    virtual CodecStatus drain(std::vector<Bytes>& units) = 0;
    // Changes the average bit rate from the next frame on; false when the codec cannot.
    virtual bool changeBitRate(const CodecSettings& settings) = 0;

    // Parameter sets without start codes or lengths, in the order a decoder wants them.
    virtual const std::vector<Bytes>& parameterSets() const = 0;
    virtual std::string encoderID() const = 0;
    virtual bool hardware() const = 0;
};

struct BackendOpening {
    CodecStatus status = CodecStatusCode::ok;
    std::unique_ptr<CodecBackend> backend;
};

// libx264 (or a VAAPI encoder) through libavcodec.
BackendOpening openAvcodecBackend(const CodecSettings& settings, bool hardware);
// libx265.
BackendOpening openX265Backend(const CodecSettings& settings);
// Whether a VAAPI device opens on this machine (asked once per run).
bool vaapiAvailable();
// Whether the libavcodec build offers `name`.
bool avcodecHasEncoder(const char* name);
std::string x265Version();

}  // namespace duvela::platform
