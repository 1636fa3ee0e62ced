#pragma once
// Bounded waits on the capture service, whose completions may never come. Each wait races the
// completion against a one-shot timer on the global queue; whichever claims the `Once` first
// resumes the waiter, and the loser does nothing. A time-out fails with `CaptureError::startFailed`
// and the text "<what> が <seconds> 秒以内に完了しない". A completion that arrives after its
// time-out is handed to an optional `late` handler, so that, for example, a stream that starts
// after its caller gave up is stopped at once instead of running without an owner.

#include "DuvelaMacCore/Capture/CaptureError.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace duvela {

template <typename T>
using CaptureOutcome = std::expected<T, CaptureFailure>;

// Runs a block after a delay on a queue other than the waiter's (the global queue).
using AfterDelay = std::function<void(std::uint64_t delayNs, std::function<void()> block)>;

class Once {
  public:
    // True only for the first caller.
    bool claim() {
        std::lock_guard lock(mutex_);
        bool was = flag_;
        flag_ = true;
        return !was;
    }

  private:
    std::mutex mutex_;
    bool flag_ = false;
};

std::string timeoutText(const std::string& what, double seconds);

inline std::uint64_t secondsToNs(double seconds) {
    if (!(seconds > 0)) return 0;
    double ns = seconds * 1e9;
    return ns >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(ns);
}

// The value form; with T = void it is the plain form. `operation` starts the platform call and
// must call the completion it is given once (or never).
template <typename T>
void withTimeoutValue(const AfterDelay& after, double seconds, std::string what,
                      std::function<void(std::function<void(CaptureOutcome<T>)>)> operation,
                      std::function<void(CaptureOutcome<T>)> resume,
                      std::function<void(CaptureOutcome<T>)> late = nullptr) {
    auto once = std::make_shared<Once>();
    // The winner takes the waiter out, so that a completion the platform keeps forever does not
    // keep the waiter (and what it holds) alive.
    auto shared = std::make_shared<std::function<void(CaptureOutcome<T>)>>(std::move(resume));
    auto fire = [shared](CaptureOutcome<T> outcome) {
        auto waiter = std::exchange(*shared, nullptr);
        if (waiter) waiter(std::move(outcome));
    };
    after(secondsToNs(seconds), [once, fire, what, seconds] {
        if (once->claim())
            fire(std::unexpected(
                CaptureFailure(CaptureError::startFailed(timeoutText(what, seconds)))));
    });
    operation([once, fire, late = std::move(late)](CaptureOutcome<T> outcome) {
        if (once->claim())
            fire(std::move(outcome));
        else if (late)
            late(std::move(outcome));
    });
}

inline void withTimeout(const AfterDelay& after, double seconds, std::string what,
                        std::function<void(std::function<void(CaptureOutcome<void>)>)> operation,
                        std::function<void(CaptureOutcome<void>)> resume,
                        std::function<void(CaptureOutcome<void>)> late = nullptr) {
    withTimeoutValue<void>(after, seconds, std::move(what), std::move(operation), std::move(resume),
                           std::move(late));
}

}  // namespace duvela
