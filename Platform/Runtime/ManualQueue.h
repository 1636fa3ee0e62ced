// Test doubles of the queues: their tasks run on the test's thread when the test drives their
// ManualClock (runUntilIdle, advance), and their timers follow its virtual time. Any thread may
// post to them. Releasing a queue drops its pending tasks and timers.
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
    bool pumpUntil(const std::function<bool()>& done, std::uint64_t timeoutNs) override;
    void post(Task task) override;
    const std::string& name() const override { return name_; }
    std::uint64_t nowNs() const override { return clock_->nowNs(); }

    const std::shared_ptr<ManualClock>& clock() const { return clock_; }
    std::size_t runUntilIdle() { return clock_->runUntilIdle(); }
    std::size_t advance(std::uint64_t ns) { return clock_->advance(ns); }

  protected:
    void scheduleAt(std::uint64_t deadlineNs, Task task) override;

  private:
    std::shared_ptr<ManualClock> clock_;
    std::string name_ = "main";
};

}  // namespace duvela::platform
