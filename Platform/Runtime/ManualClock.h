// Virtual time for tests: the clock of the manual queues, which runs their tasks on the test's
// thread and fires their timers only when the test advances time. Installed as the process's clock
// source (ScopedClockSource), it also drives HostClock readings, so deadlines, throttles and log
// times follow it. A one-hour timer test takes milliseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "Platform/Runtime/ClockSource.h"
#include "Platform/Runtime/Queue.h"

namespace duvela::platform {

class ManualClock final : public ClockSource {
  public:
    // Starts away from 0, which some values (a throttle's window) read as "never".
    explicit ManualClock(std::uint64_t startNs = 1'000'000'000);
    ~ManualClock() override;

    std::uint64_t nowNs() override;
    // Jumps forward without running anything: a thread that "sleeps" in virtual time.
    void waitUntil(std::uint64_t deadlineNs) override;

    // Runs posted tasks and due timers of every queue on this clock until none is left (at most
    // `maxTasks`, so that a task that reposts itself cannot hang a test). Returns the tasks run.
    std::size_t runUntilIdle(std::size_t maxTasks = 1'000'000);
    // Moves time forward by `ns`, firing due timers in deadline order, each at its own deadline
    // with every queue run to idle in between. Returns the tasks run.
    std::size_t advance(std::uint64_t ns, std::size_t maxTasks = 1'000'000);
    // Runs to idle, then waits (in real time, at most `realLimit`) for tasks that other threads
    // post, until `done` holds. For tests where real I/O answers on another thread.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds realLimit = std::chrono::seconds(10));

    // The time of the earliest armed timer, if any.
    std::optional<std::uint64_t> nextDeadline();

    // For the manual queues.
    void enqueue(const Queue* queue, Task task);
    void schedule(const Queue* queue, std::uint64_t deadlineNs, Task task);
    void forget(const Queue* queue);

  private:
    bool runOne();

    std::mutex mutex_;
    std::condition_variable posted_;
    std::uint64_t now_;
    std::uint64_t sequence_ = 0;
    std::deque<std::pair<const Queue*, Task>> ready_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::pair<const Queue*, Task>> timers_;
};

}  // namespace duvela::platform
