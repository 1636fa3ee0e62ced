// Delayed work on the main queue, measured on a clock that keeps counting while the machine
// sleeps: the main queue's timers stop counting then, so a wait looks at the clock again at least
// once a second and ends at most that late after a sleep. A wait given a task can be cancelled
// through it; one without is kept here, and goes with this object. Main queue only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>

#include "Platform/Runtime/Queue.h"

namespace duvela {

class ContinuousWaits : public std::enable_shared_from_this<ContinuousWaits> {
  public:
    // A piece of delayed work: cancelling it ends its wait early, after which it does nothing.
    struct Task {
        bool cancelled = false;
        platform::Timer timer;
    };

    // `nowNs`: nanoseconds of the clock that counts while asleep.
    static std::shared_ptr<ContinuousWaits> make(std::shared_ptr<platform::MainQueue> main,
                                                 std::function<std::uint64_t()> nowNs);
    ~ContinuousWaits();
    ContinuousWaits(const ContinuousWaits&) = delete;
    ContinuousWaits& operator=(const ContinuousWaits&) = delete;

    // Waits `seconds`, then runs `body` unless `task` (when given) was cancelled meanwhile.
    void after(double seconds, const std::shared_ptr<Task>& task, std::function<void()> body);
    // Cancels the task's wait and lets go of it; nothing when there is none.
    static void cancel(std::shared_ptr<Task>& task);

  private:
    ContinuousWaits(std::shared_ptr<platform::MainQueue> main,
                    std::function<std::uint64_t()> nowNs);
    void wait(std::uint64_t deadlineNs, std::shared_ptr<Task> task, std::function<void()> body);

    std::shared_ptr<platform::MainQueue> main_;
    std::function<std::uint64_t()> nowNs_;
    // Waits nobody else can cancel.
    std::set<std::shared_ptr<Task>> anonymous_;
};

}  // namespace duvela
