// The payload of a `nack` datagram: the fragment indices of one frame that the phone is missing.
// An empty list asks for the whole frame. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "DuvelaBase/Bytes.h"
#include "DuvelaProtocol/VideoWireError.h"

namespace duvela {

struct NackPayload {
    // Refuses more than 65,535 indices; long lists are cut with `split` first.
    static std::expected<Bytes, VideoWireError> encode(std::span<const std::uint16_t> indices);
    // Nothing when an index is cut short; bytes after the last index are ignored.
    static std::optional<std::vector<std::uint16_t>> decode(std::span<const std::uint8_t> payload);

    // How many indices one NACK datagram of `datagramSize` bytes holds: at least 1.
    static std::size_t maxIndices(std::size_t datagramSize);
    // Consecutive lists of `maxIndices` each, order kept; no indices give one empty list.
    static std::vector<std::vector<std::uint16_t>> split(std::span<const std::uint16_t> indices,
                                                         std::size_t datagramSize);
};

}  // namespace duvela
