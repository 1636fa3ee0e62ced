// The settings an encoder is created with: codec, picture size, frame rate and bit rate, and the
// switches of its compression session. A plain record; the constructor fills the defaults.
#pragma once

#include <cstdint>
#include <optional>

#include "DuvelaCommon/JSONValue.h"
#include "DuvelaMacCore/Transport/VideoCodec.h"

namespace duvela {

struct EncoderConfig {
    VideoCodec codec;
    // Picture size in pixels; both fit a signed 32-bit integer.
    std::int64_t width;
    std::int64_t height;
    std::int64_t fps;
    std::int64_t averageBitRate;  // bits per second
    bool lowLatency = true;
    bool requireHardware = true;
    bool prioritizeSpeed = true;
    std::optional<std::int64_t> maxFrameDelayCount;
    std::optional<double> baseLayerFrameRateFraction;
    std::optional<double> maxKeyFrameIntervalDuration;  // seconds
    bool probeLTR = false;
    bool forceSoftware = false;

    EncoderConfig(VideoCodec codec, std::int64_t width, std::int64_t height, std::int64_t fps,
                  std::int64_t averageBitRate)
        : codec(codec), width(width), height(height), fps(fps), averageBitRate(averageBitRate) {}

    // The 13 fields under their log keys; absent optionals are null.
    JSONValue logDescription() const;

    friend bool operator==(const EncoderConfig&, const EncoderConfig&) = default;
};

}  // namespace duvela
