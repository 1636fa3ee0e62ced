// The holder of one callback through which a component on one queue reports events to an owner
// that installs or replaces the callback from another thread (the injectors report through such
// slots; the engine installs the handlers).
//
// The mutex is held only to swap or copy the handler, never while it runs, so a handler may set or
// fire its own slot. A fire that copied the old handler just before a set still calls it, possibly
// after the set returned: owners therefore install handlers that reach them through a weak
// reference (setWeak), so a late call never reaches a destroyed owner.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace duvela {

template <class T>
class HandlerSlot {
  public:
    struct Handler {
        std::function<void(T)> call;
    };

    HandlerSlot() = default;
    HandlerSlot(const HandlerSlot&) = delete;
    HandlerSlot& operator=(const HandlerSlot&) = delete;

    // An empty function clears the slot.
    void set(std::function<void(T)> callback) {
        std::shared_ptr<Handler> next =
            callback ? std::make_shared<Handler>(Handler{std::move(callback)}) : nullptr;
        std::lock_guard lock(mutex_);
        handler_.swap(next);
        // `next` now holds the previous handler and is released after the mutex.
    }

    // Installs a handler that calls `body(owner, value)` only while the owner is alive.
    template <class Owner, class Body>
    void setWeak(const std::shared_ptr<Owner>& owner, Body body) {
        set([weak = std::weak_ptr<Owner>(owner), body = std::move(body)](T value) {
            if (auto strong = weak.lock()) body(*strong, std::move(value));
        });
    }

    void fire(T value) {
        std::shared_ptr<Handler> handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        if (handler) handler->call(std::move(value));
    }

  private:
    std::mutex mutex_;
    std::shared_ptr<Handler> handler_;
};

}  // namespace duvela
