/*
 * Runs the tasks of its queues under a time that moves only when told to. Posted tasks wait in a
 * deque and timers in a map sorted by deadline; runOne takes one task from them, and the other run
 * methods are built on it. One mutex guards the time and both containers, and is released before a
 * task runs so that the task may post or arm timers.
 */
#include "Platform/Runtime/ManualClock.h"

#include <vector>

namespace duvela::platform {

ManualClock::ManualClock(std::uint64_t startNs) : now_(startNs) {}

ManualClock::~ManualClock() = default;

std::uint64_t ManualClock::nowNs() {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualClock::waitUntil(std::uint64_t deadlineNs) {
    std::lock_guard lock(mutex_);
    if (deadlineNs > now_) now_ = deadlineNs;
}

void ManualClock::enqueue(const Queue* queue, Task task) {
    {
        std::lock_guard lock(mutex_);
        ready_.emplace_back(queue, std::move(task));
    }
    posted_.notify_all();
}

void ManualClock::schedule(const Queue* queue, std::uint64_t deadlineNs, Task task) {
    {
        std::lock_guard lock(mutex_);
        // The sequence number makes each key unique, so timers with equal deadlines are all kept
        // and run in the order they were armed.
        timers_.emplace(std::pair(deadlineNs, sequence_++), std::pair(queue, std::move(task)));
    }
    posted_.notify_all();
}

void ManualClock::forget(const Queue* queue) {
    std::vector<Task> dropped;  // destroyed outside the lock: their captures may post
    // Locked after `dropped` is declared: locals go in reverse order, so the mutex is free again
    // when the tasks are destroyed.
    std::lock_guard lock(mutex_);
    for (auto it = ready_.begin(); it != ready_.end();) {
        if (it->first == queue) {
            dropped.push_back(std::move(it->second));
            it = ready_.erase(it);
        } else {
            ++it;
        }
    }
    std::erase_if(timers_, [&](auto& entry) {
        if (entry.second.first != queue) return false;
        dropped.push_back(std::move(entry.second.second));
        return true;
    });
}

std::optional<std::uint64_t> ManualClock::nextDeadline() {
    std::lock_guard lock(mutex_);
    if (timers_.empty()) return std::nullopt;
    return timers_.begin()->first.first;
}

bool ManualClock::runOne() {
    std::unique_lock lock(mutex_);
    if (ready_.empty()) {
        // A due timer is taken only when no posted task is waiting.
        if (timers_.empty() || timers_.begin()->first.first > now_) return false;
        auto node = timers_.extract(timers_.begin());
        ready_.push_back(std::move(node.mapped()));
    }
    auto [queue, task] = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    Queue::RunningScope scope(queue);
    task();
    return true;
}

std::size_t ManualClock::runUntilIdle(std::size_t maxTasks) {
    std::size_t count = 0;
    while (count < maxTasks && runOne()) ++count;
    return count;
}

// From 1000 with timers at 1300 and 1400, advance(500) aims at 1500: time stops at 1300, then
// 1400, then 1500. A timer armed on the way fires too if it falls within the target. Running out
// of `maxTasks` can leave the time short of the target.
std::size_t ManualClock::advance(std::uint64_t ns, std::size_t maxTasks) {
    std::size_t count = runUntilIdle(maxTasks);
    std::uint64_t target;
    {
        std::lock_guard lock(mutex_);
        target = now_ + ns;
    }
    while (count < maxTasks) {
        {
            std::lock_guard lock(mutex_);
            if (timers_.empty() || timers_.begin()->first.first > target) {
                now_ = std::max(now_, target);
                break;
            }
            // A task may have moved time on through waitUntil; max keeps it from going back.
            now_ = std::max(now_, timers_.begin()->first.first);
        }
        count += runUntilIdle(maxTasks - count);
    }
    count += runUntilIdle(maxTasks - count);
    return count;
}

bool ManualClock::runUntil(const std::function<bool()>& done, std::chrono::milliseconds realLimit) {
    const auto giveUp = std::chrono::steady_clock::now() + realLimit;
    for (;;) {
        runUntilIdle();
        if (done()) return true;
        std::unique_lock lock(mutex_);
        const bool more = posted_.wait_until(lock, giveUp, [&] {
            return !ready_.empty() || (!timers_.empty() && timers_.begin()->first.first <= now_);
        });
        if (!more) return done();
    }
}

}  // namespace duvela::platform
