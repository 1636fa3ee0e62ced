#include "DuvelaMacCore/Engine/ContinuousWaits.h"

#include <algorithm>
#include <utility>

#include "DuvelaBase/ElapsedTime.h"

namespace duvela {

namespace {

// How often a wait looks at the clock again, so that time spent asleep (which the main queue's
// timers do not count) ends the wait at most this late.
constexpr std::uint64_t sliceNs = 1'000'000'000;

std::uint64_t nsFromSeconds(double seconds) {
    if (!(seconds > 0)) return 0;
    const double ns = seconds * 1e9;
    return ns >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(ns);
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

std::shared_ptr<ContinuousWaits> ContinuousWaits::make(std::shared_ptr<platform::MainQueue> main,
                                                       std::function<std::uint64_t()> nowNs) {
    return std::shared_ptr<ContinuousWaits>(new ContinuousWaits(std::move(main), std::move(nowNs)));
}

ContinuousWaits::ContinuousWaits(std::shared_ptr<platform::MainQueue> main,
                                 std::function<std::uint64_t()> nowNs)
    : main_(std::move(main)), nowNs_(std::move(nowNs)) {}

ContinuousWaits::~ContinuousWaits() {
    for (const auto& task : anonymous_) task->timer.cancel();
}

void ContinuousWaits::after(double seconds, const std::shared_ptr<Task>& task,
                            std::function<void()> body) {
    const auto deadline = saturatingAdd(nowNs_(), nsFromSeconds(seconds));
    auto held = task;
    if (!held) {
        held = std::make_shared<Task>();
        anonymous_.insert(held);
    }
    wait(deadline, std::move(held), std::move(body));
}

void ContinuousWaits::wait(std::uint64_t deadlineNs, std::shared_ptr<Task> task,
                           std::function<void()> body) {
    if (task->cancelled) {
        anonymous_.erase(task);
        return;
    }
    const auto remaining = elapsedNs(deadlineNs, nowNs_());
    if (remaining == 0) {
        anonymous_.erase(task);
        body();
        return;
    }
    // The timer's closure holds the task weakly: the task holds the timer, and whoever owns the
    // task (its owner's field, or this object's set) decides its life.
    task->timer =
        main_->postAfter(std::min(remaining, sliceNs),
                         [weak = weak_from_this(), deadlineNs, weakTask = std::weak_ptr<Task>(task),
                          body = std::move(body)]() mutable {
                             auto self = weak.lock();
                             auto task = weakTask.lock();
                             if (self && task)
                                 self->wait(deadlineNs, std::move(task), std::move(body));
                         });
}

void ContinuousWaits::cancel(std::shared_ptr<Task>& task) {
    if (!task) return;
    task->cancelled = true;
    task->timer.cancel();
    task.reset();
}

}  // namespace duvela
