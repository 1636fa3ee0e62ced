/*
 * Tests the loop that keeps the GPU busy while frames arrive, on a counting compute service and a
 * virtual clock. A loop starts only when it is allowed and activity is noted; it ends when it is
 * idle, disallowed or destroyed, or when its kernel cannot be made. The warmer runs the loop on
 * its own thread, so the tests steer it through atomics and poll for results. They destroy the
 * warmer, which joins that thread, before reading final counts and log lines.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "DuvelaMacCore/Engine/GPUWarmer.h"
#include "tests/support/LogLines.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela {
namespace {
namespace gpu_warmer_tests {

// Waits in real time, at most 10 s, for something another thread does.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class GPUWarmerTest : public ::testing::Test {
  protected:
    testing::TemporaryDirectory temp;
    std::shared_ptr<RunLogger> logger =
        *RunLogger::create(temp.path(), "duvela-mac", false, std::nullopt);
    std::shared_ptr<platform::CountingGPUCompute> compute =
        std::make_shared<platform::CountingGPUCompute>();
    // Virtual time: each rest of the loop moves it on by the rest, unless frozen.
    std::atomic<std::uint64_t> now{5'000'000'000};
    std::atomic<bool> frozen{false};
    // While set, the loop waits at its next rest (at most 10 s) without time moving on.
    std::atomic<bool> held{false};

    std::unique_ptr<GPUWarmer> make() {
        // Both functions capture the fixture, and the loop's thread calls them, so a warmer has to
        // be gone before the fixture is.
        GPUWarmer::Timing timing{[this] { return now.load(); },
                                 [this](double seconds) {
                                     // The limit in eventually lets a loop still held go on after
                                     // 10 s, so that a failed test cannot hang the join.
                                     eventually([this] { return !held.load(); });
                                     if (!frozen) now += static_cast<std::uint64_t>(seconds * 1e9);
                                     // The rest takes no real time, so the loop would otherwise
                                     // spin without giving other threads a turn.
                                     std::this_thread::yield();
                                 }};
        return std::make_unique<GPUWarmer>(logger, compute, GPUWarmer::Settings{}, timing);
    }

    std::vector<nlohmann::json> lines(std::string_view event) {
        return testing::logLines(*logger, event);
    }
};

TEST_F(GPUWarmerTest, FramesStartNothingWhileNotAllowed) {
    auto warmer = make();
    warmer->noteActivity();
    EXPECT_FALSE(warmer->isRunning());
    // Joined first, so that a loop started by mistake would have left its traces before the
    // checks.
    warmer.reset();
    EXPECT_EQ(compute->makes, 0);
    EXPECT_TRUE(lines("gpu_warmup_start").empty());
}

TEST_F(GPUWarmerTest, LoopEndsIdleThreeSecondsAfterTheLastFrame) {
    auto warmer = make();
    warmer->setAllowed(true);
    held = true;  // on a loaded machine the loop could otherwise end before the check
    warmer->noteActivity();
    EXPECT_TRUE(warmer->isRunning());
    held = false;
    ASSERT_TRUE(eventually([&] { return !warmer->isRunning(); }));
    warmer.reset();  // joins the loop's thread

    EXPECT_EQ(compute->makes, 1);
    EXPECT_EQ(compute->lastThreadCount, 65'536);
    EXPECT_EQ(compute->lastIterations, 300);
    const auto stops = lines("gpu_warmup_stop");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].at("reason"), "idle");
    // 3 s of 12 ms rests: a dispatch before each.
    EXPECT_EQ(stops[0].at("dispatches"), compute->dispatches.load());
    // Each rest moves the clock on by 12 ms, so 3 s hold 3.0 / 0.012 = 250 dispatches; the margin
    // of 2 covers the first and last round.
    EXPECT_NEAR(stops[0].at("dispatches").get<double>(), 3.0 / 0.012, 2);
    EXPECT_NEAR(stops[0].at("seconds").get<double>(), 3.0, 0.02);
    // 1 ms of work in each 12 ms gives about 0.083.
    EXPECT_NEAR(stops[0].at("gpu_busy_ratio").get<double>(), 0.001 / 0.012, 0.01);
    EXPECT_EQ(lines("gpu_warmup_start").size(), 1u);
}

TEST_F(GPUWarmerTest, DisallowingStopsTheLoopAndTheNextFrameStartsANewOne) {
    // With time standing still the idle limit cannot be reached, so only setAllowed(false) or the
    // destructor can end these loops.
    frozen = true;
    auto warmer = make();
    warmer->setAllowed(true);
    warmer->noteActivity();
    ASSERT_TRUE(eventually([&] { return compute->dispatches > 3; }));
    warmer->setAllowed(false);
    EXPECT_FALSE(warmer->isRunning());
    // isRunning turns false at once, while the loop's thread writes its stop line in its own time,
    // so the line has to be waited for.
    ASSERT_TRUE(eventually([&] { return lines("gpu_warmup_stop").size() == 1; }));
    EXPECT_EQ(lines("gpu_warmup_stop")[0].at("reason"), "stopped");

    warmer->noteActivity();  // not allowed: nothing
    EXPECT_FALSE(warmer->isRunning());
    warmer->setAllowed(true);
    warmer->noteActivity();
    EXPECT_TRUE(warmer->isRunning());
    // Waits until the second loop has really begun; destroyed sooner, it might end before it
    // logged its start.
    ASSERT_TRUE(eventually([&] { return lines("gpu_warmup_start").size() == 2; }));
    warmer.reset();
    EXPECT_EQ(compute->makes, 1);  // the kernel is made once and kept
    const auto stops = lines("gpu_warmup_stop");
    ASSERT_EQ(stops.size(), 2u);
    EXPECT_EQ(stops[1].at("reason"), "stopped");
}

TEST_F(GPUWarmerTest, AKernelThatCannotBeMadeFailsOncePerAllow) {
    compute->unavailable = true;
    auto warmer = make();
    warmer->setAllowed(true);
    warmer->noteActivity();
    ASSERT_TRUE(eventually([&] { return !warmer->isRunning(); }));
    // After a failure further frames do not try again, so `makes` stays at 1 until the permission
    // is withdrawn and given anew.
    for (int i = 0; i < 5; ++i) warmer->noteActivity();
    EXPECT_FALSE(warmer->isRunning());
    EXPECT_EQ(compute->makes, 1);

    warmer->setAllowed(false);
    warmer->setAllowed(true);
    warmer->noteActivity();
    ASSERT_TRUE(eventually([&] { return compute->makes == 2 && !warmer->isRunning(); }));
    warmer.reset();
    EXPECT_EQ(lines("gpu_warmup_failed").size(), 2u);
    EXPECT_TRUE(lines("gpu_warmup_start").empty());
}

TEST_F(GPUWarmerTest, TheMachinesOwnComputeServiceIsUnavailable) {
    // Built without the fixture's timing, so this warmer runs on its default clock and settings.
    auto warmer =
        std::make_unique<GPUWarmer>(logger, std::make_shared<platform::LinuxGPUCompute>());
    warmer->setAllowed(true);
    warmer->noteActivity();
    ASSERT_TRUE(eventually([&] { return !warmer->isRunning(); }));
    warmer.reset();
    EXPECT_EQ(lines("gpu_warmup_failed").size(), 1u);
}

}  // namespace gpu_warmer_tests
}  // namespace
}  // namespace duvela
