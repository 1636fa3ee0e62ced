// The bound on a quit: once armed, the process ends even when the teardown never finishes. After
// `firstDelay` it looks whether the teardown has started: not yet (the main thread never ran it)
// ends the process at once; started ends it `secondDelay` later, unless the teardown's own exit
// came first. Either way one line on standard error says that the teardown hung.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

namespace duvela {

// Written once by the quit's teardown on the main thread, read by the watchdog's thread.
class ShutdownFlag {
  public:
    void set() {
        std::lock_guard lock(mutex_);
        value_ = true;
    }
    bool value() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

  private:
    mutable std::mutex mutex_;
    bool value_ = false;
};

class QuitWatchdog {
  public:
    static constexpr std::chrono::seconds firstDelay{5};
    static constexpr std::chrono::seconds secondDelay{15};

    virtual ~QuitWatchdog() = default;
    virtual void arm(std::shared_ptr<const ShutdownFlag> flag) = 0;
};

// The process's watchdog: a detached thread that ends the process with status 0 through `_exit`.
class ThreadQuitWatchdog final : public QuitWatchdog {
  public:
    ThreadQuitWatchdog() = default;
    // Other delays, for the tests that run the whole program into its bound.
    ThreadQuitWatchdog(std::chrono::milliseconds first, std::chrono::milliseconds second)
        : first_(first), second_(second) {}
    void arm(std::shared_ptr<const ShutdownFlag> flag) override;

  private:
    std::chrono::milliseconds first_ = firstDelay;
    std::chrono::milliseconds second_ = secondDelay;
};

}  // namespace duvela
