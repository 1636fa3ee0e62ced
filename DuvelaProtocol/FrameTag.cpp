#include "DuvelaProtocol/FrameTag.h"

namespace duvela {

namespace {

// The sampling geometry shared by `fits` and `read`; nothing when the pattern cannot be sampled.
// 64-bit arithmetic: the origin comes from configuration and may be anything.
struct Sampling {
    std::int64_t row;
    std::int64_t firstColumn;
};

std::optional<Sampling> sampling(const FrameTag::Placement& p, std::int64_t width,
                                 std::int64_t height) {
    if (width <= 0 || height <= 0 || p.originX < 0 || p.originY < 0) return std::nullopt;
    if (p.blockSize < FrameTag::minBlockSize || p.blockSize > FrameTag::maxBlockSize)
        return std::nullopt;
    // Compared by subtraction from the frame size so that no sum can overflow.
    const std::int64_t half = p.blockSize / 2;
    if (p.originY >= height - 1 - half) return std::nullopt;
    const std::int64_t row = p.originY + half;
    if (p.originX > width - FrameTag::patternWidth(p.blockSize)) return std::nullopt;
    const std::int64_t lastColumn = p.originX + (FrameTag::blockCount - 1) * p.blockSize + half;
    if (lastColumn + 1 >= width) return std::nullopt;
    return Sampling{row, p.originX + half};
}

}  // namespace

bool FrameTag::Placement::fits(std::int64_t width, std::int64_t height) const {
    return sampling(*this, width, height).has_value();
}

FrameTag::Placement FrameTag::Placement::decodeJSON(const json::Value& value) {
    json::ObjectReader r(value, "FrameTag.Placement");
    return Placement{
        .originX = r.required<std::int64_t>("originX"),
        .originY = r.required<std::int64_t>("originY"),
        .blockSize = r.required<std::int64_t>("blockSize"),
    };
}

json::Value FrameTag::Placement::encodeJSON() const {
    return json::ObjectWriter()
        .put("originX", originX)
        .put("originY", originY)
        .put("blockSize", blockSize)
        .take();
}

std::uint8_t FrameTag::checkNibble(std::uint16_t n) {
    return static_cast<std::uint8_t>((n ^ (n >> 4) ^ (n >> 8) ^ (n >> 12)) & 0xF);
}

FrameTag::Bits FrameTag::bits(std::uint16_t number) {
    Bits out{};
    out[0] = true;
    for (int i = 0; i < numberBits; ++i) out[1 + i] = ((number >> (numberBits - 1 - i)) & 1) != 0;
    const std::uint8_t check = checkNibble(number);
    for (int i = 0; i < checkBits; ++i)
        out[1 + numberBits + i] = ((check >> (checkBits - 1 - i)) & 1) != 0;
    out[blockCount - 1] = false;
    return out;
}

std::optional<std::uint16_t> FrameTag::decode(std::span<const bool> bits) {
    if (bits.size() != blockCount || !bits[0] || bits[blockCount - 1]) return std::nullopt;
    std::uint16_t number = 0;
    for (int i = 0; i < numberBits; ++i)
        number = static_cast<std::uint16_t>((number << 1) | (bits[1 + i] ? 1 : 0));
    std::uint8_t check = 0;
    for (int i = 0; i < checkBits; ++i)
        check = static_cast<std::uint8_t>((check << 1) | (bits[1 + numberBits + i] ? 1 : 0));
    if (check != checkNibble(number)) return std::nullopt;
    return number;
}

std::optional<std::uint16_t> FrameTag::read(const PlaneView& plane, const Placement& placement) {
    if (plane.bytesPerPixel < 1) return std::nullopt;
    const auto s = sampling(placement, plane.width, plane.height);
    if (!s) return std::nullopt;
    const std::uint64_t bpp = static_cast<std::uint64_t>(plane.bytesPerPixel);
    const std::uint64_t channel = plane.bytesPerPixel == 4 ? 1 : 0;
    const std::uint64_t stride = plane.bytesPerRow;
    const std::uint64_t size = plane.bytes.size();
    // The farthest byte sampled, checked once so that the loop below reads only inside the view:
    // its column against the row length, its row against the plane size.
    const std::uint64_t lastColumn =
        static_cast<std::uint64_t>(s->firstColumn + (blockCount - 1) * placement.blockSize + 1);
    // Tested by division first: a claimed width and pixel size whose product wraps would let
    // the wrapped offset pass while the earlier columns lie far outside the row.
    if (lastColumn > stride / bpp) return std::nullopt;
    const std::uint64_t lastInRow = lastColumn * bpp + channel;
    if (lastInRow >= stride) return std::nullopt;
    const std::uint64_t lastRow = static_cast<std::uint64_t>(s->row + 1);
    if (size <= lastInRow || (size - lastInRow - 1) / stride < lastRow) return std::nullopt;

    Bits bits{};
    const std::uint8_t* data = plane.bytes.data();
    for (int i = 0; i < blockCount; ++i) {
        const std::uint64_t x =
            static_cast<std::uint64_t>(s->firstColumn + i * placement.blockSize);
        const std::uint64_t top = static_cast<std::uint64_t>(s->row) * stride + x * bpp + channel;
        const std::uint64_t bottom = top + stride;
        const unsigned sum = data[top] + data[top + bpp] + data[bottom] + data[bottom + bpp];
        bits[static_cast<std::size_t>(i)] = sum < 512;
    }
    return decode(bits);
}

}  // namespace duvela
