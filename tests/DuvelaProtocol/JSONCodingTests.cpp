/*
 * Fixes how values cross between C++ types and JSON: byte strings as strict Base64, integers with
 * range checks, and object members through a reader and a writer. Coding converts single values,
 * while ObjectReader decides what a missing, null or badly typed member means. Failures surface as
 * JSONDecodingFailure or JSONEncodingFailure, except in Base64 decoding, which returns an empty
 * optional.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "DuvelaProtocol/Base64.h"
#include "DuvelaProtocol/JSONCoding.h"

namespace duvela::json {
namespace {

TEST(Base64, RoundTripsEveryLengthAndRejectsNonCanonicalText) {
    Bytes bytes;
    for (int n = 0; n < 40; ++n) {
        // The check runs before the byte is appended, so lengths 0 to 39 are covered, including
        // empty input and each padding case.
        auto text = base64::encode(bytes);
        EXPECT_EQ(text.size() % 4, 0u);
        EXPECT_EQ(base64::decode(text), bytes) << text;
        bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
    }
    EXPECT_EQ(base64::encode(Bytes{'f', 'o', 'o', 'b'}), "Zm9vYg==");
    // Rejected are missing padding, nonzero spare bits (the h in Zm9vYh==), a line break, and
    // padding in the wrong place or amount.
    for (const char* bad :
         {"Zm9vYg", "Zm9vYh==", "Zm9v\nYg==", "Zm=vYg==", "Zm9vYg=A", "====", "A==="})
        EXPECT_FALSE(base64::decode(bad).has_value()) << bad;
}

TEST(JSONCoding, IntegersDecodeOnlyFromIntegralNumbersInRange) {
    struct Case {
        const char* text;
        bool okU8, okI64, okU32;
    };
    const Case cases[] = {
        {"0", true, true, true},
        {"255", true, true, true},
        {"256", false, true, true},
        {"-1", false, true, false},
        {"5.0", true, true, true},
        {"5.5", false, false, false},
        {"4294967295", false, true, true},
        {"4294967296", false, true, false},
        {"9223372036854775807", false, true, false},
        {"9223372036854775808", false, false, false},
        {"1e300", false, false, false},
        {"true", false, false, false},
        {"\"7\"", false, false, false},
    };
    for (const auto& c : cases) {
        auto v = Value::parse(c.text);
        // The argument only carries the integer type to try. Another exception type is not caught
        // here and would fail the test.
        auto ok = [&](auto tag) {
            try {
                Coding<decltype(tag)>::decode(v, "k");
                return true;
            } catch (const JSONDecodingFailure&) {
                return false;
            }
        };
        EXPECT_EQ(ok(std::uint8_t{}), c.okU8) << c.text;
        EXPECT_EQ(ok(std::int64_t{}), c.okI64) << c.text;
        EXPECT_EQ(ok(std::uint32_t{}), c.okU32) << c.text;
    }
}

TEST(JSONCoding, ReaderDistinguishesRequiredOptionalAndLenientMembers) {
    auto v = Value::parse(R"({"a": 1, "n": null, "s": "x", "b": "not base64!"})");
    ObjectReader r(v, "Test");
    EXPECT_EQ(r.required<int>("a"), 1);
    // A required member must be present and not null. Optional accepts both of those cases but
    // still throws on a wrong type, whereas lenient turns a wrong type or undecodable Base64 into
    // no value.
    EXPECT_THROW(r.required<int>("n"), JSONDecodingFailure);
    EXPECT_THROW(r.required<int>("missing"), JSONDecodingFailure);
    EXPECT_EQ(r.optional<int>("n"), std::nullopt);
    EXPECT_EQ(r.optional<int>("missing"), std::nullopt);
    EXPECT_THROW(r.optional<int>("s"), JSONDecodingFailure);
    EXPECT_EQ(r.lenient<int>("s"), std::nullopt);
    EXPECT_EQ(r.lenient<Bytes>("b"), std::nullopt);
    EXPECT_THROW(ObjectReader(Value::parse("[]"), "Test"), JSONDecodingFailure);
}

TEST(JSONCoding, WriterLeavesOutAbsentMembersAndRefusesNonFiniteNumbers) {
    ObjectWriter w;
    w.put("a", 1).put("o", std::optional<int>{}).put("d", Bytes{1, 2, 3});
    // The empty optional leaves no "o" key at all, not a null, and the three bytes become Base64
    // text.
    EXPECT_EQ(writeCompact(w.take()), R"({"a":1,"d":"AQID"})");
    ObjectWriter bad;
    EXPECT_THROW(bad.put("x", std::nan("")), JSONEncodingFailure);
    EXPECT_THROW(bad.put("x", HUGE_VAL), JSONEncodingFailure);
}

}  // namespace
}  // namespace duvela::json
