// The order of an injector's work. Steps run on the injector's serial queue one at a time, in the
// order submitted; a step may wait (for the other injector, through the input jam) without
// blocking the queue's thread, and the steps behind it start only once it says it is done. This
// keeps the queue's first-in-first-out order across waits, the way a queue that slept would.
//
// The lane does not keep its queue alive: the injector owns the queue, and when the queue goes,
// the steps still pending go with it.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "Platform/Runtime/Queue.h"

namespace duvela {

class InjectorLane : public std::enable_shared_from_this<InjectorLane> {
  public:
    // Call once when the step has finished; later calls do nothing.
    using Done = std::function<void()>;
    using Step = std::function<void(Done)>;

    static std::shared_ptr<InjectorLane> make(std::shared_ptr<platform::Queue> queue);

    void submit(Step step);
    // A step that has finished when it returns.
    void submitPlain(std::function<void()> step);

    // None once the queue is gone.
    std::shared_ptr<platform::Queue> queue() const { return queue_.lock(); }

  private:
    explicit InjectorLane(std::weak_ptr<platform::Queue> queue) : queue_(std::move(queue)) {}
    void post();
    void runNext();

    std::weak_ptr<platform::Queue> queue_;
    std::mutex mutex_;
    std::deque<Step> pending_;
    bool running_ = false;
};

}  // namespace duvela
