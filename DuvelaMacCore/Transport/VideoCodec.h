// The codec of an encoder and of the frames it makes. Its raw values are those of the wire's
// codec names; each maps to the four-character code of the compression session.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "DuvelaProtocol/StreamConfigMessage.h"

namespace duvela {

enum class VideoCodec { hevc, h264 };

inline constexpr std::array<VideoCodec, 2> allVideoCodecs = {VideoCodec::hevc, VideoCodec::h264};

std::string_view rawValue(VideoCodec codec);
// Exactly "hevc" or "h264".
std::optional<VideoCodec> videoCodec(std::string_view raw);
std::uint32_t codecType(VideoCodec codec);
VideoCodecName wireName(VideoCodec codec);

}  // namespace duvela
