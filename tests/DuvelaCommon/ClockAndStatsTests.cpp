/*
 * Checks HostClock's tick conversion and its replaceable time source, the arithmetic of Stats and
 * CPUSampler, and the process's memory figure. The test with a replaced source swaps in a clock
 * that moves only when waited on, so its readings are exact. The remaining arithmetic is fed fixed
 * numbers, while the footprint only has to be positive.
 */
#include <vector>

#include <gtest/gtest.h>

#include "DuvelaCommon/CPUSampler.h"
#include "DuvelaCommon/HostClock.h"
#include "DuvelaCommon/Stats.h"
#include "Platform/Runtime/ClockSource.h"

namespace duvela {
namespace {

// Ticks are scaled by the pair as numerator over denominator: 3 ticks at 125/3 make 125 ns, and
// the way back gives 3 again.
TEST(HostClockTest, TimebaseArithmetic) {
    EXPECT_EQ(HostClock::ticksToNs(12345, {1, 1}), 12345u);
    EXPECT_EQ(HostClock::ticksToNs(3, {125, 3}), 125u);
    EXPECT_EQ(HostClock::nsToTicks(125, {125, 3}), 3u);
    const auto a = HostClock::nowNs();
    EXPECT_LE(a, HostClock::nowNs());
}

struct FixedSource : platform::ClockSource {
    std::uint64_t now = 1000;
    std::uint64_t nowNs() override { return now; }
    void waitUntil(std::uint64_t deadline) override { now = std::max(now, deadline); }
};

TEST(HostClockTest, ReplaceableSource) {
    FixedSource source;
    {
        platform::ScopedClockSource scoped(source);
        EXPECT_EQ(HostClock::nowNs(), 1000u);
        HostClock::waitUntil(5000);
        EXPECT_EQ(HostClock::nowNs(), 5000u);
        CPUSampler sampler;
        EXPECT_EQ(sampler.sample(), std::nullopt);  // no wall time passed
        EXPECT_EQ(sampler.lastWallNs, 5000u);
    }
    // The scope has ended, so readings come from the previous source again and not from the fixed
    // one left at 5000.
    EXPECT_NE(HostClock::nowNs(), 5000u);
}

TEST(StatsTest, NearestRankPercentiles) {
    const std::vector<double> four{10, 20, 30, 40};
    EXPECT_EQ(Stats::percentile(four, 50), 20);
    // The rank is rounded up: 95% of 4 values is 3.8, so the fourth is taken. Percentages outside
    // the range end at the first or last value.
    EXPECT_EQ(Stats::percentile(four, 95), 40);
    EXPECT_EQ(Stats::percentile(four, 99), 40);
    EXPECT_EQ(Stats::percentile(four, 0), 10);
    EXPECT_EQ(Stats::percentile(four, 250), 40);
    const std::vector<double> one{7};
    for (double p : {0.0, 50.0, 99.0}) EXPECT_EQ(Stats::percentile(one, p), 7);
    EXPECT_EQ(Stats::percentile({}, 50), std::nullopt);
}

TEST(StatsTest, SummaryAndThroughput) {
    const std::vector<double> values{3, 1, 2};
    EXPECT_EQ(Stats::summary(values), (SummaryStats{3, 1, 2, 3, 3, 3, 2}));
    EXPECT_EQ(Stats::summary({}), std::nullopt);
    EXPECT_EQ(Stats::summary(values)->jsonValue().jsonText(),
              "{\"max\":3.0,\"mean\":2.0,\"min\":1.0,\"n\":3,\"p50\":2.0,\"p95\":3.0,\"p99\":3.0}");
    // A million bytes are 8 million bits, over 2 seconds 4 Mbit/s. No elapsed time gives 0 here,
    // but no value at all from percent.
    EXPECT_EQ(Stats::mbps(1'000'000, 2), 4);
    EXPECT_EQ(Stats::mbps(1'000'000, 0), 0);
    EXPECT_EQ(CPUSampler::percent(1, 0), std::nullopt);
    EXPECT_EQ(CPUSampler::percent(0.5, 2), 25);
}

TEST(ProcessMemoryTest, ReportsAFootprint) {
    const auto mb = ProcessMemory::footprintMB();
    ASSERT_TRUE(mb.has_value());
    EXPECT_GT(*mb, 0);
}

}  // namespace
}  // namespace duvela
