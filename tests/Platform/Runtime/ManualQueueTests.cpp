/*
 * Checks the manual queues, their virtual clock and the timed race built on them. Queues that
 * share one clock run their tasks when the test drives that clock, and time moves by advance or by
 * a pump, so hours of timers pass without real waiting and deadlines can be checked to the
 * nanosecond. The last test brings in a queue with a real thread, to complete a race from outside
 * the manual queue.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DuvelaCommon/HostClock.h"
#include "Platform/Runtime/AsioSerialQueue.h"
#include "Platform/Runtime/ManualQueue.h"
#include "Platform/Runtime/TimedRace.h"

namespace duvela::platform {
namespace {

// Both units are in nanoseconds, as nowNs and the delays are.
constexpr std::uint64_t ms = 1'000'000;
constexpr std::uint64_t s = 1'000'000'000;

TEST(ManualQueueTest, RunsTasksInOrderOnTheirOwnQueue) {
    ManualMainQueue main;
    ManualQueue server(main.clock(), "duvela.server");
    std::vector<std::string> log;
    main.post([&] {
        log.push_back("a");
        EXPECT_TRUE(main.isCurrent());
        EXPECT_FALSE(server.isCurrent());
        server.post([&] {
            EXPECT_TRUE(server.isCurrent());
            log.push_back("server");
            main.post([&] { log.push_back("back"); });
        });
        main.post([&] { log.push_back("c"); });
    });
    main.post([&] { log.push_back("b"); });
    EXPECT_FALSE(main.isCurrent());
    // Running main to idle drives server too, since they share a clock: the count of 5 includes
    // the server's task. Tasks run in the order they were posted across both queues, so "server",
    // posted before "c", runs before it, and "back" comes last.
    EXPECT_EQ(main.runUntilIdle(), 5u);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "server", "c", "back"}));
}

TEST(ManualQueueTest, DelayedPostsFireAtTheirDeadlinesInOrder) {
    ManualMainQueue main;
    const std::uint64_t start = main.nowNs();
    std::vector<std::pair<std::string, std::uint64_t>> fired;
    auto record = [&](std::string what) {
        return [&, what] { fired.emplace_back(what, main.nowNs() - start); };
    };
    main.postAfter(30 * s, record("30s"));
    main.postAfter(10 * s, record("10s-first"));
    main.postAfter(10 * s, record("10s-second"));
    main.postAfter(0, record("now"));
    main.runUntilIdle();
    EXPECT_EQ(fired.size(), 1u);
    // Stops one nanosecond short of the two 10 s timers; the next step of 1 reaches them, and they
    // fire in the order they were posted.
    main.advance(10 * s - 1);
    EXPECT_EQ(fired.size(), 1u);
    main.advance(1);
    // Ends at 35 s, yet the 30 s timer must record 30 s: the clock halts at each deadline on the
    // way instead of jumping to the end.
    main.advance(25 * s);
    using Fired = std::vector<std::pair<std::string, std::uint64_t>>;
    EXPECT_EQ(fired,
              (Fired{{"now", 0}, {"10s-first", 10 * s}, {"10s-second", 10 * s}, {"30s", 30 * s}}));
    EXPECT_EQ(main.nowNs() - start, 35 * s);
}

TEST(ManualQueueTest, CancelledTimersNeverRunAndReleaseTheirCaptures) {
    ManualMainQueue main;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> weak = token;
    int runs = 0;
    Timer doomed = main.postAfter(5 * s, [&runs, token] { ++runs; });
    // Leaves the timer's task as the only owner of the token, so weak expires as soon as cancel
    // drops that task.
    token.reset();
    // A task due at the same moment cancels the other before it runs.
    Timer sibling = main.postAfter(5 * s, [&] { ++runs; });
    // Due one nanosecond before sibling, so a single advance covers both and the cancel must take
    // effect in the middle of it.
    main.postAfter(5 * s - 1, [&] { EXPECT_TRUE(sibling.cancel()); });
    EXPECT_TRUE(doomed.isActive());
    EXPECT_TRUE(doomed.cancel());
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(doomed.cancel());
    main.advance(10 * s);
    EXPECT_EQ(runs, 0);

    Timer done = main.postAfter(1, [&] { ++runs; });
    main.advance(1);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(done.isActive());
    EXPECT_FALSE(done.cancel());
}

TEST(ManualQueueTest, AnHourOfOneSecondTicksInVirtualTime) {
    ManualMainQueue main;
    // Makes HostClock read the manual clock, so the task below can compare its time with the
    // virtual deadlines.
    ScopedClockSource installed(*main.clock());
    const std::uint64_t start = HostClock::nowNs();
    int ticks = 0;
    bool onTime = true;
    Timer tick;
    tick = main.postRepeating(1 * s, 1 * s, [&] {
        ++ticks;
        // Tick n must come exactly n seconds after the start, with no drift: the third at 3 s, the
        // last at 3600 s.
        onTime = onTime && HostClock::nowNs() - start == static_cast<std::uint64_t>(ticks) * s;
        if (ticks == 3600) tick.cancel();
    });
    // Goes an hour past the last tick, so a timer that outlived its cancel would raise the count.
    main.advance(2 * 3600 * s);
    EXPECT_EQ(ticks, 3600);
    EXPECT_TRUE(onTime);
    EXPECT_EQ(main.clock()->nextDeadline(), std::nullopt);
}

TEST(ManualQueueTest, RunUntilIdleIsBounded) {
    ManualMainQueue main;
    // Each run posts itself again, so the queue never becomes idle and only the limit of 1000
    // tasks ends the call.
    std::function<void()> again = [&] { main.post(again); };
    main.post(again);
    EXPECT_EQ(main.clock()->runUntilIdle(1000), 1000u);
}

TEST(ManualQueueTest, ReleasingAQueueDropsItsWork) {
    auto clock = std::make_shared<ManualClock>();
    int runs = 0;
    {
        ManualQueue capture(clock, "duvela.capture");
        capture.post([&] { ++runs; });
        capture.postAfter(s, [&] { ++runs; });
    }
    // The clock outlives the queue and passes the timer's deadline at 1 s; neither the waiting
    // post nor the timer may run.
    clock->advance(2 * s);
    EXPECT_EQ(runs, 0);
}

TEST(ManualQueueTest, APumpRunsInVirtualTimeUntilDoneOrItsTimeOut) {
    ManualMainQueue main;
    ManualQueue server(main.clock(), "duvela.server");
    const auto t0 = main.nowNs();
    std::vector<std::string> log;
    bool held = false, inner = false, timedOut = false;
    main.post([&] {
        bool ready = false;
        // Becomes ready only through both queues, so the pump on main must also run the server's
        // timer and then the task it posts back.
        server.postAfter(300 * ms, [&] { main.post([&] { ready = true; }); });
        main.postAfter(100 * ms, [&] {
            log.push_back("timer at 100");
            bool nested = false;
            main.postAfter(50 * ms, [&] { nested = true; });
            // Starts at 100 ms inside the outer pump and ends at 150 ms, when its own timer fires;
            // the outer pump then carries on to 300 ms.
            inner = main.pumpUntil([&] { return nested; }, s);
            log.push_back("nested done at " + std::to_string((main.nowNs() - t0) / ms));
        });
        held = main.pumpUntil([&] { return ready; }, s);
        log.push_back("ready at " + std::to_string((main.nowNs() - t0) / ms));
        // The time-out counts from the call: begun at 300 ms with a limit of 2 s, the pump gives
        // up at 2300 ms.
        timedOut = !main.pumpUntil([] { return false; }, 2 * s);
        log.push_back("gave up at " + std::to_string((main.nowNs() - t0) / ms));
    });
    main.runUntilIdle();
    EXPECT_TRUE(held);
    EXPECT_TRUE(inner);
    EXPECT_TRUE(timedOut);
    EXPECT_EQ(log, (std::vector<std::string>{"timer at 100", "nested done at 150", "ready at 300",
                                             "gave up at 2300"}));
    // A condition that holds at once runs nothing and moves no time.
    bool ran = false;
    main.postAfter(ms, [&] { ran = true; });
    EXPECT_TRUE(main.pumpUntil([] { return true; }, s));
    EXPECT_FALSE(ran);
    EXPECT_EQ(main.nowNs() - t0, 2300 * ms);
}

TEST(TimedRaceTest, TheFirstOutcomeWinsAndTheLateOneIsDropped) {
    ManualMainQueue main;
    std::vector<std::optional<int>> outcomes;
    auto record = [&](std::optional<int> v) { outcomes.push_back(v); };

    auto early = TimedRace<int>::start(main, 5 * s, record);
    main.advance(4 * s);
    // At 4 s the race is still open, so 7 wins and the later 8 is refused.
    EXPECT_TRUE(early->complete(7));
    EXPECT_FALSE(early->complete(8));
    main.advance(10 * s);  // the timer is cancelled and finds nothing to deliver

    auto late = TimedRace<int>::start(main, 5 * s, record);
    // Reaches the deadline with no value, which decides the race and delivers nullopt; the 9 that
    // follows is refused.
    main.advance(5 * s);
    EXPECT_TRUE(late->isDecided());
    EXPECT_FALSE(late->complete(9));
    main.runUntilIdle();
    EXPECT_EQ(outcomes, (std::vector<std::optional<int>>{7, std::nullopt}));
}

TEST(TimedRaceTest, CompletionFromAnotherThreadIsDeliveredOnTheQueue) {
    ManualMainQueue main;
    auto worker = AsioSerialQueue::create("duvela.worker");
    std::optional<int> result;
    bool deliveredOnMain = false;
    auto race = TimedRace<int>::start(main, 30 * s, [&](std::optional<int> v) {
        deliveredOnMain = main.isCurrent();
        result = v;
    });
    // Completes on the worker's real thread, while the callback must still run as a task of main.
    worker->post([race] { race->complete(42); });
    ASSERT_TRUE(main.clock()->runUntil([&] { return result.has_value(); }));
    EXPECT_EQ(result, 42);
    EXPECT_TRUE(deliveredOnMain);
}

}  // namespace
}  // namespace duvela::platform
