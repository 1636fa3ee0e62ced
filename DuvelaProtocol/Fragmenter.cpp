/*
 * Slices one encoded frame into datagrams that each carry a full header. Both size limits are
 * checked before anything is allocated, because the header stores the payload length in 32 bits
 * and the fragment count in 16. One header object serves all fragments, with only its index
 * changing.
 */
#include "DuvelaProtocol/Fragmenter.h"

#include <algorithm>
#include <limits>

namespace duvela {

std::size_t Fragmenter::chunkSize(std::size_t maxDatagramSize) {
    // The comparison keeps the unsigned subtraction from wrapping for tiny datagram sizes, and a
    // result of at least 1 keeps the division in `fragments` valid.
    return maxDatagramSize > PacketHeader::size + 1 ? maxDatagramSize - PacketHeader::size : 1;
}

std::expected<std::vector<Bytes>, VideoWireError> Fragmenter::fragments(
    std::span<const std::uint8_t> payload, std::size_t maxDatagramSize, const FrameInfo& info) {
    if (payload.size() > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(VideoWireError{VideoWireError::Code::payloadTooLarge});
    const std::size_t chunk = chunkSize(maxDatagramSize);
    // Rounds up: 2,500 bytes in chunks of 1,000 make 3 fragments, the last holding 500. The
    // minimum of 1 still announces an empty frame.
    const std::size_t count = std::max<std::size_t>((payload.size() + chunk - 1) / chunk, 1);
    if (count > std::numeric_limits<std::uint16_t>::max())
        return std::unexpected(VideoWireError{VideoWireError::Code::tooManyFragments});

    PacketHeader header(PacketType::videoFragment, info.sessionID);
    header.flags = info.flags;
    header.frameSeq = info.frameSeq;
    header.fragCount = static_cast<std::uint16_t>(count);
    header.timeA = info.captureNs;
    header.timeB = info.encodedNs;
    header.timeC = info.callbackNs;
    header.frameBytes = static_cast<std::uint32_t>(payload.size());

    std::vector<Bytes> datagrams(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t from = i * chunk;
        const std::size_t length = std::min(chunk, payload.size() - std::min(from, payload.size()));
        Bytes& datagram = datagrams[i];
        datagram.reserve(length + PacketHeader::size);  // its final size
        header.fragIndex = static_cast<std::uint16_t>(i);
        header.encode(datagram);
        datagram.insert(datagram.end(), payload.begin() + static_cast<std::ptrdiff_t>(from),
                        payload.begin() + static_cast<std::ptrdiff_t>(from + length));
    }
    return datagrams;
}

}  // namespace duvela
