// The rules that keep a support report from starting, from being zipped or from being delivered
// while the application closes or removes itself, and the two asynchronous steps that carry them
// out. Free of stored state: the caller says what "building" and "closing" mean.
//
// Asynchronous steps are continuations: a closed check or a condition is handed a callback and
// answers through it, on whatever queue it likes; the result goes to `done` on the queue of the
// last answer. The bounded wait runs on a queue and follows that queue's clock, so tests drive it
// in virtual time.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <utility>
#include <variant>

#include "Platform/Runtime/Queue.h"

namespace duvela::ReportBuildPolicy {

enum class Start { start, alreadyBuilding, closed };
enum class Finish { deliver, discard };
enum class AfterWait { proceed, stopAndAsk };

// A build skipped because the application was closing; every instance equals every other.
struct ClosedError {
    friend bool operator==(const ClosedError&, const ClosedError&) = default;
};

// A running build wins over closing: the request is ignored without a trace.
Start decideStart(bool building, bool closing);
Finish decideFinish(bool closing);
AfterWait decideAfterWait(bool finished);

using Answer = std::function<void(bool)>;
using Check = std::function<void(Answer)>;

// The failure of a build run: closing, or the finish step's own error unchanged.
template <class E>
using Failure = std::variant<ClosedError, E>;

// Checks `closed`, runs `work`, checks `closed` again, then runs `finish` with the work's value.
// The closed check runs exactly twice on the way to a finish; a close seen by either check drops
// everything after it and fails with ClosedError.
template <class W, class T, class E>
void runUnlessClosed(Check closed, std::function<void(std::function<void(W)>)> work,
                     std::function<std::expected<T, E>(W)> finish,
                     std::function<void(std::expected<T, Failure<E>>)> done) {
    using Result = std::expected<T, Failure<E>>;
    auto shared = std::make_shared<
        std::tuple<Check, std::function<std::expected<T, E>(W)>, std::function<void(Result)>>>(
        std::move(closed), std::move(finish), std::move(done));
    std::get<0> (*shared)([shared, work = std::move(work)](bool isClosed) mutable {
        if (isClosed) {
            std::get<2> (*shared)(Result(std::unexpect, ClosedError{}));
            return;
        }
        work([shared](W value) mutable {
            std::get<0> (*shared)([shared, value = std::move(value)](bool closedNow) mutable {
                auto& finishStep = std::get<1>(*shared);
                auto& deliver = std::get<2>(*shared);
                if (closedNow) {
                    deliver(Result(std::unexpect, ClosedError{}));
                    return;
                }
                auto finished = finishStep(std::move(value));
                if (finished)
                    deliver(Result(std::move(*finished)));
                else
                    deliver(Result(std::unexpect, Failure<E>(std::move(finished.error()))));
            });
        });
    });
}

// Tests `condition` at once and then after every pause of `intervalNs` on `queue`, until it holds
// (true) or the time since the start has reached `limitNs` (false, after one last test). The queue
// stays free during the pauses. `done` runs on `queue`.
void waitUntil(platform::Queue& queue, std::uint64_t limitNs, std::uint64_t intervalNs,
               Check condition, std::function<void(bool)> done);

}  // namespace duvela::ReportBuildPolicy
