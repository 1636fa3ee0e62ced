/*
 * Translates a codec into its text name, its compression-session code and its wire name, and a
 * text name back into a codec; names other than the two exact lower-case ones give no value.
 */
#include "DuvelaMacCore/Transport/VideoCodec.h"

#include "Platform/Codec/CompressionSession.h"

namespace duvela {

std::string_view rawValue(VideoCodec codec) {
    return codec == VideoCodec::hevc ? "hevc" : "h264";
}

std::optional<VideoCodec> videoCodec(std::string_view raw) {
    if (raw == "hevc") return VideoCodec::hevc;
    if (raw == "h264") return VideoCodec::h264;
    return std::nullopt;
}

std::uint32_t codecType(VideoCodec codec) {
    return codec == VideoCodec::hevc ? platform::CodecType::hevc : platform::CodecType::h264;
}

VideoCodecName wireName(VideoCodec codec) {
    return codec == VideoCodec::hevc ? VideoCodecName::hevc : VideoCodecName::h264;
}

}  // namespace duvela
