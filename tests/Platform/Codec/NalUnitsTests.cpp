/*
 * Checks the NAL unit helpers on short hand-written byte strings, with no codec involved. Streams
 * are split at start codes, rewritten with four-byte lengths and converted back, and single units
 * are then asked for their type, role, profile and level. Most tests walk a table whose case name
 * is printed on failure.
 */
#include "Platform/Codec/NalUnits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace duvela::platform {
namespace {

using NalUnits::Unit;

// Copies each unit into a byte vector of its own, so that EXPECT_EQ compares contents with the
// expected lists.
std::vector<Bytes> copies(const std::vector<Unit>& units) {
    std::vector<Bytes> out;
    for (auto u : units) out.emplace_back(u.begin(), u.end());
    return out;
}

TEST(NalUnits, AnnexBSplitsOnThreeAndFourByteStartCodes) {
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<Bytes> units;
    };
    // In the trailing zeros case five zeros stand before the 1: two belong to the start code and
    // the other three are dropped. In the escaped case the 3 breaks up the zeros, so 0, 0, 3, 1 is
    // payload and not a start code.
    const std::vector<Case> cases = {
        {"four-byte codes",
         {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3},
         {{0x67, 1, 2}, {0x68, 3}}},
        {"three-byte codes", {0, 0, 1, 0x06, 5, 0, 0, 1, 0x65, 9}, {{0x06, 5}, {0x65, 9}}},
        {"trailing zeros belong to no unit",
         {0, 0, 1, 0x41, 7, 0, 0, 0, 0, 0, 1, 0x41, 8, 0},
         {{0x41, 7}, {0x41, 8}}},
        {"escaped zeros stay inside", {0, 0, 1, 0x41, 0, 0, 3, 1, 4}, {{0x41, 0, 0, 3, 1, 4}}},
        {"leading garbage is ignored", {9, 9, 0, 0, 1, 0x41, 2}, {{0x41, 2}}},
        {"no start code", {1, 2, 3}, {}},
        {"empty units are skipped", {0, 0, 1, 0, 0, 1, 0x41}, {{0x41}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(copies(NalUnits::splitAnnexB(c.stream)), c.units) << c.name;
        Bytes prefixed;
        for (const auto& u : c.units) NalUnits::appendLengthPrefixed(u, prefixed);
        EXPECT_EQ(NalUnits::annexBToLengthPrefixed(c.stream), prefixed) << c.name;
        // The way back is compared unit by unit, not byte by byte, because the original may have
        // used start codes of another length or carried extra zeros. Without units the result must
        // be an empty stream, not a failure.
        auto back = NalUnits::lengthPrefixedToAnnexB(prefixed);
        ASSERT_TRUE(back) << c.name;
        EXPECT_EQ(copies(NalUnits::splitAnnexB(*back)), c.units) << c.name;
    }
}

TEST(NalUnits, LengthPrefixedRefusesALengthPastTheEnd) {
    // The length says 3 but two bytes follow. The next input is too short to hold a length at all.
    EXPECT_FALSE(NalUnits::splitLengthPrefixed(Bytes{0, 0, 0, 3, 1, 2}));
    EXPECT_FALSE(NalUnits::splitLengthPrefixed(Bytes{0, 0, 1}));
    EXPECT_FALSE(NalUnits::lengthPrefixedToAnnexB(Bytes{0, 0, 0, 9}));
    // A length of zero is valid here and yields an empty unit, whereas the Annex B splitter skips
    // empty ones.
    auto units = NalUnits::splitLengthPrefixed(Bytes{0, 0, 0, 1, 7, 0, 0, 0, 0});
    ASSERT_TRUE(units);
    ASSERT_EQ(units->size(), 2u);
    EXPECT_TRUE((*units)[1].empty());
}

TEST(NalUnits, HeadersTellTypeKeyAndReference) {
    struct Case {
        const char* name;
        Bytes unit;
        bool hevc;
        int type;
        bool parameterSet, idr, reference;
    };
    // H.264 keeps the type in the low five bits: 0x65 & 0x1F is 5. Bits 5 and 6 tell whether it is
    // referenced, so 0x41 is and 0x01 is not. HEVC shifts the first byte right by one: 0x26 gives
    // 19. An SPS such as 0x67 has reference bits set too, yet it is no slice and must answer
    // false.
    const std::vector<Case> cases = {
        {"H.264 SPS", {0x67}, false, 7, true, false, false},
        {"H.264 PPS", {0x68}, false, 8, true, false, false},
        {"H.264 IDR", {0x65}, false, 5, false, true, true},
        {"H.264 referenced P", {0x41}, false, 1, false, false, true},
        {"H.264 unreferenced P", {0x01}, false, 1, false, false, false},
        {"H.264 SEI", {0x06}, false, 6, false, false, false},
        {"HEVC VPS", {0x40, 0x01}, true, 32, true, false, false},
        {"HEVC SPS", {0x42, 0x01}, true, 33, true, false, false},
        {"HEVC PPS", {0x44, 0x01}, true, 34, true, false, false},
        {"HEVC IDR_N_LP", {0x28, 0x01}, true, 20, false, true, true},
        {"HEVC IDR_W_RADL", {0x26, 0x01}, true, 19, false, true, true},
        {"HEVC TRAIL_R", {0x02, 0x01}, true, 1, false, false, true},
        {"HEVC TRAIL_N", {0x00, 0x01}, true, 0, false, false, false},
        {"HEVC prefix SEI", {0x4E, 0x01}, true, 39, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NalUnits::typeOf(c.unit, c.hevc), c.type) << c.name;
        EXPECT_EQ(NalUnits::isParameterSet(c.unit, c.hevc), c.parameterSet) << c.name;
        EXPECT_EQ(NalUnits::isIDRSlice(c.unit, c.hevc), c.idr) << c.name;
        EXPECT_EQ(NalUnits::isReferenceSlice(c.unit, c.hevc), c.reference) << c.name;
    }
    EXPECT_EQ(NalUnits::typeOf(Bytes{}, true), -1);
}

TEST(NalUnits, ProfileAndLevelComeFromTheSequenceParameterSet) {
    // Constrained Baseline (66 with constraint_set1), level 3.1.
    EXPECT_EQ(NalUnits::profileLevel(Bytes{0x67, 66, 0xC0, 31, 0xDA}, false),
              "H264_ConstrainedBaseline_3_1");
    EXPECT_EQ(NalUnits::profileLevel(Bytes{0x67, 100, 0x00, 41}, false), "H264_High_4_1");
    // HEVC Main, level 4.1 (123); the constraint flags hold an escaped run of zeros.
    const Bytes hevcSPS = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90,
                           0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 123,  0xA0};
    // The level is stored times 30 in HEVC, 123 / 30 = 4.1, but times 10 in H.264. Three escape
    // bytes precede it, so it sits at index 17 here and at 14 once they are removed; reading
    // without unescaping would pick the wrong byte.
    EXPECT_EQ(NalUnits::profileLevel(hevcSPS, true), "HEVC_Main_4_1");
    // A PPS carries no profile, and the HEVC set below ends before its level, so neither gives a
    // result.
    EXPECT_FALSE(NalUnits::profileLevel(Bytes{0x68, 66, 0, 31}, false));
    EXPECT_FALSE(NalUnits::profileLevel(Bytes{0x42, 0x01, 0x01}, true));
}

}  // namespace
}  // namespace duvela::platform
