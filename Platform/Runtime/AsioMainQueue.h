// The headless main loop: the main queue of a run without a window system (servers, tests, the
// command line). Its tasks run on the thread that calls run(), until stop(), and inside pumpUntil
// on that thread.
#pragma once

#include <memory>
#include <string>

#include "Platform/Runtime/Queue.h"

namespace asio {
class io_context;
}

namespace duvela::platform {

struct AsioLoop;

class AsioMainQueue final : public MainQueue {
  public:
    AsioMainQueue();
    ~AsioMainQueue() override;

    // Runs tasks and timers on the calling thread until stop(); returns at once if already stopped.
    void run();
    // Callable from any thread, also from a task; later run() calls return at once.
    void stop();

    // Runs this queue's tasks and due timers on the calling thread, which must be the one running
    // the queue (inside one of its tasks, or its loop, or where run() would run), until `done`
    // holds or `timeoutNs` has passed; `done` is asked first and after every task. True when
    // `done` held. For tests and tools that wait on real I/O; pumps may nest, each bounded by its
    // own time-out.
    bool pumpUntil(const std::function<bool()>& done, std::uint64_t timeoutNs);
    std::unique_ptr<DescriptorWatch> watchReadable(int fd, Task readable) override;
    void post(Task task) override;
    const std::string& name() const override { return name_; }
    std::uint64_t nowNs() const override;
    asio::io_context& context();

  protected:
    void scheduleAt(std::uint64_t deadlineNs, Task task) override;

  private:
    std::string name_ = "main";
    std::shared_ptr<AsioLoop> loop_;
};

}  // namespace duvela::platform
