// A lock box: one value and the mutex that guards it, for state shared across queues. The value is
// reached only inside withLock, so it cannot be touched unguarded; never hold two boxes at once.
#pragma once

#include <mutex>
#include <type_traits>
#include <utility>

namespace duvela {

template <class T>
class Locked {
  public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}

    template <class F>
    auto withLock(F&& body) -> std::invoke_result_t<F, T&> {
        std::lock_guard lock(mutex_);
        return std::forward<F>(body)(value_);
    }
    // Read-only access from a const box.
    template <class F>
    auto read(F&& body) const -> std::invoke_result_t<F, const T&> {
        std::lock_guard lock(mutex_);
        return std::forward<F>(body)(value_);
    }

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    // Replaces the value and returns the previous one.
    T exchange(T value) {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, std::move(value));
    }

  private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace duvela
