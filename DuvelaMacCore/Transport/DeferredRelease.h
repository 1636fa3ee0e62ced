// Objects that must not be destroyed where they were let go (under a lock, on the capture
// queue): they wait here and `flush` lets them go on the queue given at construction.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "Platform/Runtime/Locked.h"
#include "Platform/Runtime/Queue.h"

namespace duvela {

template <class T>
class DeferredRelease : public std::enable_shared_from_this<DeferredRelease<T>> {
  public:
    static std::shared_ptr<DeferredRelease> make(std::shared_ptr<platform::Queue> queue) {
        return std::shared_ptr<DeferredRelease>(new DeferredRelease(std::move(queue)));
    }

    void add(std::vector<std::shared_ptr<T>> elements) {
        items_.withLock([&](auto& items) {
            for (auto& e : elements) items.push_back(std::move(e));
        });
    }

    // When something is held, a task on the queue takes the whole list and lets it go there.
    void flush() {
        if (items_.read([](const auto& items) { return items.empty(); })) return;
        queue_->post([self = this->shared_from_this()] {
            auto taken = self->items_.exchange({});
            taken.clear();
        });
    }

    std::size_t count() const {
        return items_.read([](const auto& items) { return items.size(); });
    }

  private:
    explicit DeferredRelease(std::shared_ptr<platform::Queue> queue) : queue_(std::move(queue)) {}

    Locked<std::vector<std::shared_ptr<T>>> items_;
    std::shared_ptr<platform::Queue> queue_;
};

}  // namespace duvela
