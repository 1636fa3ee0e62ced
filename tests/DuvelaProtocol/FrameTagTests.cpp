/*
 * Tests the number drawn into a frame as dark and light blocks, the tracker that follows such
 * numbers, and the clock samples that relate two machines. Tags are encoded to bits, painted into
 * a memory picture and read back through a view of its bytes. The tracker then judges each number
 * against the last readable one. Clock sync keeps a window of samples and converts times with the
 * one of shortest round trip.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "DuvelaProtocol/ClockSync.h"
#include "DuvelaProtocol/FrameSequenceTracker.h"
#include "DuvelaProtocol/FrameTag.h"

namespace duvela {
namespace {

std::vector<bool> toVector(const FrameTag::Bits& bits) {
    return std::vector<bool>(bits.begin(), bits.end());
}

// std::vector<bool> packs its bits and cannot be viewed as a span of bool, so they are copied to a
// plain array first.
std::optional<std::uint16_t> decodeList(const std::vector<bool>& bits) {
    auto storage = std::make_unique<bool[]>(bits.size() + 1);
    std::copy(bits.begin(), bits.end(), storage.get());
    return FrameTag::decode(std::span<const bool>(storage.get(), bits.size()));
}

TEST(FrameTag, BitsSpellStartNumberCheckAndStop) {
    // One start bit 1, then the 16 bits of the number from the highest down, four check bits 0100
    // and a stop bit 0: 22 in all.
    const std::vector<bool> expected = {1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0,
                                        1, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(toVector(FrameTag::bits(0x1234)), expected);
    EXPECT_EQ(FrameTag::checkNibble(0x1234), 0x4);
    // 22 blocks of 3 pixels each.
    EXPECT_EQ(FrameTag::patternWidth(3), 66);
    for (unsigned n : {0u, 1u, 0x1234u, 0x8000u, 0xFFFFu}) {
        const auto bits = FrameTag::bits(static_cast<std::uint16_t>(n));
        EXPECT_EQ(FrameTag::decode(bits), n);
    }
}

TEST(FrameTag, DecodeRejectsBadMarksChecksAndLengths) {
    const auto good = toVector(FrameTag::bits(0x1234));
    auto noStart = good;
    noStart[0] = false;
    auto noStop = good;
    noStop[21] = true;
    auto badCheck = good;
    // Index 19 lies among the check bits at 17 to 20.
    badCheck[19] = !badCheck[19];
    auto flippedNumber = good;
    // Start, stop and check bits are intact here; the number simply no longer agrees with its
    // check.
    flippedNumber[5] = !flippedNumber[5];
    auto tooShort = good;
    tooShort.pop_back();
    auto tooLong = good;
    tooLong.push_back(false);
    for (const auto& bits : {noStart, noStop, badCheck, flippedNumber, tooShort, tooLong}) {
        EXPECT_FALSE(decodeList(bits).has_value());
    }
}

// A light frame with the tag drawn at a placement; each pixel `bpp` bytes, rows padded.
struct Picture {
    std::int64_t width, height;
    int bpp;
    // Must stay declared before the bytes, because members are initialised in this order and the
    // buffer size is computed from the stride.
    std::size_t stride;
    std::vector<std::uint8_t> bytes;

    Picture(std::int64_t w, std::int64_t h, int bytesPerPixel, std::size_t padding = 8)
        : width(w),
          height(h),
          bpp(bytesPerPixel),
          stride(static_cast<std::size_t>(w) * bytesPerPixel + padding),
          bytes(stride * static_cast<std::size_t>(h), 0xF0) {}

    // The caller must keep the placement inside the picture, as the writes are not compared with
    // its size.
    void draw(std::uint16_t number, const FrameTag::Placement& p) {
        const auto bits = FrameTag::bits(number);
        for (int i = 0; i < FrameTag::blockCount; ++i)
            for (std::int64_t y = p.originY; y < p.originY + p.blockSize; ++y)
                for (std::int64_t x = 0; x < p.blockSize; ++x) {
                    const auto column = p.originX + i * p.blockSize + x;
                    auto* px = &bytes[static_cast<std::size_t>(y) * stride +
                                      static_cast<std::size_t>(column) * bpp];
                    // A set bit is painted dark and a clear one light, in every byte of the pixel.
                    for (int c = 0; c < bpp; ++c) px[c] = bits[i] ? 0x10 : 0xF0;
                }
    }

    // The view points into this picture's bytes, so the picture must outlive it.
    FrameTag::PlaneView view() const { return {bytes, stride, width, height, bpp}; }
};

TEST(FrameTag, ReadsDrawnTagsFromLumaAndBGRAPlanes) {
    for (int bpp : {1, 4}) {
        for (std::int64_t block : {3, 4, 8}) {
            const FrameTag::Placement p{5, 7, block};
            // Leaves 3 columns to the right and 4 rows below the tag, and the default padding
            // makes rows longer than their pixels. A reader that ignored the stride would land in
            // the wrong column.
            Picture picture(p.originX + FrameTag::patternWidth(block) + 3, 7 + block + 4, bpp);
            picture.draw(0xBEEF, p);
            EXPECT_EQ(FrameTag::read(picture.view(), p), 0xBEEF) << bpp << " " << block;
            EXPECT_TRUE(p.fits(picture.width, picture.height));
        }
    }
    // Only the green byte of a BGRA pixel counts: a dark green under bright blue and red is dark.
    const FrameTag::Placement p{0, 0, 4};
    Picture picture(FrameTag::patternWidth(4) + 1, 8, 4);
    picture.draw(0x0042, p);
    // Steps of 4 stay on pixel starts across rows because the stride, 89 × 4 + 8 = 364 bytes, is a
    // multiple of 4.
    for (std::size_t i = 0; i < picture.bytes.size(); i += 4) {
        picture.bytes[i] = 0xFF;
        picture.bytes[i + 2] = 0xFF;
    }
    EXPECT_EQ(FrameTag::read(picture.view(), p), 0x0042);
}

TEST(FrameTag, ReadsNothingOutsideItsBounds) {
    // Block size 4: pattern 88 wide, sampling row originY + 2.
    const std::int64_t block = 4;
    struct Case {
        const char* name;
        FrameTag::Placement placement;
        std::int64_t width, height;
        bool fits;
    };
    // Block size 4097 would have room, 22 × 4097 = 90134 columns, so it is refused for its size
    // alone. The origin near INT64_MAX must be refused without its sums overflowing.
    const Case cases[] = {
        {"exact fit", {0, 0, block}, 88, 4, true},
        {"one pixel past the right edge", {1, 0, block}, 88, 4, false},
        {"sampling row on the last row", {0, 0, block}, 88, 3, false},
        {"block size 1", {0, 0, 1}, 88, 4, false},
        {"block size 4097", {0, 0, 4097}, 200000, 5000, false},
        {"negative origin", {-1, 0, block}, 88, 4, false},
        {"empty frame", {0, 0, block}, 0, 0, false},
        {"origin far out", {INT64_MAX - 10, INT64_MAX - 10, block}, INT64_MAX, INT64_MAX, false},
        {"block size 2 whose last sample touches the edge", {0, 0, 2}, 44, 3, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.placement.fits(c.width, c.height), c.fits) << c.name;
        // For the huge sizes only fits() is checked, as no picture of that size could reasonably
        // be allocated.
        if (c.width > 1000 || c.height > 1000) continue;
        Picture picture(std::max<std::int64_t>(c.width, 1), std::max<std::int64_t>(c.height, 1), 1);
        // Drawing where the tag does not fit would write outside the picture.
        if (c.fits) picture.draw(77, c.placement);
        auto view = picture.view();
        // The empty frame is backed by a picture of one pixel, so the claimed size has to be put
        // back here.
        view.width = c.width;
        view.height = c.height;
        EXPECT_EQ(FrameTag::read(view, c.placement).has_value(), c.fits) << c.name;
    }
}

TEST(FrameTag, ReadTrustsTheBufferNotTheClaimedSize) {
    const FrameTag::Placement p{0, 0, 4};
    Picture picture(88, 6, 4, 0);
    picture.draw(9, p);
    ASSERT_EQ(FrameTag::read(picture.view(), p), 9);

    auto shortBuffer = picture.view();  // rows 2 and 3 are sampled; cut into row 3
    // Keeps 352 × 3 + 10 bytes: rows 0 to 2 whole and ten bytes of row 3, while the claimed height
    // still says 6.
    shortBuffer.bytes = shortBuffer.bytes.first(picture.stride * 3 + 10);
    EXPECT_FALSE(FrameTag::read(shortBuffer, p).has_value());

    auto narrowRows = picture.view();  // a stride that cannot hold the width
    // 88 pixels of 4 bytes need 352 bytes per row.
    narrowRows.bytesPerRow = 88;
    EXPECT_FALSE(FrameTag::read(narrowRows, p).has_value());

    auto noBytes = picture.view();
    noBytes.bytes = {};
    EXPECT_FALSE(FrameTag::read(noBytes, p).has_value());

    auto zeroPixel = picture.view();
    zeroPixel.bytesPerPixel = 0;
    EXPECT_FALSE(FrameTag::read(zeroPixel, p).has_value());

    // A claimed width and pixel size whose last sampled byte offset wraps to 0 in 64 bits: the
    // first columns would lie far past the three bytes there are.
    const std::uint8_t tiny[3] = {};
    const std::int64_t wide = std::int64_t{1} << 34;
    const FrameTag::PlaneView wrapping{tiny, 1, wide + 1, 3, 1 << 30};
    // The 44 columns of the tag begin at wide - 44. Column 2^34 times 2^30 bytes per pixel is
    // 2^64, which wraps to 0 and would pass a bounds check made on the last offset alone.
    EXPECT_FALSE(FrameTag::read(wrapping, {wide - 44, 0, 2}).has_value());
}

TEST(FrameTag, PlacementJSON) {
    const FrameTag::Placement p{12, 34, 5};
    EXPECT_EQ(FrameTag::Placement::decodeJSON(p.encodeJSON()), p);
    EXPECT_EQ(p.encodeJSON(), json::Value::parse(R"({"originX":12,"originY":34,"blockSize":5})"));
    // A member it does not know is ignored.
    EXPECT_EQ(FrameTag::Placement::decodeJSON(
                  json::Value::parse(R"({"originX":1,"originY":2,"blockSize":3,"x":true})")),
              (FrameTag::Placement{1, 2, 3}));
    // A missing member, a fraction, a number given as text and a value that is no object must each
    // throw.
    for (const char* bad :
         {R"({"originX":1,"originY":2})", R"({"originX":1,"originY":2,"blockSize":2.5})",
          R"({"originX":"1","originY":2,"blockSize":3})", "[]"})
        EXPECT_THROW(FrameTag::Placement::decodeJSON(json::Value::parse(bad)),
                     json::JSONDecodingFailure)
            << bad;
}

TEST(FrameSequenceTracker, ObservesReadings) {
    using O = FrameSequenceTracker::Observation;
    struct Case {
        std::vector<std::optional<std::uint16_t>> readings;
        std::vector<O> expected;
    };
    // newTag carries how many numbers were passed over: 11 to 14 misses two, and 65535 to 0 misses
    // none because the count wraps. A step of 32767 is still forward, while 32768, half the range,
    // reads as a reset. An unreadable frame leaves the last number in place, so 11 after 10 still
    // counts as the next.
    const Case cases[] = {
        {{10, 11, 11, 14, 3}, {O::first(), O::newTag(0), O::duplicate(), O::newTag(2), O::reset()}},
        {{65535, 0}, {O::first(), O::newTag(0)}},
        {{0, 32768}, {O::first(), O::reset()}},
        {{0, 32767}, {O::first(), O::newTag(32766)}},
        {{10, std::nullopt, 11}, {O::first(), O::unreadable(), O::newTag(0)}},
        {{std::nullopt, 5}, {O::unreadable(), O::first()}},
    };
    for (const auto& c : cases) {
        FrameSequenceTracker tracker;
        for (std::size_t i = 0; i < c.readings.size(); ++i)
            EXPECT_EQ(tracker.observe(c.readings[i]), c.expected[i]) << i;
    }
    // The count has to take part in the comparison, or the expected counts above would prove
    // nothing.
    EXPECT_NE(O::newTag(1), O::newTag(2));
}

TEST(ClockSample, MeasuresRoundTripAndOffset) {
    // The receiver waited 500 and the sender held the message for 200, so the round trip is 300.
    // Half of it, 150, puts the sender's 5000 at the receiver's 1150: the offset is 3850.
    EXPECT_EQ(ClockSample::make(1000, 5000, 5200, 1500), (ClockSample{3850, 300, 1500}));
    // 199 elapsed against 200 held would be a negative round trip and gives nothing; exactly 0 is
    // accepted.
    EXPECT_FALSE(ClockSample::make(1000, 5000, 5200, 1199).has_value());
    EXPECT_EQ(ClockSample::make(1000, 5000, 5200, 1200), (ClockSample{4000, 0, 1200}));
    // Clocks that wrap between the readings still measure.
    const std::uint64_t top = UINT64_MAX - 99;
    // top + 200 wraps to 100. The elapsed time is still 200, less the 10 held makes 190, and the
    // offset comes out as 55.
    EXPECT_EQ(ClockSample::make(top, 50, 60, top + 200), (ClockSample{55, 190, top + 200}));
    // A receiver span and a sender span whose difference overflows give nothing.
    EXPECT_FALSE(ClockSample::make(0, 0, std::uint64_t{1} << 63, INT64_MAX).has_value());
}

TEST(ClockSync, KeepsTheWindowAndConvertsWithTheBestSample) {
    ClockSync sync(3);
    EXPECT_FALSE(sync.best().has_value());
    EXPECT_FALSE(sync.senderTime(1).has_value());
    EXPECT_FALSE(sync.receiverTime(1).has_value());
    // The window holds three, so the fourth sample pushes out the first. That one had a round trip
    // of 5 as well but no longer takes part.
    sync.add({100, 5, 1});
    sync.add({200, 7, 2});
    sync.add({300, 5, 3});
    sync.add({400, 6, 4});
    ASSERT_EQ(sync.samples().size(), 3u);
    EXPECT_EQ(sync.samples().front().atReceiverNs, 2u);
    EXPECT_EQ(sync.best(), (ClockSample{300, 5, 3}));  // the oldest of the equal ones
    // The offset is added to get sender time and subtracted to get receiver time.
    EXPECT_EQ(sync.senderTime(1000), 1300u);
    EXPECT_EQ(sync.receiverTime(1000), 700u);
    sync.add({-500, 1, 5});
    // 100 - 500 is -400, which wraps in unsigned 64 bits instead of stopping at 0.
    EXPECT_EQ(sync.senderTime(100), UINT64_MAX - 399);
    sync.reset();
    EXPECT_FALSE(sync.best().has_value());

    // A window of 0 is allowed and keeps no sample.
    ClockSync none(0);
    none.add({1, 1, 1});
    EXPECT_TRUE(none.samples().empty());
}

}  // namespace
}  // namespace duvela
