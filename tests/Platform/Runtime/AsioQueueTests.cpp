#include <pthread.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Runtime/AsioMainQueue.h"
#include "Platform/Runtime/AsioSerialQueue.h"
#include "Platform/Runtime/Locked.h"

namespace duvela::platform {
namespace {

constexpr std::uint64_t ms = 1'000'000;
constexpr auto limit = std::chrono::seconds(20);

bool threadNamed(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

// Waits, in real time and bounded, until no thread of this process has the name.
bool waitForThreadGone(const std::string& name) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (threadNamed(name)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(AsioSerialQueueTest, RunsPostsInOrderOnItsNamedThread) {
    auto queue = AsioSerialQueue::create("duvela.server");
    Locked<std::vector<int>> seen;
    std::promise<std::string> finished;
    for (int i = 0; i < 1000; ++i)
        queue->post([&, i] { seen.withLock([&](auto& v) { v.push_back(i); }); });
    queue->post([&] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        finished.set_value(queue->isCurrent() ? name : "not current");
    });
    auto future = finished.get_future();
    ASSERT_EQ(future.wait_for(limit), std::future_status::ready);
    EXPECT_EQ(future.get(), "duvela.server");
    EXPECT_FALSE(queue->isCurrent());
    const auto values = seen.get();
    ASSERT_EQ(values.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(values[static_cast<std::size_t>(i)], i);
}

TEST(AsioSerialQueueTest, DelayedPostsRunByDeadlineAndCancelledOnesNever) {
    auto queue = AsioSerialQueue::create("duvela.timers");
    Locked<std::vector<std::string>> order;
    auto add = [&](std::string what) {
        return [&, what] { order.withLock([&](auto& v) { v.push_back(what); }); };
    };
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> weak = token;
    // Arm and cancel from a task on the queue itself, so that no timer can fire in between
    // however slowly this machine runs.
    std::promise<void> armed;
    queue->post([&] {
        order.withLock([](auto& v) { v.push_back("now"); });
        Timer never = queue->postAfter(3600'000 * ms, [token] {});
        token.reset();
        Timer cancelled = queue->postAfter(2 * ms, add("cancelled"));
        // Far apart, so that a thread preempted between the two calls cannot swap the deadlines.
        queue->postAfter(300 * ms, add("300ms"));
        queue->postAfter(3 * ms, add("3ms"));
        EXPECT_TRUE(cancelled.cancel());
        EXPECT_TRUE(never.cancel());
        EXPECT_TRUE(weak.expired());
        armed.set_value();
    });
    ASSERT_EQ(armed.get_future().wait_for(limit), std::future_status::ready);

    std::promise<void> done;
    queue->postAfter(320 * ms, [&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(limit), std::future_status::ready);
    EXPECT_EQ(order.get(), (std::vector<std::string>{"now", "3ms", "300ms"}));
}

TEST(AsioSerialQueueTest, RepeatingTimerStopsWhenCancelledOnItsQueue) {
    auto queue = AsioSerialQueue::create("duvela.tick");
    Locked<int> ticks;
    std::promise<void> stopped;
    Timer timer;
    std::promise<void> armed;
    queue->post([&] {
        timer = queue->postRepeating(0, 1 * ms, [&] {
            if (ticks.withLock([](int& n) { return ++n; }) == 5) {
                timer.cancel();
                // Anything the cancelled timer could still do would run before this.
                queue->postAfter(5 * ms, [&] { stopped.set_value(); });
            }
        });
    });
    ASSERT_EQ(stopped.get_future().wait_for(limit), std::future_status::ready);
    EXPECT_EQ(ticks.get(), 5);
}

// An owner whose last reference goes in its own repeating timer cancels the timer and releases
// its queue from the queue's thread; nothing of the queue may be touched after that.
TEST(AsioSerialQueueTest, AnOwnerReleasedByItsOwnRepeatingTimerTakesItsQueueAlong) {
    struct Owner {
        std::shared_ptr<AsioSerialQueue> queue = AsioSerialQueue::create("duvela.owner");
        Timer timer;
        std::promise<void>* gone = nullptr;
        ~Owner() {
            timer.cancel();
            queue.reset();
            gone->set_value();
        }
    };
    std::promise<void> gone;
    auto owner = std::make_shared<Owner>();
    owner->gone = &gone;
    Locked<std::shared_ptr<Owner>> keep(owner);
    std::weak_ptr<Owner> weak = owner;
    owner->timer = owner->queue->postRepeating(1 * ms, 1 * ms, [weak, &keep] {
        auto self = weak.lock();
        if (!self) return;
        // The last outside reference is dropped; the owner dies when this task lets go of it.
        keep.withLock([](auto& p) { p.reset(); });
    });
    owner.reset();
    ASSERT_EQ(gone.get_future().wait_for(limit), std::future_status::ready);
    // The queue's thread finishes the task it was in after the owner is gone.
    EXPECT_TRUE(waitForThreadGone("duvela.owner"));
}

TEST(AsioMainQueueTest, RunsUntilStopped) {
    AsioMainQueue main;
    auto server = AsioSerialQueue::create("duvela.server");
    std::vector<std::string> order;
    main.post([&] {
        EXPECT_TRUE(main.isCurrent());
        server->post([&] {
            main.post([&] {
                order.push_back("from server");
                main.postAfter(2 * ms, [&] {
                    order.push_back("timer");
                    main.stop();
                });
            });
        });
    });
    main.run();
    EXPECT_EQ(order, (std::vector<std::string>{"from server", "timer"}));
}

TEST(AsioMainQueueTest, APumpInsideATaskRunsTheQueueUntilDoneOrItsTimeOut) {
    AsioMainQueue main;
    auto server = AsioSerialQueue::create("duvela.server");
    std::vector<std::string> order;
    bool inner = false, outer = false, timedOut = true, afterStop = true;
    main.post([&] {
        // Posted by the pumping task itself, from another queue and as a timer: all run.
        main.post([&] { order.push_back("posted before"); });
        server->post([&] { main.post([&] { order.push_back("from server"); }); });
        bool timerFired = false;
        main.postAfter(5 * ms, [&] {
            order.push_back("timer");
            timerFired = true;
            // A pump inside a pumped task.
            bool nestedDone = false;
            main.post([&] { nestedDone = true; });
            inner = main.pumpUntil([&] { return nestedDone; }, 20'000 * ms);
        });
        outer = main.pumpUntil([&] { return timerFired && order.size() == 3; }, 20'000 * ms);
        order.push_back("pump returned");
        // Nothing makes this hold: the pump gives up at its time-out.
        timedOut = !main.pumpUntil([] { return false; }, 20 * ms);
        main.stop();
        afterStop = main.pumpUntil([] { return false; }, 20'000 * ms);
    });
    main.run();
    EXPECT_TRUE(outer);
    EXPECT_TRUE(inner);
    EXPECT_TRUE(timedOut);
    EXPECT_FALSE(afterStop) << "a stopped loop ends the pump at once";
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[0], "posted before");
    EXPECT_EQ(order[3], "pump returned");
}

}  // namespace
}  // namespace duvela::platform
