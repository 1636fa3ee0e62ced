// The bytes a coded video frame becomes before it is cut into fragments: optionally a block of
// parameter sets (count, then length and bytes of each), then the coded frame. The
// `parameterSets` flag of the packet, not the payload, says which form a payload has.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "DuvelaBase/Bytes.h"
#include "DuvelaProtocol/VideoWireError.h"

namespace duvela {

struct FramePayload {
    std::optional<std::vector<Bytes>> parameterSets;
    Bytes frame;

    // An empty list (as opposed to none) writes a count of 0. Refuses counts and lengths that do
    // not fit 16 bits instead of writing them cut short.
    static std::expected<Bytes, VideoWireError> encode(
        const std::optional<std::vector<Bytes>>& parameterSets,
        std::span<const std::uint8_t> frame);
    // Nothing when the parameter-set block is cut short.
    static std::optional<FramePayload> decode(std::span<const std::uint8_t> payload,
                                              bool hasParameterSets);

    friend bool operator==(const FramePayload&, const FramePayload&) = default;
};

}  // namespace duvela
