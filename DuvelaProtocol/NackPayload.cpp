/*
 * Stores a list of fragment indices as a 16-bit count followed by 16-bit indices. A sender cuts a
 * long list with `split`, sized by `maxIndices`, and encodes each piece; `decode` reads one such
 * payload back.
 */
#include "DuvelaProtocol/NackPayload.h"

#include <algorithm>
#include <limits>

#include "DuvelaProtocol/PacketHeader.h"
#include "DuvelaProtocol/WireBytes.h"

namespace duvela {

std::expected<Bytes, VideoWireError> NackPayload::encode(std::span<const std::uint16_t> indices) {
    if (indices.size() > std::numeric_limits<std::uint16_t>::max())
        return std::unexpected(VideoWireError{VideoWireError::Code::tooManyIndices});
    Bytes out;
    out.reserve(2 + 2 * indices.size());
    wire::putBE(out, static_cast<std::uint16_t>(indices.size()));
    for (auto index : indices) wire::putBE(out, index);
    return out;
}

std::optional<std::vector<std::uint16_t>> NackPayload::decode(
    std::span<const std::uint8_t> payload) {
    if (payload.size() < 2) return std::nullopt;
    const std::uint16_t count = wire::getBE<std::uint16_t>(payload, 0);
    // The size test above keeps the subtraction from wrapping. Seven bytes leave five after the
    // count, which hold two whole indices, so a count of 3 is refused before anything is read.
    if ((payload.size() - 2) / 2 < count) return std::nullopt;
    std::vector<std::uint16_t> indices(count);
    for (std::size_t i = 0; i < count; ++i)
        indices[i] = wire::getBE<std::uint16_t>(payload, 2 + 2 * i);
    return indices;
}

std::size_t NackPayload::maxIndices(std::size_t datagramSize) {
    constexpr std::size_t overhead = PacketHeader::size + 2;
    // Prevents the unsigned subtraction below from wrapping. The overhead is 44 + 2 = 46 bytes, so
    // a 1200-byte datagram holds (1200 - 46) / 2 = 577 indices.
    if (datagramSize <= overhead) return 1;
    return std::max<std::size_t>((datagramSize - overhead) / 2, 1);
}

std::vector<std::vector<std::uint16_t>> NackPayload::split(std::span<const std::uint16_t> indices,
                                                           std::size_t datagramSize) {
    // Never 0, otherwise the loop below would not advance.
    const std::size_t per = maxIndices(datagramSize);
    std::vector<std::vector<std::uint16_t>> lists;
    // The loop would produce no list at all here, and the request for the whole frame would be
    // lost.
    if (indices.empty()) {
        lists.emplace_back();
        return lists;
    }
    for (std::size_t at = 0; at < indices.size(); at += per) {
        const auto piece = indices.subspan(at, std::min(per, indices.size() - at));
        lists.emplace_back(piece.begin(), piece.end());
    }
    return lists;
}

}  // namespace duvela
