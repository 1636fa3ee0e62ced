#include "Platform/Runtime/ManualQueue.h"

namespace duvela::platform {

ManualQueue::ManualQueue(std::shared_ptr<ManualClock> clock, std::string name)
    : clock_(std::move(clock)), name_(std::move(name)) {}

ManualQueue::~ManualQueue() {
    clock_->forget(this);
}

void ManualQueue::post(Task task) {
    clock_->enqueue(this, std::move(task));
}

void ManualQueue::scheduleAt(std::uint64_t deadlineNs, Task task) {
    clock_->schedule(this, deadlineNs, std::move(task));
}

ManualMainQueue::ManualMainQueue(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}

ManualMainQueue::~ManualMainQueue() {
    clock_->forget(this);
}

bool ManualMainQueue::pumpUntil(const std::function<bool()>& done, std::uint64_t timeoutNs) {
    const std::uint64_t now = clock_->nowNs();
    const std::uint64_t deadline = timeoutNs > UINT64_MAX - now ? UINT64_MAX : now + timeoutNs;
    while (!done()) {
        if (clock_->runUntilIdle(1) > 0) continue;
        const auto next = clock_->nextDeadline();
        if (!next || *next > deadline) {
            clock_->waitUntil(deadline);
            return done();
        }
        clock_->waitUntil(*next);
    }
    return true;
}

void ManualMainQueue::post(Task task) {
    clock_->enqueue(this, std::move(task));
}

void ManualMainQueue::scheduleAt(std::uint64_t deadlineNs, Task task) {
    clock_->schedule(this, deadlineNs, std::move(task));
}

}  // namespace duvela::platform
