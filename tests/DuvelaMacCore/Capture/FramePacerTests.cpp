/*
 * Checks the credit and gap arithmetic that decides which frames pass at a limited rate, and how a
 * held frame moves to a new pacer. Times are passed in as plain numbers, so no clock is involved
 * and each decision follows from the calls before it. A frame passes when the gap since the last
 * emission is long enough and credit suffices; otherwise it is held, replacing an earlier one.
 * Offering no frame only gives the held one another chance.
 */
#include "DuvelaMacCore/Capture/FramePacer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace duvela {
namespace {
namespace frame_pacer_tests {

using Pacer = FramePacer<int>;
constexpr std::uint64_t ms = 1'000'000;

// The rate is kept within 1 to 1000, the gap factor within 0 to 16 and the capacity within 0 to
// 64, while NaN falls back to 0.75 and 2. At 60 the period is 16,666,666 ns, and three quarters of
// it, cut to whole nanoseconds, is 12,499,999.
TEST(FramePacer, PeriodAndGapFromRateWithClamping) {
    struct Case {
        long long rate;
        double gap;
        double capacity;
        std::uint64_t period;
        std::uint64_t minGap;
        double expectedCapacity;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {60, 0.75, 2, 16'666'666, 12'499'999, 2},
        {30, 0.75, 2, 33'333'333, 24'999'999, 2},
        {0, 0.75, 2, 1'000'000'000, 750'000'000, 2},
        {1, 0.75, 2, 1'000'000'000, 750'000'000, 2},
        {5000, 0.75, 2, 1'000'000, 750'000, 2},
        {-3, nan, nan, 1'000'000'000, 750'000'000, 2},
        {1000, -1, -1, 1'000'000, 0, 0},
        {1000, 100, 100, 1'000'000, 16'000'000, 64},
    };
    for (const auto& c : cases) {
        Pacer p(c.rate, c.gap, c.capacity);
        EXPECT_EQ(p.periodNs, c.period) << c.rate;
        EXPECT_EQ(p.minGapNs, c.minGap) << c.rate;
        EXPECT_EQ(p.capacity, c.expectedCapacity) << c.rate;
        EXPECT_EQ(p.credit, c.expectedCapacity) << c.rate;
        EXPECT_FALSE(p.lastEmitNs || p.creditAtNs || p.pending || p.pendingKeyNs);
    }
}

TEST(FramePacer, TwiceTheRateEmitsEveryOtherFrameAndKeepsCreditAtOne) {
    Pacer p(60, 0.75, 2);
    // Cut to 8,333,333 ns, so two steps make exactly one period and earn exactly one credit. An
    // odd frame comes before the gap of about 12.5 ms is over and is held; the next even frame
    // replaces it.
    const std::uint64_t step = 1'000'000'000 / 120;
    for (int i = 0; i < 40; ++i) {
        auto d = p.offer(i, static_cast<std::uint64_t>(i) * step);
        if (i % 2 == 0) {
            ASSERT_EQ(d.emit.size(), 1u) << i;
            EXPECT_EQ(d.emit[0].frame, i);
            EXPECT_EQ(d.emit[0].heldNs, 0u);
            EXPECT_EQ(d.superseded, i >= 2) << i;
            EXPECT_NEAR(p.credit, 1.0, 1e-6) << i;
        } else {
            EXPECT_TRUE(d.emit.empty()) << i;
            EXPECT_TRUE(d.held) << i;
        }
    }
}

// Each 13 ms step is just past the gap and earns 13 / 16.67 = 0.78 credit, while a frame costs 1.
// Credit therefore falls by 0.22 per frame from 1.0 on.
TEST(FramePacer, BurstsSpendSavedCredit) {
    Pacer p(60, 0.75, 2);
    const double expected[] = {1.0, 0.78, 0.56, 0.34, 0.12};
    for (int i = 0; i < 5; ++i) {
        auto d = p.offer(i, static_cast<std::uint64_t>(i) * 13 * ms);
        ASSERT_EQ(d.emit.size(), 1u) << i;
        EXPECT_NEAR(p.credit, expected[i], 0.001) << i;
    }
    // 0.12 plus 13 ms of earned credit (0.78) is 0.9: still enough after the sixth gap.
    EXPECT_EQ(p.offer(5, 65 * ms).emit.size(), 1u);
}

TEST(FramePacer, FlushPassesHeldFrameChargedAtItsKey) {
    Pacer p(60, 0.75, 2);
    EXPECT_EQ(p.offer(1, 0).emit.size(), 1u);
    auto held = p.offer(2, 5 * ms);
    EXPECT_TRUE(held.held);
    EXPECT_EQ(p.flushDeadlineNs(), 55 * ms);
    auto early = p.offer(std::nullopt, 10 * ms);
    EXPECT_TRUE(early.emit.empty());
    // This tells whether the frame offered in this call was held. None was offered, although the
    // earlier one is still pending.
    EXPECT_FALSE(early.held);
    EXPECT_TRUE(p.pending.has_value());
    auto flushed = p.offer(std::nullopt, 13 * ms);
    ASSERT_EQ(flushed.emit.size(), 1u);
    EXPECT_EQ(flushed.emit[0].frame, 2);
    EXPECT_EQ(flushed.emit[0].heldNs, 8 * ms);
    // Credit was 1 after the first frame and earned 5 / 16.67 = 0.3 up to the key at 5 ms, minus 1
    // for the frame. Charging at 13 ms would leave 0.78.
    EXPECT_NEAR(p.credit, 0.3, 1e-6);
    EXPECT_EQ(p.lastEmitNs, 5 * ms);
    EXPECT_FALSE(p.flushDeadlineNs());
    // The next gap is measured from the held frame's key, not the flush time.
    EXPECT_TRUE(p.canEmit(5 * ms + p.minGapNs));
}

TEST(FramePacer, GapBoundaryAndThreshold) {
    Pacer p(60, 0.75, 2);
    p.offer(0, 100 * ms);
    EXPECT_FALSE(p.canEmit(100 * ms + p.minGapNs - 1));
    EXPECT_TRUE(p.canEmit(100 * ms + p.minGapNs));
    // With unsigned times a plain subtraction would wrap to a huge gap and let the frame through.
    EXPECT_FALSE(p.canEmit(99 * ms)) << "a time before the last emission blocks";

    Pacer q(60, 0.75, 2);
    // A credit of 0.8 is enough although a frame costs 1, so the balance may go below zero.
    // Offering at the time of the last credit update earns nothing extra.
    q.credit = 0.8;
    q.creditAtNs = 0;
    auto d = q.offer(7, 0);
    EXPECT_EQ(d.emit.size(), 1u);
    EXPECT_NEAR(q.credit, -0.2, 1e-9);
}

TEST(FramePacer, ThreeFramesOneMillisecondApart) {
    Pacer p(60, 0.75, 2);
    EXPECT_EQ(p.offer(1, 0).emit.size(), 1u);
    auto second = p.offer(2, 1 * ms);
    EXPECT_TRUE(second.held);
    EXPECT_FALSE(second.superseded);
    auto third = p.offer(3, 2 * ms);
    EXPECT_TRUE(third.held);
    EXPECT_TRUE(third.superseded);
    EXPECT_TRUE(p.offer(std::nullopt, 12 * ms).emit.empty());
    // The gap counts from the first frame's key at 0, so 12 ms is too early and 12,499,999 ns is
    // just enough.
    auto flushed = p.offer(std::nullopt, 12'499'999);
    ASSERT_EQ(flushed.emit.size(), 1u);
    EXPECT_EQ(flushed.emit[0].frame, 3);
}

// Credit is capped at zero, so waiting never earns enough, not even after 10 seconds.
TEST(FramePacer, ZeroCapacityNeverEmits) {
    Pacer p(60, 0.75, 0);
    for (int i = 0; i < 5; ++i) {
        auto d = p.offer(i, static_cast<std::uint64_t>(i) * 100 * ms);
        EXPECT_TRUE(d.emit.empty());
        EXPECT_TRUE(d.held);
        EXPECT_EQ(d.superseded, i > 0);
    }
    auto flush = p.offer(std::nullopt, 10'000 * ms);
    EXPECT_TRUE(flush.emit.empty());
    EXPECT_FALSE(flush.held || flush.superseded);
}

// Without a pacer there is nothing to carry, and setting a rate creates one. Otherwise the held
// frame comes back with its key, and the new pacer starts with full credit and nothing pending, so
// the carried frame is not charged to it.
TEST(CarriedFramePolicy, ReplaceCarriesHeldFrame) {
    std::optional<Pacer> none;
    EXPECT_FALSE(CarriedFramePolicy::replacePacer(none, std::nullopt));
    EXPECT_FALSE(none);
    EXPECT_FALSE(CarriedFramePolicy::replacePacer(none, 30));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->periodNs, 33'333'333u);

    std::optional<Pacer> p = Pacer(60, 0.75, 2);
    p->offer(1, 0);
    p->offer(2, 1 * ms);
    auto carried = CarriedFramePolicy::replacePacer(p, 120);
    ASSERT_TRUE(carried);
    EXPECT_EQ(carried->frame, 2);
    EXPECT_EQ(carried->keyNs, 1 * ms);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->pending);
    EXPECT_EQ(p->credit, 2.0);

    EXPECT_TRUE(CarriedFramePolicy::shouldEmitCarried(10, std::nullopt));
    EXPECT_TRUE(CarriedFramePolicy::shouldEmitCarried(10, 9));
    // An equal key counts as already handed over; only a strictly newer carried frame goes out.
    EXPECT_FALSE(CarriedFramePolicy::shouldEmitCarried(10, 10));
    EXPECT_FALSE(CarriedFramePolicy::shouldEmitCarried(10, 11));
}

}  // namespace frame_pacer_tests
}  // namespace
}  // namespace duvela
