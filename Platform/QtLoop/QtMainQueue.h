// The main queue of the windowed application: its tasks, timers and descriptor watches run on
// Qt's event loop, on the thread that made the queue (the GUI thread), for as long as that loop
// runs. The model and the engine post to it from any thread as they do to the headless loop.
//
// Made after the QCoreApplication and released before it; tasks posted after the queue is gone are
// dropped. Timers follow the monotonic clock in nanoseconds (the clock of the other queues) and
// never fire before their deadline.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/Runtime/Queue.h"

class QObject;
class QTimer;

namespace duvela::platform {

class QtMainQueue final : public MainQueue {
  public:
    QtMainQueue();
    ~QtMainQueue() override;
    QtMainQueue(const QtMainQueue&) = delete;
    QtMainQueue& operator=(const QtMainQueue&) = delete;

    void post(Task task) override;
    std::unique_ptr<DescriptorWatch> watchReadable(int fd, Task readable) override;
    const std::string& name() const override { return name_; }
    std::uint64_t nowNs() const override;

  protected:
    void scheduleAt(std::uint64_t deadlineNs, Task task) override;

  private:
    // On the loop's thread: points the one Qt timer at the earliest deadline.
    void rearm();
    // On the loop's thread: runs every timer task that is due, earliest deadline first.
    void runDue();

    std::string name_ = "main";
    // Receives the posted calls; lives on the GUI thread, deleted with the queue.
    std::unique_ptr<QObject> context_;
    QTimer* timer_ = nullptr;  // a child of context_
    std::mutex timersMutex_;
    // Timer tasks by deadline; equal deadlines keep the order they were armed in.
    std::multimap<std::uint64_t, Task> timers_;
};

}  // namespace duvela::platform
