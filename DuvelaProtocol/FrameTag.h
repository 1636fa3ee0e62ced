// The frame tag: a row of 22 square blocks in the displayed picture that spells a 16-bit frame
// number between a start mark and a stop mark, with a check nibble. The capturer reads it from
// captured frames to notice repeated and skipped pictures; a drawing source paints `bits` at a
// `Placement`. Pure functions; the caller owns the pixels it passes in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "DuvelaProtocol/JSONCoding.h"

namespace duvela {

struct FrameTag {
    static constexpr int numberBits = 16;
    static constexpr int checkBits = 4;
    static constexpr int blockCount = 22;
    static constexpr std::int64_t minBlockSize = 2;
    static constexpr std::int64_t maxBlockSize = 4096;

    // Where the tag sits in a captured frame, in pixels of that frame.
    struct Placement {
        std::int64_t originX = 0;
        std::int64_t originY = 0;
        std::int64_t blockSize = 0;

        // True when `read` can sample the whole pattern from a frame of this size.
        bool fits(std::int64_t width, std::int64_t height) const;

        static Placement decodeJSON(const json::Value& value);
        json::Value encodeJSON() const;

        friend bool operator==(const Placement&, const Placement&) = default;
    };

    // One image plane as the capturer holds it. `bytes` bounds every read: a plane whose rows or
    // size do not hold the sampled pixels reads as no tag rather than past its end.
    struct PlaneView {
        std::span<const std::uint8_t> bytes;
        std::size_t bytesPerRow = 0;
        std::int64_t width = 0;
        std::int64_t height = 0;
        // 4 for 32-bit BGRA (the green byte is sampled), 1 for a luma plane or any other format.
        int bytesPerPixel = 1;
    };

    using Bits = std::array<bool, blockCount>;

    static Bits bits(std::uint16_t number);
    static std::uint8_t checkNibble(std::uint16_t number);
    static std::int64_t patternWidth(std::int64_t blockSize) { return blockCount * blockSize; }

    static std::optional<std::uint16_t> read(const PlaneView& plane, const Placement& placement);
    // Any length is accepted so that a reader of a wrong-sized list gets nothing, not a crash.
    static std::optional<std::uint16_t> decode(std::span<const bool> bits);
};

}  // namespace duvela
