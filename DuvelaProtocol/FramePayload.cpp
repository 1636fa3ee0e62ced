/*
 * Packs optional parameter sets in front of the frame bytes and takes them apart again. The layout
 * is a 16-bit count, then each set behind its 16-bit length, then the frame up to the end. Nothing
 * in the bytes tells whether that prefix exists, so `decode` must be told what `encode` was given.
 */
#include "DuvelaProtocol/FramePayload.h"

#include <algorithm>
#include <limits>

#include "DuvelaProtocol/WireBytes.h"

namespace duvela {

std::expected<Bytes, VideoWireError> FramePayload::encode(
    const std::optional<std::vector<Bytes>>& parameterSets, std::span<const std::uint8_t> frame) {
    constexpr std::size_t limit = std::numeric_limits<std::uint16_t>::max();
    Bytes out;
    // An absent list writes no prefix, whereas a present but empty one writes a zero count.
    if (!parameterSets) {
        out.assign(frame.begin(), frame.end());
        return out;
    }
    if (parameterSets->size() > limit)
        return std::unexpected(VideoWireError{VideoWireError::Code::tooManyParameterSets});
    // Sets of 3 and 2 bytes with a 10-byte frame total 2 + 10 + 5 + 4 = 21. This pass also checks
    // each length before any byte is written.
    std::size_t total = 2 + frame.size();
    for (const auto& set : *parameterSets) {
        if (set.size() > limit)
            return std::unexpected(VideoWireError{VideoWireError::Code::parameterSetTooLong});
        total += 2 + set.size();
    }
    out.reserve(total);
    wire::putBE(out, static_cast<std::uint16_t>(parameterSets->size()));
    for (const auto& set : *parameterSets) {
        wire::putBE(out, static_cast<std::uint16_t>(set.size()));
        out.insert(out.end(), set.begin(), set.end());
    }
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

std::optional<FramePayload> FramePayload::decode(std::span<const std::uint8_t> payload,
                                                 bool hasParameterSets) {
    if (!hasParameterSets) return FramePayload{std::nullopt, Bytes(payload.begin(), payload.end())};
    if (payload.size() < 2) return std::nullopt;
    const std::uint16_t count = wire::getBE<std::uint16_t>(payload, 0);
    std::size_t at = 2;
    std::vector<Bytes> sets;
    // Each set needs at least 2 bytes, so a count of 65,535 in a 10-byte payload reserves only 5
    // entries.
    sets.reserve(std::min<std::size_t>(count, payload.size() / 2));
    for (std::uint16_t i = 0; i < count; ++i) {
        if (payload.size() - at < 2) return std::nullopt;
        const std::uint16_t length = wire::getBE<std::uint16_t>(payload, at);
        at += 2;
        // Keeps `at` within the payload, so the remaining-size subtractions cannot wrap.
        if (payload.size() - at < length) return std::nullopt;
        sets.emplace_back(payload.begin() + static_cast<std::ptrdiff_t>(at),
                          payload.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    // Whatever follows the last set is the frame, which may be empty.
    return FramePayload{std::move(sets),
                        Bytes(payload.begin() + static_cast<std::ptrdiff_t>(at), payload.end())};
}

}  // namespace duvela
