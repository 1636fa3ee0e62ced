/*
 * Pins down the timing, text and counting rules that input, keyboard and receiver feedback depend
 * on, mostly at the exact value where an answer flips. Times go in as plain numbers, so no test
 * reads a real clock or sleeps. Clock samples feed a ClockSync, from which InputFreshness::stamp
 * derives a send time and an error; isStale judges such a pair against a current time.
 * ControlEchoWatch and EventBacklog hold state, so the order of calls inside their tests matters,
 * while the other checks are plain calls on values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "DuvelaProtocol/ControlEchoWatch.h"
#include "DuvelaProtocol/EventBacklog.h"
#include "DuvelaProtocol/InputFreshness.h"
#include "DuvelaProtocol/KeyboardAvailability.h"
#include "DuvelaProtocol/KeyboardText.h"
#include "DuvelaProtocol/ReceiverStatsMessage.h"

namespace duvela {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(InputFreshness, StaleOnlyPastTheLimit) {
    using InputFreshness::isStale;
    // The stamp is in milliseconds and the current time in nanoseconds. 2,000,000,000 ns is 2000
    // ms, exactly 1000 ms after the stamp and still fresh; one nanosecond more is stale. An error
    // estimate widens the limit, here to 1000 + 250 ms.
    EXPECT_FALSE(isStale(1000.0, std::nullopt, 2'000'000'000));
    EXPECT_TRUE(isStale(1000.0, std::nullopt, 2'000'000'001));
    EXPECT_FALSE(isStale(1000.0, 400.0, 2'250'000'000));  // error capped at 250
    EXPECT_TRUE(isStale(1000.0, 400.0, 2'250'000'001));
    // A zero, negative or NaN error adds no allowance, so the plain 1000 ms limit applies.
    for (double error : {0.0, -5.0, kNaN}) EXPECT_TRUE(isStale(1000.0, error, 2'000'000'001));
    // Without a finite stamp there is no age to judge, so input counts as fresh even at the
    // largest possible time.
    for (auto stamp : {std::optional<double>{}, std::optional(kInf), std::optional(kNaN)})
        EXPECT_FALSE(isStale(stamp, std::nullopt, std::numeric_limits<std::uint64_t>::max()));
}

TEST(InputFreshness, StampFromTheBestClockSample) {
    const std::optional<std::vector<std::string>> features =
        std::vector<std::string>{"inputFreshness"};
    auto clockWith = [](std::vector<ClockSample> samples) {
        ClockSync clock(8);
        for (const auto& s : samples) clock.add(s);
        return clock;
    };
    // Offset 0: the Mac's time equals the phone's.
    auto stampAt = [&](std::int64_t rtt, std::uint64_t now) {
        // The sample's first value is the clock offset and the second the round trip, both in
        // nanoseconds.
        return InputFreshness::stamp(features, clockWith({{0, rtt, 0}}), now);
    };
    // The error is half the round trip, and a round trip above 500 ms gives no stamp. Errors round
    // up to a tenth: 1,234,560 ns halves to 0.617 ms and becomes 0.7. Send times round to the
    // nearest tenth instead, so 123.449999 becomes 123.4.
    EXPECT_EQ(stampAt(500'000'001, 0), std::nullopt);
    EXPECT_EQ(stampAt(500'000'000, 0)->clockErrorMs, 250.0);
    EXPECT_EQ(stampAt(1'234'560, 0)->clockErrorMs, 0.7);
    EXPECT_EQ(stampAt(600'000, 0)->clockErrorMs, 0.3);
    EXPECT_EQ(stampAt(1'000'000, 123'456'789)->sentAtMacMs, 123.5);
    EXPECT_EQ(stampAt(1'000'000, 123'449'999)->sentAtMacMs, 123.4);
    // No stamp is made when the feature list is absent or the clock has no samples.
    EXPECT_EQ(InputFreshness::stamp(std::nullopt, clockWith({{0, 1000, 0}}), 0), std::nullopt);
    EXPECT_EQ(InputFreshness::stamp(features, clockWith({}), 0), std::nullopt);

    // The best sample's offset is used; a newest sample far from it means no stamp.
    const ClockSample best{5'000'000, 2'000'000, 0};
    // The shorter round trip, 2 ms, wins over the newer sample's 4 ms. The offsets differ by only
    // 0.5 ms, so the result is 0 + 5.0 ms. In the next check they differ by 25 ms.
    EXPECT_EQ(InputFreshness::stamp(features, clockWith({best, {5'500'000, 4'000'000, 1}}), 0)
                  ->sentAtMacMs,
              5.0);
    EXPECT_EQ(InputFreshness::stamp(features, clockWith({best, {30'000'000, 4'000'000, 1}}), 0),
              std::nullopt);
}

TEST(ControlEchoWatch, RecordsAcknowledgesAndWrapsAsSerialNumbers) {
    ControlEchoWatch w;
    EXPECT_EQ(w.nextSeq(), 1u);
    w.record(4'294'967'295u, 10);
    // After the largest 32-bit number the sequence continues at 1, skipping 0.
    EXPECT_EQ(w.nextSeq(), 1u);
    w.record(1, 20);
    // Acknowledging 1 after the wrap also clears 4,294,967,295, sent just before it.
    w.acknowledge(1);
    EXPECT_TRUE(w.pending().empty());

    for (std::uint32_t s : {3u, 5u, 7u}) w.record(s, s);
    // An acknowledgement is cumulative: 5 clears 3 as well, and only 7 stays pending.
    w.acknowledge(5);
    EXPECT_EQ(w.pending(), (std::vector<ControlEchoWatch::Pending>{{7, 7}}));

    w.reset();
    for (std::uint32_t s = 1; s <= 16; ++s) w.record(s, s * 100);
    // With 16 entries pending, the seventeenth is not stored and the older ones stay, yet its
    // number still counts as used, so the next is 18.
    w.record(17, 1700);
    EXPECT_EQ(w.pending().size(), 16u);
    EXPECT_EQ(w.pending().back().seq, 16u);
    EXPECT_EQ(w.nextSeq(), 18u);

    // Age runs from the oldest entry, recorded at 100 ns, and must exceed three seconds. A current
    // time before that entry, such as 50, gives no age instead of wrapping around as an unsigned
    // difference would.
    EXPECT_FALSE(w.isOverdue(100 + 3'000'000'000));
    EXPECT_TRUE(w.isOverdue(100 + 3'000'000'001));
    EXPECT_FALSE(w.isOverdue(50));
    EXPECT_EQ(w.oldestAgeMs(50), std::nullopt);
    EXPECT_EQ(w.oldestAgeMs(1'500'100), 1.5);
    w.reset();
    EXPECT_FALSE(w.isOverdue(std::numeric_limits<std::uint64_t>::max()));
}

TEST(KeyboardText, CleansCountsAndCutsWholeCharacters) {
    EXPECT_EQ(KeyboardText::clean("a\tb\nc\u2028d\uF700e\u00A0f\uF748\u007F\u0085"),
              "abcde\u00A0f\uF748");
    EXPECT_EQ(KeyboardText::utf16Count("a\U0001F600\u3042"), 4u);

    auto sizes = [](std::string_view text) {
        std::vector<std::size_t> out;
        for (const auto& u : KeyboardText::units(text, KeyboardText::unitUTF16))
            out.push_back(u.size());
        return out;
    };
    EXPECT_EQ(sizes(std::string(40, 'a')), (std::vector<std::size_t>{16, 16, 8}));
    // The emoji needs two code units and 15 + 2 would pass 16, so it moves whole into the next
    // unit.
    EXPECT_EQ(sizes(std::string(15, 'a') + "\U0001F600"), (std::vector<std::size_t>{15, 2}));
    // A family emoji is one character of 11 code units; with skin tones and an accent, 20.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
    EXPECT_EQ(sizes(family), (std::vector<std::size_t>{11}));
    const std::string twenty =
        "\U0001F468\U0001F3FD\u200D\U0001F469\U0001F3FD\u200D\U0001F467\U0001F3FD\u200D"
        "\U0001F466\U0001F3FD\u0301";
    // A character longer than the limit is sent alone and uncut, and the text around it is not
    // joined to it.
    EXPECT_EQ(sizes("ab" + twenty + "c"), (std::vector<std::size_t>{2, 20, 1}));
    EXPECT_TRUE(KeyboardText::units("", 16).empty());

    const std::string threeEmoji = "\U0001F600\U0001F601\U0001F602";
    // Two emoji take 4 units and a third would make 6, so the prefix stops at 4 rather than
    // splitting a pair.
    EXPECT_EQ(KeyboardText::prefix(threeEmoji, 5), "\U0001F600\U0001F601");
    EXPECT_EQ(KeyboardText::prefix("abc", 5), "abc");
    EXPECT_TRUE(KeyboardText::firstCharacterExceeds(family, 10));
    EXPECT_FALSE(KeyboardText::firstCharacterExceeds(family, 11));
    EXPECT_FALSE(KeyboardText::firstCharacterExceeds("", 0));
}

TEST(KeyboardAvailability, BlockerInOrder) {
    using KeyboardAvailability::Blocker;
    using KeyboardAvailability::blocker;
    // Each call leaves lower-ranked blockers set to show which one wins. The third argument is the
    // pause on the Mac, the fourth the pause on the phone and the last whether streaming runs. The
    // second is the Mac's switch: false blocks even in the ready state, but an unknown value does
    // not.
    EXPECT_EQ(blocker(PointerInputState::ready, true, true, true, false), Blocker::notStreaming);
    EXPECT_EQ(blocker(PointerInputState::off, false, true, true, true), Blocker::pausedOnPhone);
    EXPECT_EQ(blocker(PointerInputState::off, false, true, false, true), Blocker::pausedOnMac);
    EXPECT_EQ(blocker(PointerInputState::off, true, false, false, true), Blocker::macOff);
    EXPECT_EQ(blocker(PointerInputState::needsPermission, true, false, false, true),
              Blocker::needsPermission);
    EXPECT_EQ(blocker(PointerInputState::ready, false, false, false, true), Blocker::macOff);
    EXPECT_EQ(blocker(PointerInputState::ready, std::nullopt, false, false, true), std::nullopt);
}

TEST(EventBacklog, MergesRepeatsAndCountsWhatItDrops) {
    auto event = [](std::string name, std::optional<double> ms = {},
                    std::optional<std::string> detail = {}) {
        return ReceiverEventMessage{std::move(name), ms, std::move(detail)};
    };
    EventBacklog b(2);
    b.add(event("A", {}, "first"));
    b.add(event("A", {}, "x"));
    ASSERT_EQ(b.items().size(), 1u);
    EXPECT_EQ(b.items()[0].count, 2);
    b.add(event("B"));
    b.add(event("C"));
    EXPECT_FALSE(b.isEmpty());
    // The limit is two items, so C pushed out A. The report counts events, not items: A had merged
    // two, hence "2", and it comes first.
    EXPECT_EQ(b.drain(), (std::vector{event("events_dropped", {}, "2"), event("B"), event("C")}));
    EXPECT_TRUE(b.isEmpty());

    EventBacklog keep(0);
    EXPECT_EQ(keep.limit(), 1);
    EventBacklog c(10);
    // Nothing here merges: problem_mark stays separate, and so does an event that carries a
    // milliseconds value.
    c.add(event("problem_mark"));
    c.add(event("problem_mark"));
    c.add(event("D", 1.0));
    c.add(event("D", 1.0));
    c.add(event("E"));
    c.add(event("E", 2.0));
    EXPECT_EQ(c.items().size(), 6u);

    EventBacklog d(5);
    for (int i = 0; i < 3; ++i) d.add(event("x", {}, "x"));
    for (int i = 0; i < 3; ++i) d.add(event("y"));
    EXPECT_EQ(d.drain(), (std::vector{event("x", {}, "x \u00D73"), event("y", {}, "\u00D73")}));
}

TEST(ReceiverDisplayCounts, ShownFramesAndDelay) {
    using namespace ReceiverDisplayCounts;
    // More dropped than received clamps to 0, and an unknown drop count is taken as 0. An unknown
    // total, or a subtraction that would overflow, gives no value.
    EXPECT_EQ(shownFrames(10, 12), 0);
    EXPECT_EQ(shownFrames(10, std::nullopt), 10);
    EXPECT_EQ(shownFrames(std::nullopt, 1), std::nullopt);
    EXPECT_EQ(shownFrames(std::numeric_limits<std::int64_t>::min(), 1), std::nullopt);
    // 50 ms spread over 10 - 5 shown frames is 10 ms each; with no shown frames there is nothing
    // to divide by.
    EXPECT_EQ(delayPerShownFrameMs(50.0, 10, 5), 10.0);
    EXPECT_EQ(delayPerShownFrameMs(50.0, 5, 5), std::nullopt);
    EXPECT_EQ(delayPerShownFrameMs(std::nullopt, 5, 0), std::nullopt);
}

}  // namespace
}  // namespace duvela
