// Queues: the one main queue that runs the model and the engine, and named serial queues for
// servers, capture and sending. Each runs its tasks one at a time in the order posted; timers
// deliver their task to the queue that armed them.
//
// Work on another queue hands its result back with `post`; closures that cross queues capture
// `std::weak_ptr`, never a raw `this`. Asynchronous steps are explicit continuations posted to the
// queue that owns the state (no coroutines).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace duvela::platform {

using Task = std::function<void()>;

// A handle to an armed timer. Cancelling on the timer's own queue guarantees the task will not run
// (again); from another thread a call already under way may still complete. Dropping the handle
// does not cancel.
class Timer {
  public:
    Timer() = default;

    // True when this call stopped the timer before its (next) run.
    bool cancel();
    // Armed and neither cancelled nor (for a one-shot timer) fired.
    bool isActive() const;

    struct State;
    explicit Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}

  private:
    std::shared_ptr<State> state_;
};

class Queue {
  public:
    virtual ~Queue() = default;

    // Runs the task after every task posted before it; callable from any thread.
    virtual void post(Task task) = 0;
    // Runs the task once, `delayNs` from now on this queue's clock.
    Timer postAfter(std::uint64_t delayNs, Task task);
    // Runs the task every `intervalNs` after `firstDelayNs`; deadlines do not drift with late runs.
    // A task that ends up releasing this queue must have cancelled the timer first.
    Timer postRepeating(std::uint64_t firstDelayNs, std::uint64_t intervalNs, Task task);

    // Whether the calling code runs as a task of this queue.
    bool isCurrent() const;
    // The queue whose task the calling thread is running, or null.
    static const Queue* current();

    virtual const std::string& name() const = 0;
    // The clock that this queue's timers follow (monotonic or virtual nanoseconds).
    virtual std::uint64_t nowNs() const = 0;

    // Marks the calling thread as running this queue's task while it lives.
    class RunningScope {
      public:
        explicit RunningScope(const Queue* queue);
        ~RunningScope();
        RunningScope(const RunningScope&) = delete;
        RunningScope& operator=(const RunningScope&) = delete;

      private:
        const Queue* previous_;
    };

  protected:
    // Arranges for `task` to be posted to this queue at `deadlineNs` of nowNs().
    virtual void scheduleAt(std::uint64_t deadlineNs, Task task) = 0;
};

class DescriptorWatch;

// The queue of the model, the engine state and the pairing flow. Whatever drives it (the headless
// loop, the window system's event loop, a test) also serves its descriptor watches.
class MainQueue : public Queue {
  public:
    // Runs `readable` as a task of this queue each time `fd` has something to read (or has hung
    // up), until the returned watch is destroyed; what the task leaves unread wakes it again. The
    // descriptor stays its owner's. Main thread only, with `fd` not negative.
    virtual std::unique_ptr<DescriptorWatch> watchReadable(int fd, Task readable) = 0;
};

// A named queue that runs on one thread of its own.
class SerialQueue : public Queue {};

}  // namespace duvela::platform
