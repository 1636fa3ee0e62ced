// Test doubles of the queues: their tasks run on the test's thread when the test drives their
// ManualClock (runUntilIdle, advance), and their timers follow its virtual time. Any thread may
// post to them. Releasing a queue drops its pending tasks and timers.
//
// The manual main queue's descriptor watches follow real descriptors: the test drives them through
// the queue's own runUntilIdle, advance and pumpUntil, which look (without blocking) at every
// watched descriptor once the queues are idle, and run the task of each one that has something to
// read. Driving the clock directly leaves them alone.
#pragma once

#include <memory>
#include <string>

#include "Platform/Runtime/ManualClock.h"
#include "Platform/Runtime/Queue.h"

namespace duvela::platform {

class ManualQueue final : public SerialQueue {
  public:
    ManualQueue(std::shared_ptr<ManualClock> clock, std::string name);
    ~ManualQueue() override;

    void post(Task task) override;
    const std::string& name() const override { return name_; }
    std::uint64_t nowNs() const override { return clock_->nowNs(); }
    ManualClock& clock() const { return *clock_; }

  protected:
    void scheduleAt(std::uint64_t deadlineNs, Task task) override;

  private:
    std::shared_ptr<ManualClock> clock_;
    std::string name_;
};

class ManualMainQueue final : public MainQueue {
  public:
    explicit ManualMainQueue(std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>());
    ~ManualMainQueue() override;

    // In virtual time: runs every queue of the clock one task at a time, and when nothing is
    // due, moves the clock to the next timer; at the time-out it stops, with time at the deadline.
    // `done` is asked first and after every task; true when it held. Pumps may nest.
    bool pumpUntil(const std::function<bool()>& done, std::uint64_t timeoutNs);
    std::unique_ptr<DescriptorWatch> watchReadable(int fd, Task readable) override;
    void post(Task task) override;
    const std::string& name() const override { return name_; }
    std::uint64_t nowNs() const override { return clock_->nowNs(); }

    const std::shared_ptr<ManualClock>& clock() const { return clock_; }
    // Both also serve the descriptor watches, after the clock's queues ran to idle. A task that
    // leaves its descriptor readable runs again, up to the clock's bound on tasks.
    std::size_t runUntilIdle();
    std::size_t advance(std::uint64_t ns);

    struct Watches;

  protected:
    void scheduleAt(std::uint64_t deadlineNs, Task task) override;

  private:
    // Posts the task of every watched descriptor that has something to read; true when any.
    bool postReadable();

    std::shared_ptr<ManualClock> clock_;
    std::string name_ = "main";
    // Shared with the watches, so a watch that outlives the queue ends quietly.
    std::shared_ptr<Watches> watches_;
};

}  // namespace duvela::platform
