#include "Platform/Runtime/Queue.h"

#include <atomic>
#include <mutex>

namespace duvela::platform {

struct Timer::State {
    enum Phase { armed, fired, cancelled };
    std::mutex mutex;
    Phase phase = armed;
    bool repeating = false;
    std::shared_ptr<Task> task;

    // The task to run now, or null when the timer was cancelled (or already fired once).
    std::shared_ptr<Task> take() {
        std::lock_guard lock(mutex);
        if (phase != armed) return nullptr;
        if (repeating) return task;
        phase = fired;
        return std::move(task);
    }
};

bool Timer::cancel() {
    if (!state_) return false;
    std::shared_ptr<Task> released;
    std::lock_guard lock(state_->mutex);
    if (state_->phase != State::armed) return false;
    state_->phase = State::cancelled;
    // The task's captures are released now, not when the deadline would have come.
    released = std::move(state_->task);
    return true;
}

bool Timer::isActive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->phase == State::armed;
}

Timer Queue::postAfter(std::uint64_t delayNs, Task task) {
    auto state = std::make_shared<Timer::State>();
    state->task = std::make_shared<Task>(std::move(task));
    scheduleAt(nowNs() + delayNs, [state] {
        if (auto task = state->take()) (*task)();
    });
    return Timer(state);
}

namespace {

struct Repeater : std::enable_shared_from_this<Repeater> {
    Queue* queue;
    std::shared_ptr<Timer::State> state;
    std::uint64_t deadline;
    std::uint64_t interval;
    std::function<void(std::uint64_t, Task)> schedule;

    bool isArmed() const {
        std::lock_guard lock(state->mutex);
        return state->phase == Timer::State::armed;
    }
    void arm() {
        schedule(deadline, [self = shared_from_this()] { self->fire(); });
    }
    void fire() {
        auto task = state->take();
        if (!task) return;
        (*task)();
        // The task may have cancelled the timer and, with it, released the queue itself (an
        // owner let go in its own timer): the queue is not touched again then.
        if (!isArmed()) return;
        // Skip the deadlines a long stall missed rather than firing them back to back.
        const std::uint64_t now = queue->nowNs();
        deadline += interval;
        if (interval > 0 && deadline < now) deadline += (now - deadline) / interval * interval;
        if (interval == 0) deadline = now;
        arm();
    }
};

}  // namespace

Timer Queue::postRepeating(std::uint64_t firstDelayNs, std::uint64_t intervalNs, Task task) {
    auto state = std::make_shared<Timer::State>();
    state->repeating = true;
    state->task = std::make_shared<Task>(std::move(task));
    auto repeater = std::make_shared<Repeater>();
    repeater->queue = this;
    repeater->state = state;
    repeater->deadline = nowNs() + firstDelayNs;
    repeater->interval = intervalNs;
    repeater->schedule = [this](std::uint64_t deadline, Task t) {
        scheduleAt(deadline, std::move(t));
    };
    repeater->arm();
    return Timer(state);
}

namespace {
thread_local const Queue* runningQueue = nullptr;
}

const Queue* Queue::current() {
    return runningQueue;
}

bool Queue::isCurrent() const {
    return runningQueue == this;
}

Queue::RunningScope::RunningScope(const Queue* queue) : previous_(runningQueue) {
    runningQueue = queue;
}

Queue::RunningScope::~RunningScope() {
    runningQueue = previous_;
}

}  // namespace duvela::platform
