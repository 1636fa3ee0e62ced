// One encoded frame as an encoder hands it to the sender pipeline: the coded bytes as
// length-prefixed NAL units (not an Annex B stream), the parameter sets on key frames, and the
// host-clock times of capture, capture callback and encoder output.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "DuvelaBase/Bytes.h"
#include "DuvelaMacCore/Transport/VideoCodec.h"

namespace duvela {

struct EncodedFrame {
    std::int64_t index = 0;  // the encoder's frame number
    Bytes data;
    bool keyframe = false;
    bool droppable = false;  // no other frame depends on it
    // Present on key frames (possibly empty), absent on the others.
    std::optional<std::vector<Bytes>> parameterSets;
    VideoCodec codec = VideoCodec::hevc;
    std::uint64_t captureNs = 0;
    std::uint64_t callbackNs = 0;
    std::uint64_t encodedNs = 0;

    friend bool operator==(const EncodedFrame&, const EncodedFrame&) = default;
};

}  // namespace duvela
