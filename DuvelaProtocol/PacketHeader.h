// The 44-byte header that begins every datagram of the video channel, with its packet type and
// frame flags. Plain values shared by the host and the phone; the caller owns every buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

#include "DuvelaBase/Bytes.h"

namespace duvela {

enum class PacketType : std::uint8_t {
    videoFragment = 1,
    clockPing = 2,
    clockPong = 3,
    hello = 4,
    keepalive = 5,
    nack = 6,
};

// The frame flags of a video fragment. Bits 0xC0 are never set by a writer but are kept as read.
struct PacketFlags {
    std::uint8_t raw = 0;

    static const PacketFlags keyframe;
    static const PacketFlags droppable;
    static const PacketFlags parameterSets;
    static const PacketFlags hevc;
    static constexpr std::uint8_t streamIndexMask = 0x30;

    constexpr PacketFlags() = default;
    constexpr explicit PacketFlags(std::uint8_t rawValue) : raw(rawValue) {}
    constexpr PacketFlags(std::initializer_list<PacketFlags> members) {
        for (auto m : members) raw |= m.raw;
    }

    constexpr PacketFlags operator|(PacketFlags o) const { return PacketFlags(raw | o.raw); }
    constexpr PacketFlags operator&(PacketFlags o) const { return PacketFlags(raw & o.raw); }
    constexpr PacketFlags operator^(PacketFlags o) const { return PacketFlags(raw ^ o.raw); }
    constexpr PacketFlags subtracting(PacketFlags o) const {
        return PacketFlags(raw & static_cast<std::uint8_t>(~o.raw));
    }
    constexpr void insert(PacketFlags o) { raw |= o.raw; }
    constexpr void remove(PacketFlags o) { raw &= static_cast<std::uint8_t>(~o.raw); }
    // Inserts `o` and answers the part of it that was already there, if any.
    constexpr std::optional<PacketFlags> update(PacketFlags o) {
        const PacketFlags before = *this & o;
        insert(o);
        return before.isEmpty() ? std::nullopt : std::optional(before);
    }
    constexpr bool contains(PacketFlags o) const { return (raw & o.raw) == o.raw; }
    constexpr bool isSubset(PacketFlags o) const { return (raw & o.raw) == raw; }
    constexpr bool isSuperset(PacketFlags o) const { return contains(o); }
    constexpr bool isDisjoint(PacketFlags o) const { return (raw & o.raw) == 0; }
    constexpr bool isEmpty() const { return raw == 0; }

    constexpr int streamIndex() const { return (raw >> 4) & 3; }
    // Only the two low bits of `index` count; every other flag stays.
    constexpr PacketFlags withStreamIndex(int index) const {
        return PacketFlags(static_cast<std::uint8_t>(
            (raw & ~streamIndexMask) | ((static_cast<unsigned>(index) << 4) & streamIndexMask)));
    }

    friend constexpr bool operator==(PacketFlags, PacketFlags) = default;
};

inline constexpr PacketFlags PacketFlags::keyframe = PacketFlags(std::uint8_t{0x01});
inline constexpr PacketFlags PacketFlags::droppable = PacketFlags(std::uint8_t{0x02});
inline constexpr PacketFlags PacketFlags::parameterSets = PacketFlags(std::uint8_t{0x04});
inline constexpr PacketFlags PacketFlags::hevc = PacketFlags(std::uint8_t{0x08});

struct PacketHeader {
    static constexpr std::uint8_t magic = 0x44;
    static constexpr std::size_t size = 44;

    std::uint8_t version = 1;
    PacketType type = PacketType::videoFragment;
    PacketFlags flags;
    std::uint32_t sessionID = 0;
    std::uint32_t frameSeq = 0;
    std::uint16_t fragIndex = 0;
    std::uint16_t fragCount = 0;
    std::uint64_t timeA = 0;
    std::uint64_t timeB = 0;
    std::uint64_t timeC = 0;
    std::uint32_t frameBytes = 0;

    PacketHeader() = default;
    PacketHeader(PacketType packetType, std::uint32_t session)
        : type(packetType), sessionID(session) {}

    // Appends exactly `size` bytes.
    void encode(Bytes& out) const;

    struct Decoded;
    // Nothing when the datagram is not a video packet; the payload is every byte after the
    // header. Fragment fields and the session are the users' to check.
    static std::optional<Decoded> decode(std::span<const std::uint8_t> datagram);
    // The same test without copying the payload: it is `datagram.subspan(size)`.
    static std::optional<PacketHeader> decodeHeader(std::span<const std::uint8_t> datagram);

    friend bool operator==(const PacketHeader&, const PacketHeader&) = default;
};

struct PacketHeader::Decoded {
    PacketHeader header;
    Bytes payload;
};

}  // namespace duvela
