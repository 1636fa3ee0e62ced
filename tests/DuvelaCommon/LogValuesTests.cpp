/*
 * Pins the exact text and equality rules of logged JSON values, the throttling of repeated events,
 * and the shortening and masking of logged text. Each test feeds literal inputs and compares them
 * with literal results, so a change in formatting fails on the very string that changed. Time
 * reaches the throttle as plain nanosecond arguments, so these tests neither wait nor install a
 * clock.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "DuvelaCommon/CGRectLike.h"
#include "DuvelaCommon/JSONValue.h"
#include "DuvelaCommon/LogText.h"
#include "DuvelaCommon/LogThrottle.h"

namespace duvela {
namespace {

TEST(JSONValueTest, WritesEachKindExactly) {
    struct Case {
        JSONValue value;
        std::string text;
    };
    // Doubles keep a fraction or an exponent, so 1.0 stays distinct from the integer 1, while NaN
    // and infinity, which JSON cannot express, become null. An unsigned value above the signed
    // 64-bit range is clamped to its maximum. Object keys come out sorted, and the later of two
    // equal keys wins. A byte that is not valid UTF-8 turns into U+FFFD.
    const Case cases[] = {
        {JSONValue(1.0), "1.0"},
        {JSONValue(0.25), "0.25"},
        {JSONValue(-0.0), "-0.0"},
        {JSONValue(1e-5), "1e-05"},
        {JSONValue(123456.5), "123456.5"},
        {JSONValue(1e300), "1e+300"},
        {JSONValue(0.1), "0.1"},
        {JSONValue(std::nan("")), "null"},
        {JSONValue(std::numeric_limits<double>::infinity()), "null"},
        {JSONValue(-42), "-42"},
        {JSONValue(std::numeric_limits<std::uint64_t>::max()), "9223372036854775807"},
        {JSONValue(std::uint32_t{7}), "7"},
        {JSONValue(true), "true"},
        {JSONValue(nullptr), "null"},
        {JSONValue(std::optional<double>{}), "null"},
        {JSONValue(std::optional<std::string>{"a"}), "\"a\""},
        {JSONValue(JSONValue::Array{}), "[]"},
        {JSONValue(JSONValue::Object{}), "{}"},
        {JSONValue::array({1, "x", nullptr}), "[1,\"x\",null]"},
        {JSONValue::object({{"t", 1}, {"event", "e"}, {"count", 2}}),
         "{\"count\":2,\"event\":\"e\",\"t\":1}"},
        {JSONValue::object({{"k", 1}, {"k", 2}}), "{\"k\":2}"},
        {JSONValue("a\tb\nc\rd\"e\\f/\x7f"), "\"a\\tb\\nc\\rd\\\"e\\\\f/\x7f\""},
        {JSONValue("\x01\x1f"), "\"\\u0001\\u001f\""},
        {JSONValue("日本\u2028"), "\"日本\u2028\""},
        {JSONValue("bad\xff"), "\"bad\uFFFD\""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.jsonText(), c.text);
}

TEST(JSONValueTest, EveryFiniteDoubleReadsBackExactly) {
    // Includes the smallest subnormal and the largest finite double, where a fixed number of
    // digits would most easily lose the exact value.
    const double values[] = {
        1e-7,    1e-4,    0.001,  1e15, 1e16, 123456789012345678.0, 5e-324, 1.7976931348623157e308,
        -2.5e-8, 3.14159, 1.0 / 3};
    for (double v : values) {
        const auto text = JSONValue(v).jsonText();
        EXPECT_EQ(nlohmann::json::parse(text).get<double>(), v) << text;
    }
}

TEST(JSONValueTest, Equality) {
    EXPECT_EQ(JSONValue("\u00e9"), JSONValue("e\u0301"));  // canonically equivalent
    EXPECT_EQ(JSONValue(0.0), JSONValue(-0.0));
    EXPECT_FALSE(JSONValue(std::nan("")) == JSONValue(std::nan("")));
    // Kind counts as well as value: these two are also written differently, as "1" and "1.0".
    EXPECT_FALSE(JSONValue(1) == JSONValue(1.0));
    EXPECT_EQ(JSONValue::object({{"a", 1}, {"b", "x"}}), JSONValue::object({{"b", "x"}, {"a", 1}}));
    EXPECT_FALSE(JSONValue::array({1, 2}) == JSONValue::array({1}));
    EXPECT_EQ(JSONValue(nullptr), JSONValue(std::optional<bool>{}));
}

TEST(CGRectLikeTest, LogsFourDoubles) {
    EXPECT_EQ((CGRectLike{1, 2, 3.5, 4}).jsonValue().jsonText(),
              "{\"h\":4.0,\"w\":3.5,\"x\":1.0,\"y\":2.0}");
}

TEST(LogThrottleTest, BurstPerWindowThenCountsSuppressed) {
    constexpr std::uint64_t s = 1'000'000'000;
    const std::uint64_t t = 50 * s;
    LogThrottle throttle(10, 3);
    EXPECT_EQ(throttle.allow(t), 1);
    EXPECT_EQ(throttle.allow(t + s), 1);
    EXPECT_EQ(throttle.allow(t + 2 * s), 1);
    EXPECT_EQ(throttle.allow(t + 3 * s), std::nullopt);
    EXPECT_EQ(throttle.allow(t + 4 * s), std::nullopt);
    // The result is the number of events this one stands for. The window opened at `t` is over
    // after 10 s, so the event at 10.5 s passes and reports itself plus the two held back, giving
    // 3.
    EXPECT_EQ(throttle.allow(t + 10 * s + s / 2), 3);
}

TEST(LogThrottleTest, DegenerateSettings) {
    LogThrottle zeroBurst(10, 0);
    EXPECT_EQ(zeroBurst.allow(1), 1);
    EXPECT_EQ(zeroBurst.allow(2), std::nullopt);
    LogThrottle negativeBurst(10, -5);
    EXPECT_EQ(negativeBurst.burst, 1);
    // An interval of zero or less switches throttling off: even the second event at time 0 passes
    // with a count of 1.
    for (double interval : {0.0, -3.0}) {
        LogThrottle every(interval, 1);
        for (std::uint64_t now : {0u, 0u, 5u}) EXPECT_EQ(every.allow(now), 1);
    }
    LogThrottle atZero(10, 1);  // a first event at 0 still opens a window
    EXPECT_EQ(atZero.allow(0), 1);
    EXPECT_EQ(atZero.allow(1), std::nullopt);
}

std::string repeated(std::string_view unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.append(unit);
    return s;
}

TEST(LogTextTest, Clip) {
    // The limit counts characters, not bytes: these 30 take 90 bytes and still fit in 32.
    EXPECT_EQ(LogText::clip(repeated("あ", 30), 32), repeated("あ", 30));
    EXPECT_EQ(LogText::clip(repeated("あ", 40), 32), repeated("あ", 32) + "…");
    EXPECT_EQ(LogText::clip("abc", 0), "…");
    EXPECT_EQ(LogText::clip("", 0), "");
    EXPECT_EQ(LogText::clip("abcdef", 3), "abc…");
    // One character of many scalars: more than 4 × n scalars are cut even within n characters.
    const std::string flag =
        "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F";
    // The flag is one character of 7 scalars. Limit 1 allows 4 scalars, so it is cut; limit 2
    // allows 8, so it stays whole.
    EXPECT_EQ(LogText::clip(flag, 1), "\U0001F3F4\U000E0067\U000E0062\U000E0065…");
    EXPECT_EQ(LogText::clip(flag, 2), flag);
    // Combining marks make one character.
    EXPECT_EQ(LogText::clip(repeated("e\u0301", 3), 2), repeated("e\u0301", 2) + "…");
    EXPECT_EQ(LogText::clip(std::optional<std::string>{}, 5), std::nullopt);
}

TEST(LogTextTest, ArgumentsMaskPairingLinksAndShortenHome) {
    using V = std::vector<std::string>;
    EXPECT_EQ(LogText::arguments({}, "/home/a"), V{});
    // The home folder is replaced as a plain text prefix, which is why "/home/ab/x" becomes
    // "~b/x". Links are recognised in any letter case, and a final "--pair-url" has nothing after
    // it to mask.
    EXPECT_EQ(LogText::arguments({"/home/a/bin/duvela", "--pair-url", "duvela://x", "--demo",
                                  "--pair-url=secret", "DUVELA://Y", "/home/ab/x", "--pair-url"},
                                 "/home/a"),
              (V{"~/bin/duvela", "--pair-url", "<省略>", "--demo", "--pair-url=<省略>", "<省略>",
                 "~b/x", "--pair-url"}));
    EXPECT_EQ(LogText::arguments({"/x", "/home/a/y"}, ""), (V{"/x", "/home/a/y"}));
    // A "--pair-url" in the place of a link is masked and still hides the argument after it.
    EXPECT_EQ(LogText::arguments({"x", "--pair-url", "--pair-url", "secret", "--demo"}, ""),
              (V{"x", "--pair-url", "<省略>", "<省略>", "--demo"}));
    EXPECT_EQ(LogText::arguments({"--pair-url", "--pair-url", "--pair-url", "s", "t"}, ""),
              (V{"--pair-url", "<省略>", "<省略>", "<省略>", "t"}));
    // The joined form is masked whole when it stands in the place of a link, but it does not hide
    // the argument after it.
    EXPECT_EQ(LogText::arguments({"--pair-url", "--pair-url=s", "t"}, ""),
              (V{"--pair-url", "<省略>", "t"}));
}

}  // namespace
}  // namespace duvela
