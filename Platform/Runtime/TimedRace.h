// A completion raced against a one-shot timer: whichever comes first is delivered, once, on the
// given queue; the late one is dropped. The building block of the bounded waits around platform
// calls that may never complete.
//
// The race keeps itself alive until it is decided; the timer task holds only a weak reference, so
// a race whose completion already won releases everything at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "Platform/Runtime/Queue.h"

namespace duvela::platform {

template <class T>
class TimedRace : public std::enable_shared_from_this<TimedRace<T>> {
  public:
    // `done` receives the value, or none when the time ran out first.
    using Done = std::function<void(std::optional<T>)>;

    static std::shared_ptr<TimedRace> start(Queue& queue, std::uint64_t timeoutNs, Done done) {
        auto race = std::shared_ptr<TimedRace>(new TimedRace(queue, std::move(done)));
        race->self_ = race;  // before arming: a zero time-out may fire on another thread at once
        race->timer_ = queue.postAfter(timeoutNs, [weak = std::weak_ptr<TimedRace>(race)] {
            if (auto self = weak.lock()) self->deliver(std::nullopt, false);
        });
        return race;
    }

    // Callable from any thread. True when the value won; false when the race was already decided.
    bool complete(T value) { return deliver(std::move(value), true); }

    bool isDecided() const {
        std::lock_guard lock(mutex_);
        return !done_;
    }

  private:
    TimedRace(Queue& queue, Done done) : queue_(queue), done_(std::move(done)) {}

    bool deliver(std::optional<T> value, bool post) {
        Done done;
        std::shared_ptr<TimedRace> keep;
        {
            std::lock_guard lock(mutex_);
            if (!done_) return false;
            done = std::move(done_);
            done_ = nullptr;
            keep = std::move(self_);
        }
        if (post) {
            timer_.cancel();
            queue_.post([done = std::move(done), value = std::move(value)]() mutable {
                done(std::move(value));
            });
        } else {
            done(std::move(value));  // already on the queue: the timer fired there
        }
        return true;
    }

    Queue& queue_;
    mutable std::mutex mutex_;
    Done done_;
    Timer timer_;
    std::shared_ptr<TimedRace> self_;
};

}  // namespace duvela::platform
