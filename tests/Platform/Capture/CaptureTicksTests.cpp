// The capture event thread's pacing, run against a simulated clock: content that changes far more
// often than the display refreshes, slow content, a still screen, and frames held up in flight.

#include "Platform/Capture/CaptureTicks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace duvela::platform {
namespace {

constexpr std::uint64_t ms = 1'000'000;
constexpr std::uint64_t second = 1'000'000'000;

struct Outcome {
    int complete = 0;
    int idle = 0;
    int spins = 0;                   // passes that would poll again without waiting
    std::uint64_t longestDelay = 0;  // from damage to the frame that shows it
};

// The event thread's loop: damage every `damageEvery` (0: none after the first frame), a wake
// `late` after the time asked for (poll rounds up), frames held back while `blocked` says so.
Outcome run(CaptureTicks::Pace pace, std::uint64_t damageEvery, std::uint64_t duration,
            std::uint64_t late = 0, std::function<bool(std::uint64_t)> blocked = nullptr) {
    CaptureTicks ticks;
    Outcome out;
    std::uint64_t now = 0;
    std::uint64_t nextDamage = damageEvery;
    bool damaged = true;
    std::uint64_t damagedSince = 0;
    for (int pass = 0; pass < 1'000'000 && now < duration; ++pass) {
        if (damageEvery > 0 && now >= nextDamage) {
            if (!damaged) damagedSince = nextDamage;
            damaged = true;
            while (nextDamage <= now) nextDamage += damageEvery;
        }
        if (ticks.due(now, pace, damaged)) {
            if (blocked && blocked(now)) {
                ticks.deferred(now);
            } else {
                if (damaged) {
                    ++out.complete;
                    out.longestDelay = std::max(out.longestDelay, now - damagedSince);
                } else {
                    ++out.idle;
                }
                ticks.delivered(now, pace);
                damaged = false;
            }
        }
        std::uint64_t wake = ticks.wakeAt(pace, damaged);
        if (damageEvery > 0) wake = std::min(wake, nextDamage);
        if (wake <= now) {
            ++out.spins;
            wake = now + 1;
        }
        now = wake + late;
    }
    return out;
}

TEST(CaptureTicksTest, FramesComeNoOftenerThanTheDisplayRefreshesNorTheIntervalAllows) {
    struct Case {
        const char* what;
        CaptureTicks::Pace pace;
        std::uint64_t damageEvery;
        int complete;
    };
    const Case cases[] = {
        {"content at 1000 Hz on a 60 Hz display", {0, 60}, 1 * ms, 60},
        {"the same on a 120 Hz display", {0, 120}, 1 * ms, 120},
        {"a display that reports no rate counts as 60 Hz", {0, 0}, 1 * ms, 60},
        {"an interval of 1/30 s", {second / 30, 60}, 1 * ms, 30},
        {"an interval shorter than the refresh", {second / 120, 60}, 1 * ms, 60},
        {"content at 20 Hz is followed as it comes", {0, 60}, 50 * ms, 20},
    };
    for (const auto& c : cases) {
        for (const std::uint64_t late : {std::uint64_t{0}, std::uint64_t{700'000}}) {
            const auto out = run(c.pace, c.damageEvery, second, late);
            EXPECT_NEAR(out.complete, c.complete, 1) << c.what << ", woken late " << late;
            EXPECT_EQ(out.spins, 0) << c.what;
            EXPECT_LE(out.longestDelay, CaptureTicks::spacingNs(c.pace) + late) << c.what;
        }
    }
}

TEST(CaptureTicksTest, AStillScreenIsReportedIdleOnceASecondOrAtEveryTickOfAnInterval) {
    const auto free = run({0, 60}, 0, 3 * second);
    EXPECT_EQ(free.complete, 1);
    EXPECT_EQ(free.idle, 2);
    EXPECT_EQ(free.spins, 0);

    const auto paced = run({second / 30, 60}, 0, second - 10 * ms);
    EXPECT_EQ(paced.complete, 1);
    EXPECT_EQ(paced.idle, 29);
}

TEST(CaptureTicksTest, AFrameHeldUpInFlightIsRetriedAfterAPauseAndThenGoesOut) {
    // Nothing can go out for the first 10 ms: the thread looks again every millisecond, not in a
    // busy loop, and the damage is shown as soon as a frame can go.
    const auto out =
        run({0, 60}, 1 * ms, 100 * ms, 0, [](std::uint64_t now) { return now < 10 * ms; });
    EXPECT_EQ(out.spins, 0);
    EXPECT_NEAR(out.complete, 6, 1);
    EXPECT_LE(out.longestDelay, 17 * ms);
}

}  // namespace
}  // namespace duvela::platform
