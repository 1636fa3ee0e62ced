/*
 * Chains queued steps so that each one's completion posts the next. running_ stays true while a
 * step waits, which keeps submit from starting a second chain.
 */
#include "DuvelaMacCore/Input/InjectorLane.h"

#include <atomic>

namespace duvela {

std::shared_ptr<InjectorLane> InjectorLane::make(std::shared_ptr<platform::Queue> queue) {
    return std::shared_ptr<InjectorLane>(new InjectorLane(std::move(queue)));
}

void InjectorLane::submit(Step step) {
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(step));
        if (running_) return;
        running_ = true;
    }
    post();
}

void InjectorLane::post() {
    if (auto queue = queue_.lock()) queue->post([self = shared_from_this()] { self->runNext(); });
}

void InjectorLane::submitPlain(std::function<void()> step) {
    submit([step = std::move(step)](const Done& done) {
        step();
        done();
    });
}

void InjectorLane::runNext() {
    // The step runs outside the lock, so it may itself submit more work.
    Step step;
    {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) {
            running_ = false;
            return;
        }
        step = std::move(pending_.front());
        pending_.pop_front();
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    step([self = shared_from_this(), finished] {
        // A repeated call must not post again, or two steps could be under way at once. Posting
        // also avoids nesting steps on the stack.
        if (!finished->exchange(true)) self->post();
    });
}

}  // namespace duvela
