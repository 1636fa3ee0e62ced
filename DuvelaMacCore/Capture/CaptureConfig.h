#pragma once
// The settings with which the owner creates a display capturer; the capturer keeps its own copy
// for its whole life. A plain record without invariants.

#include "DuvelaProtocol/FrameTag.h"

#include <cstdint>
#include <optional>
#include <string>

namespace duvela {

struct CaptureConfig {
    std::uint32_t displayID = 0;
    long long fps = 0;
    std::optional<long long> intervalFps;
    std::optional<FrameTag::Placement> tagPlacement;
    std::optional<long long> pixelWidth;
    std::optional<long long> pixelHeight;
    std::optional<long long> queueDepth;
    bool showsCursor = true;
    std::uint32_t pixelFormat = 0x34323076;  // "420v"
    std::optional<std::string> colorSpaceName;
    std::optional<long long> maxOutputFps;
    std::optional<double> pngAfterSeconds;
    std::optional<std::string> pngURL;  // a file path
    bool logEachFrame = true;

    CaptureConfig(std::uint32_t displayID, long long fps) : displayID(displayID), fps(fps) {}

    std::string pixelFormatName() const;
};

}  // namespace duvela
