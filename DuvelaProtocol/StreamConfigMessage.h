// The Mac's answer to an accepted hello (control message "streamConfig"): everything the phone
// needs to receive the video, with the Mac's features, addresses, name and proof.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "DuvelaBase/Bytes.h"
#include "DuvelaProtocol/FrameTag.h"
#include "DuvelaProtocol/JSONCoding.h"
#include "DuvelaProtocol/MacSide.h"

namespace duvela {

enum class VideoCodecName { hevc, h264 };

// Decoding is tolerant so that a phone can read a configuration from a newer Mac: only the five
// numeric members are required; an unknown codec reads as `hevc` with `unknownCodec` set, and any
// optional member that does not decode is absent.
struct StreamConfigMessage {
    std::uint32_t sessionID = 0;
    VideoCodecName codec = VideoCodecName::hevc;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t fps = 0;
    std::uint16_t udpPort = 0;
    std::optional<FrameTag::Placement> tag;
    std::optional<std::vector<std::string>> features;
    std::optional<MacSide> macSide;
    std::optional<std::uint8_t> protocolVersion;
    std::optional<std::uint8_t> minReceiverVersion;
    std::optional<std::string> unknownCodec;  // set only by decoding, never written
    std::optional<std::vector<std::string>> hosts;
    std::optional<std::string> name;
    std::optional<Bytes> macProof;
    std::optional<std::string> appVersion;
    std::optional<bool> directConnect;
    std::optional<bool> rebuiltAfterLinger;

    // The Mac's starting point: both version members present, every other optional absent.
    static StreamConfigMessage make(std::uint32_t sessionID, VideoCodecName codec,
                                    std::int64_t width, std::int64_t height, std::int64_t fps,
                                    std::uint16_t udpPort,
                                    std::optional<FrameTag::Placement> tag = std::nullopt);

    static StreamConfigMessage decodeJSON(const json::Value& value);
    json::Value encodeJSON() const;
    bool operator==(const StreamConfigMessage&) const = default;
};

}  // namespace duvela

template <>
struct duvela::json::EnumNames<duvela::VideoCodecName> {
    using E = duvela::VideoCodecName;
    static constexpr std::array<std::pair<E, std::string_view>, 2> names = {{
        {E::hevc, "hevc"},
        {E::h264, "h264"},
    }};
};
