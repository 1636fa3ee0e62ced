/*
 * Guards the binary wire format: the fixed 44-byte packet header, its flag bits, and the two
 * payload forms for frames and lists of missing fragments. The expected bytes are written out by
 * hand, so a change in field order, width or byte order fails even if encoder and decoder change
 * together. Multi-byte numbers are big-endian. Decoding takes the header from the front and hands
 * the rest on as payload, whose form for frames depends on a flag that the caller passes in.
 */
#include <gtest/gtest.h>

#include "DuvelaProtocol/FramePayload.h"
#include "DuvelaProtocol/NackPayload.h"
#include "DuvelaProtocol/PacketHeader.h"

namespace duvela {
namespace {

PacketHeader sampleHeader() {
    // Each field's bytes differ from its neighbours', so a swapped field or reversed byte order
    // shows up in the encoded result.
    PacketHeader h(PacketType::videoFragment, 0xA1B2C3D4);
    h.flags = PacketFlags{PacketFlags::keyframe, PacketFlags::hevc}.withStreamIndex(2);
    h.frameSeq = 0x01020304;
    h.fragIndex = 0x0506;
    h.fragCount = 0x0708;
    h.timeA = 0x1112131415161718;
    h.timeB = 0x2122232425262728;
    h.timeC = 0x3132333435363738;
    h.frameBytes = 0x41424344;
    return h;
}

TEST(PacketHeader, WritesTheBigEndianLayoutAndReadsItBack) {
    Bytes out{0xEE};  // encode appends
    sampleHeader().encode(out);
    // After the 0xEE that was already there come magic, version, type and flags, one byte each.
    // Flags are 0x29: keyframe 0x01, hevc 0x08 and stream index 2 shifted to 0x20. Then follow
    // session, frame sequence, fragment index and count, three 8-byte times and the frame size.
    const Bytes expected{0xEE, 0x44, 0x01, 0x01, 0x29, 0xA1, 0xB2, 0xC3, 0xD4, 0x01, 0x02, 0x03,
                         0x04, 0x05, 0x06, 0x07, 0x08, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                         0x18, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x31, 0x32, 0x33,
                         0x34, 0x35, 0x36, 0x37, 0x38, 0x41, 0x42, 0x43, 0x44};
    EXPECT_EQ(out, expected);
    const auto decoded = PacketHeader::decode(std::span(out).subspan(1));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->header, sampleHeader());
    EXPECT_TRUE(decoded->payload.empty());

