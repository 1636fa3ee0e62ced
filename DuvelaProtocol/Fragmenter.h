// Cuts a frame payload into `videoFragment` datagrams, each a `PacketHeader` and one slice of the
// payload. The sender pipeline calls it once per encoded frame and keeps the datagrams for
// retransmission. Pure; the caller owns the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "DuvelaBase/Bytes.h"
#include "DuvelaProtocol/PacketHeader.h"
#include "DuvelaProtocol/VideoWireError.h"

namespace duvela {

struct Fragmenter {
    static constexpr std::size_t defaultDatagramSize = 1200;

    struct FrameInfo {
        std::uint32_t sessionID = 0;
        std::uint32_t frameSeq = 0;
        PacketFlags flags;
        std::uint64_t captureNs = 0;
        std::uint64_t encodedNs = 0;
        std::uint64_t callbackNs = 0;
    };

    // Payload bytes per fragment: the datagram size less the header, at least 1.
    static std::size_t chunkSize(std::size_t maxDatagramSize);

    // The datagrams in fragment-index order; an empty payload gives one header-only datagram.
    // Refuses a payload that needs more than 65,535 fragments or is longer than 32 bits count.
    static std::expected<std::vector<Bytes>, VideoWireError> fragments(
        std::span<const std::uint8_t> payload, std::size_t maxDatagramSize, const FrameInfo& info);
};

}  // namespace duvela
