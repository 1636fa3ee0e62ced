// The lock box of the input jam that both injectors hold. Every read and write of the jam goes
// through withJam, which holds the lock for the few field updates of its body and never while
// waiting or calling out.
//
// A wait does not block its queue: it hands back a continuation that runs on the waiter's queue
// once the other side's counter reaches the sequence number (true) or the time-out passed
// (false), whichever comes first. The injector keeps its later work behind the waiting step, so
// the order of its queue is kept all the same.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "DuvelaMacCore/Input/InputJam.h"
#include "Platform/Runtime/Queue.h"

namespace duvela {

class InputJamBox {
  public:
    using Resume = std::function<void(bool reached)>;

    InputJamBox() = default;
    InputJamBox(const InputJamBox&) = delete;
    InputJamBox& operator=(const InputJamBox&) = delete;

    // Runs `body` on the jam under the lock; waits that its changes satisfy resume afterwards.
    template <class F>
    auto withJam(F&& body) -> std::invoke_result_t<F, InputJam&> {
        using R = std::invoke_result_t<F, InputJam&>;
        std::vector<std::shared_ptr<Waiter>> ready;
        if constexpr (std::is_void_v<R>) {
            {
                std::lock_guard lock(mutex_);
                std::forward<F>(body)(jam_);
                collectLocked(ready);
            }
            release(ready);
        } else {
            R result = [&] {
                std::lock_guard lock(mutex_);
                R r = std::forward<F>(body)(jam_);
                collectLocked(ready);
                return r;
            }();
            release(ready);
            return result;
        }
    }

    InputJam snapshot() const {
        std::lock_guard lock(mutex_);
        return jam_;
    }

    // Resumes once `pressesDecided` >= seq, or with false after `timeoutSeconds` on the queue's
    // clock. Sequence number 0, or a counter already there, resumes at once, before returning.
    void waitForPresses(std::uint64_t seq, double timeoutSeconds,
                        std::shared_ptr<platform::Queue> queue, Resume resume);
    // The same on `textsDone`.
    void waitForTexts(std::uint64_t seq, double timeoutSeconds,
                      std::shared_ptr<platform::Queue> queue, Resume resume);

  private:
    enum class Counter { presses, texts };
    struct Waiter;

    void wait(Counter counter, std::uint64_t seq, double timeoutSeconds,
              std::shared_ptr<platform::Queue> queue, Resume resume);
    void collectLocked(std::vector<std::shared_ptr<Waiter>>& ready);
    static void release(std::vector<std::shared_ptr<Waiter>>& ready);

    mutable std::mutex mutex_;
    InputJam jam_;
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace duvela