    const PacketHeader fresh(PacketType::keepalive, 9);
    EXPECT_EQ(fresh.version, 1);
    EXPECT_EQ(fresh.sessionID, 9u);
    EXPECT_TRUE(fresh.flags.isEmpty());
    EXPECT_EQ(fresh.frameSeq, 0u);
}

TEST(PacketHeader, DecodeChecksOnlyMagicVersionTypeAndLength) {
    Bytes good;
    sampleHeader().encode(good);
    good.push_back(0xAB);
    struct Case {
        const char* name;
        std::size_t byte;
        std::uint8_t value;
        bool decodes;
    };
    // Versions above 1 must decode, so a receiver can still read the header of a newer sender.
    // Types run from 1 to 6, and flag bits are not checked.
    const Case cases[] = {
        {"magic", 0, 0x45, false},     {"version 0", 1, 0, false}, {"version 2", 1, 2, true},
        {"version 255", 1, 255, true}, {"type 0", 2, 0, false},    {"type 7", 2, 7, false},
        {"type 1", 2, 1, true},        {"type 6", 2, 6, true},     {"flags 0xFF", 3, 0xFF, true},
    };
    for (const auto& c : cases) {
        Bytes d = good;
        d[c.byte] = c.value;
        const auto decoded = PacketHeader::decode(d);
        EXPECT_EQ(decoded.has_value(), c.decodes) << c.name;
        // A refused packet has no header or payload to look at.
        if (!decoded) continue;
        EXPECT_EQ(decoded->payload, Bytes{0xAB});
        if (c.byte == 1) {
            // The version is reported as received, not replaced by the reader's own.
            EXPECT_EQ(decoded->header.version, c.value);
        }
    }
    Bytes flagsAll = good;
    flagsAll[3] = 0xFF;
    const auto flags = PacketHeader::decode(flagsAll)->header.flags;
    EXPECT_EQ(flags.raw, 0xFF);
    EXPECT_TRUE(flags.contains({PacketFlags::keyframe, PacketFlags::droppable,
                                PacketFlags::parameterSets, PacketFlags::hevc}));
    EXPECT_EQ(flags.streamIndex(), 3);

    // 44 bytes are a whole header with an empty payload; 43 are too few.
    EXPECT_TRUE(PacketHeader::decode(std::span(good).first(44)));
    EXPECT_FALSE(PacketHeader::decode(std::span(good).first(43)));
    EXPECT_FALSE(PacketHeader::decode({}));
}

TEST(PacketFlags, SetOperationsAndStreamIndex) {
    const PacketFlags a{PacketFlags::keyframe, PacketFlags::droppable};
    const PacketFlags b{PacketFlags::droppable, PacketFlags::hevc};
    EXPECT_EQ((a | b).raw, 0x0B);
    EXPECT_EQ((a & b).raw, 0x02);
    EXPECT_EQ((a ^ b).raw, 0x09);
    EXPECT_EQ(a.subtracting(b).raw, 0x01);
    EXPECT_TRUE(PacketFlags::keyframe.isSubset(a));
    EXPECT_TRUE(a.isSuperset(PacketFlags::keyframe));
    EXPECT_TRUE(a.isDisjoint(PacketFlags::hevc));
    EXPECT_FALSE(a.isDisjoint(b));
    PacketFlags c;
    EXPECT_TRUE(c.isEmpty());
    // Update returns the flag only if it was already set, so the first call gives nothing and the
    // second gives hevc.
    EXPECT_FALSE(c.update(PacketFlags::hevc).has_value());
    EXPECT_EQ(c.update(PacketFlags::hevc), PacketFlags::hevc);
    c.remove(PacketFlags::hevc);
    EXPECT_TRUE(c.isEmpty());
    // The stream index occupies bits 4 and 5. Setting it clears them first and keeps only the low
    // two bits of the value: 0x31 becomes 0x01, 5 becomes 1, and the result is 0x11. The top two
    // bits are untouched, as 0xFF to 0xCF shows.
    EXPECT_EQ(PacketFlags(0x31).withStreamIndex(5).raw, 0x11);
    EXPECT_EQ(PacketFlags(0xFF).withStreamIndex(0).raw, 0xCF);
}

TEST(FramePayload, WritesAndReadsBothForms) {
    const std::vector<Bytes> sets{{1, 2, 3}, {}, {9}};
    const Bytes frame{7, 7, 7, 7};
    const auto withSets = FramePayload::encode(sets, frame);
    ASSERT_TRUE(withSets);
    // A two-byte count of sets comes first, then each set with its own two-byte length, then the
    // frame without a length, since it runs to the end. The empty second set still takes its
    // length, 0, 0.
    EXPECT_EQ(*withSets, (Bytes{0, 3, 0, 3, 1, 2, 3, 0, 0, 0, 1, 9, 7, 7, 7, 7}));
    EXPECT_EQ(FramePayload::decode(*withSets, true), (FramePayload{sets, frame}));
    // Without the flag the same bytes are a frame, whatever they look like.
    EXPECT_EQ(FramePayload::decode(*withSets, false), (FramePayload{std::nullopt, *withSets}));
    // No list and an empty list differ on the wire: the first writes the frame alone, the second
    // puts a zero count before it. The caller must set the flag to match.
    EXPECT_EQ(FramePayload::encode(std::nullopt, frame), frame);
    EXPECT_EQ(FramePayload::encode(std::vector<Bytes>{}, frame), (Bytes{0, 0, 7, 7, 7, 7}));
    EXPECT_EQ(FramePayload::decode(Bytes{0, 0, 5}, true),
              (FramePayload{std::vector<Bytes>{}, Bytes{5}}));
    EXPECT_EQ(FramePayload::decode(Bytes{0, 1, 0, 0}, true),
              (FramePayload{std::vector<Bytes>{{}}, Bytes{}}));

    // These end inside the count, inside the second set's length, or before a set has all the
    // bytes its length promises.
    for (const Bytes& cut : {Bytes{}, Bytes{0}, Bytes{0, 2, 0, 1, 5, 0},
                             Bytes{0, 2, 0, 1, 5, 0, 3, 1}, Bytes{0, 1, 0, 2, 1}})
        EXPECT_FALSE(FramePayload::decode(cut, true).has_value());

    // Counts and lengths are 16-bit, so 65,536 is refused with an error rather than wrapped to 0,
    // while 65,535 still fits.
    const std::vector<Bytes> tooLong{Bytes(65536, 0)};
    EXPECT_EQ(FramePayload::encode(tooLong, frame).error().code,
              VideoWireError::Code::parameterSetTooLong);
    const std::vector<Bytes> tooMany(65536);
    EXPECT_EQ(FramePayload::encode(tooMany, frame).error().code,
              VideoWireError::Code::tooManyParameterSets);
    EXPECT_TRUE(FramePayload::encode(std::vector<Bytes>{Bytes(65535, 1)}, frame));
}

TEST(NackPayload, WritesReadsAndSplits) {
    const std::vector<std::uint16_t> indices{3, 0x0102, 65535};
    const auto bytes = NackPayload::encode(indices);
    ASSERT_TRUE(bytes);
    // A two-byte count precedes the indices, which keep their given order. Bytes after the counted
    // indices are ignored, but fewer than the count promises is a failure.
    EXPECT_EQ(*bytes, (Bytes{0, 3, 0, 3, 1, 2, 0xFF, 0xFF}));
    Bytes extra = *bytes;
    extra.push_back(0x77);
    EXPECT_EQ(NackPayload::decode(extra), indices);
    EXPECT_FALSE(NackPayload::decode(std::span(*bytes).first(7)));
    EXPECT_FALSE(NackPayload::decode(Bytes{0}));
    EXPECT_EQ(NackPayload::decode(Bytes{0, 0}), std::vector<std::uint16_t>{});
    EXPECT_EQ(NackPayload::encode({}), (Bytes{0, 0}));
    EXPECT_EQ(NackPayload::encode(std::vector<std::uint16_t>(65536)).error().code,
              VideoWireError::Code::tooManyIndices);

    // Room is what remains after the 44-byte header and the two-byte count: (1200 - 44 - 2) / 2 =
    // 577. Sizes too small for one index still give 1, so splitting always moves forward.
    EXPECT_EQ(NackPayload::maxIndices(1200), 577u);
    EXPECT_EQ(NackPayload::maxIndices(48), 1u);
    EXPECT_EQ(NackPayload::maxIndices(47), 1u);
    EXPECT_EQ(NackPayload::maxIndices(0), 1u);
    std::vector<std::uint16_t> many(1000);
    // Descending values show that splitting keeps the order and does not sort.
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::uint16_t>(999 - i);
    const auto lists = NackPayload::split(many, 1200);
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0].size(), 577u);
    EXPECT_EQ(lists[1].size(), 423u);
    EXPECT_EQ(lists[0].front(), 999);
    EXPECT_EQ(lists[1].back(), 0);
    // An empty input yields one empty list, not zero lists.
    EXPECT_EQ(NackPayload::split({}, 1200), std::vector<std::vector<std::uint16_t>>{{}});
    EXPECT_EQ(NackPayload::split(std::vector<std::uint16_t>{1, 2, 3}, 47).size(), 3u);
}

}  // namespace
}  // namespace duvela
