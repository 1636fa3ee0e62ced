/*
 * Writes the header fields back to back and reads them at fixed offsets. The order and widths in
 * `encode` must therefore match the offsets in `decodeHeader`, and their sum must equal `size`; a
 * changed field touches all three. `decode` adds a copy of the payload to the same checks.
 */
#include "DuvelaProtocol/PacketHeader.h"

#include "DuvelaProtocol/WireBytes.h"

namespace duvela {

void PacketHeader::encode(Bytes& out) const {
    out.reserve(out.size() + size);
    out.push_back(magic);
    out.push_back(version);
    out.push_back(static_cast<std::uint8_t>(type));
    out.push_back(flags.raw);
    wire::putBE(out, sessionID);
    wire::putBE(out, frameSeq);
    wire::putBE(out, fragIndex);
    wire::putBE(out, fragCount);
    wire::putBE(out, timeA);
    wire::putBE(out, timeB);
    wire::putBE(out, timeC);
    wire::putBE(out, frameBytes);
}

std::optional<PacketHeader> PacketHeader::decodeHeader(std::span<const std::uint8_t> d) {
    // The length is tested first, which keeps every fixed offset below in range. Any version
    // except 0 is accepted and kept.
    if (d.size() < size || d[0] != magic || d[1] == 0) return std::nullopt;
    // The cast below relies on this range check and on type values without gaps; a type added
    // after `nack` is refused until the upper bound moves.
    if (d[2] < static_cast<std::uint8_t>(PacketType::videoFragment) ||
        d[2] > static_cast<std::uint8_t>(PacketType::nack))
        return std::nullopt;
    PacketHeader h;
    h.version = d[1];
    h.type = static_cast<PacketType>(d[2]);
    h.flags = PacketFlags(d[3]);
    h.sessionID = wire::getBE<std::uint32_t>(d, 4);
    h.frameSeq = wire::getBE<std::uint32_t>(d, 8);
    h.fragIndex = wire::getBE<std::uint16_t>(d, 12);
    h.fragCount = wire::getBE<std::uint16_t>(d, 14);
    h.timeA = wire::getBE<std::uint64_t>(d, 16);
    h.timeB = wire::getBE<std::uint64_t>(d, 24);
    h.timeC = wire::getBE<std::uint64_t>(d, 32);
    h.frameBytes = wire::getBE<std::uint32_t>(d, 40);
    return h;
}

std::optional<PacketHeader::Decoded> PacketHeader::decode(std::span<const std::uint8_t> datagram) {
    auto header = decodeHeader(datagram);
    if (!header) return std::nullopt;
    // A datagram of exactly `size` bytes gives an empty payload, not a failure.
    const auto payload = datagram.subspan(size);
    return Decoded{*header, Bytes(payload.begin(), payload.end())};
}

}  // namespace duvela
