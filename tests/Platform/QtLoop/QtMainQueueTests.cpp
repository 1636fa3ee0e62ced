// The main queue on Qt's event loop: posts from any thread in order, timers on their deadline and
// never before, cancelling, and the descriptor-watch cases every main queue passes. The loop is a
// real QCoreApplication; waits are bounded by a limit and end as soon as the awaited state holds.
#include "Platform/QtLoop/QtMainQueue.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "Platform/Runtime/Locked.h"
#include "tests/support/DescriptorWatchCases.h"

namespace duvela::platform {
namespace {

constexpr std::uint64_t ms = 1'000'000;

QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "duvela_platform_qtloop_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// Runs Qt's loop on this thread until `done` holds or `limitNs` passes; true when it held.
bool spinUntil(const std::function<bool()>& done, std::uint64_t limitNs) {
    application();
    QDeadlineTimer deadline{std::chrono::nanoseconds(limitNs)};
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(
            QEventLoop::WaitForMoreEvents,
            static_cast<int>(std::max<qint64>(1, std::min<qint64>(deadline.remainingTime(), 50))));
    }
    return true;
}

struct QtDriver {
    QtDriver() { application(); }
    QtMainQueue queue;
    bool runUntil(const std::function<bool()>& done, std::uint64_t limitNs) {
        return spinUntil(done, limitNs);
    }
};

class QtMainQueueTest : public ::testing::Test {
  protected:
    QtMainQueueTest() { application(); }
    std::shared_ptr<QtMainQueue> queue = std::make_shared<QtMainQueue>();
};

TEST_F(QtMainQueueTest, RunsPostsFromEveryThreadInOrderOnTheLoopsThread) {
    Locked<std::vector<int>> seen;
    bool allCurrent = true;
    const auto loopThread = std::this_thread::get_id();
    for (int i = 0; i < 100; ++i)
        queue->post([&, i] {
            allCurrent =
                allCurrent && queue->isCurrent() && std::this_thread::get_id() == loopThread;
            seen.withLock([&](auto& v) { v.push_back(i); });
        });
    std::thread other([&] {
        for (int i = 100; i < 200; ++i)
            queue->post([&, i] { seen.withLock([&](auto& v) { v.push_back(i); }); });
    });
    other.join();
    ASSERT_TRUE(spinUntil([&] { return seen.get().size() == 200; }, 10'000 * ms));
    const auto values = seen.get();
    for (int i = 1; i < 100; ++i) EXPECT_LT(values[i - 1], values[i]);
    std::vector<int> fromOther;
    for (int v : values)
        if (v >= 100) fromOther.push_back(v);
    for (std::size_t i = 1; i < fromOther.size(); ++i) EXPECT_LT(fromOther[i - 1], fromOther[i]);
    EXPECT_TRUE(allCurrent);
    EXPECT_FALSE(queue->isCurrent());
}

TEST_F(QtMainQueueTest, TimersRunOnTheirDeadlineNeverBeforeAndACancelledOneNever) {
    std::vector<std::pair<int, std::uint64_t>> fired;
    const std::uint64_t start = queue->nowNs();
    queue->postAfter(30 * ms, [&] { fired.push_back({30, queue->nowNs() - start}); });
    queue->postAfter(10 * ms, [&] { fired.push_back({10, queue->nowNs() - start}); });
    auto cancelled = queue->postAfter(20 * ms, [&] { fired.push_back({20, 0}); });
    EXPECT_TRUE(cancelled.cancel());
    // Armed from another thread: still runs on the loop, after its delay from when it was armed.
    bool onLoop = false;
    std::thread([&] {
        const std::uint64_t armed = queue->nowNs();
        queue->postAfter(15 * ms, [&, armed] {
            onLoop = queue->isCurrent();
            fired.push_back({15, queue->nowNs() - armed});
        });
    }).join();

    ASSERT_TRUE(spinUntil([&] { return fired.size() == 3; }, 10'000 * ms));
    EXPECT_FALSE(spinUntil([&] { return fired.size() > 3; }, 50 * ms));
    std::vector<int> order;
    for (const auto& [delay, elapsed] : fired) {
        if (delay != 15) order.push_back(delay);
        EXPECT_GE(elapsed, static_cast<std::uint64_t>(delay) * ms) << delay;
    }
    EXPECT_EQ(order, (std::vector<int>{10, 30}));
    EXPECT_TRUE(onLoop);
}

TEST_F(QtMainQueueTest, ARepeatingTimerRunsUntilCancelledFromItsOwnTask) {
    int runs = 0;
    Timer timer;
    timer = queue->postRepeating(1 * ms, 2 * ms, [&] {
        if (++runs == 3) timer.cancel();
    });
    ASSERT_TRUE(spinUntil([&] { return runs == 3; }, 10'000 * ms));
    EXPECT_FALSE(spinUntil([&] { return runs > 3; }, 30 * ms));
    EXPECT_FALSE(timer.isActive());
}

TEST_F(QtMainQueueTest, WhatIsPostedAfterTheQueueIsGoneIsDropped) {
    bool ran = false;
    queue->post([&] { ran = true; });
    queue->postAfter(1 * ms, [&] { ran = true; });
    queue.reset();
    EXPECT_FALSE(spinUntil([&] { return ran; }, 30 * ms));
}

// A relaunch quits right after the new copy opened, while the task that ends the start's watch
// is still queued: the application's end drops that task, and the watch with it, without a hang.
// Run in a program of its own (the others share one application), whose end is awaited within a
// bound.
TEST(QtMainQueueEnd, AWatchHeldByAQueuedTaskGoesWhenTheApplicationEnds) {
    if (std::getenv("DUVELA_TEST_QT_END")) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // The program's main queue outlives its application, as the program's does.
        std::shared_ptr<QtMainQueue> queue;
        {
            int argc = 1;
            char name[] = "qt-end";
            char* argv[] = {name, nullptr};
            QCoreApplication app(argc, argv);
            queue = std::make_shared<QtMainQueue>();
            auto watch = std::make_shared<std::unique_ptr<DescriptorWatch>>(
                queue->watchReadable(fds[0], [] {}));
            queue->post([watch] { watch->reset(); });
            watch.reset();
        }
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("DUVELA_TEST_QT_END", "1", 1);
        ::execl("/proc/self/exe", "qt-end",
                "--gtest_filter=QtMainQueueEnd.AWatchHeldByAQueuedTaskGoesWhenTheApplicationEnds",
                nullptr);
        std::_Exit(127);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t ended = 0;
    while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        ::poll(nullptr, 0, 10);
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ASSERT_EQ(ended, child) << "the application's end hangs";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace duvela::platform

namespace duvela::testing {
using QtDrivers = ::testing::Types<platform::QtDriver>;
INSTANTIATE_TYPED_TEST_SUITE_P(QtLoop, DescriptorWatchTest, QtDrivers);
}  // namespace duvela::testing
