/*
 * Holds the plain decisions around a report build and the timed wait. waitUntil fixes a deadline
 * on the queue's clock, then a shared Wait object alternates between test and answered until one
 * of them ends it.
 */
#include "DuvelaMacCore/Checks/ReportBuildPolicy.h"

namespace duvela::ReportBuildPolicy {

Start decideStart(bool building, bool closing) {
    if (building) return Start::alreadyBuilding;
    if (closing) return Start::closed;
    return Start::start;
}

Finish decideFinish(bool closing) {
    return closing ? Finish::discard : Finish::deliver;
}

AfterWait decideAfterWait(bool finished) {
    return finished ? AfterWait::proceed : AfterWait::stopAndAsk;
}

namespace {

// Only the pending callbacks own this object, so it lives until the last of them is gone. The
// queue is held by reference and must outlive the wait.
struct Wait : std::enable_shared_from_this<Wait> {
    platform::Queue& queue;
    std::uint64_t deadlineNs;
    std::uint64_t intervalNs;
    Check condition;
    std::function<void(bool)> done;

    Wait(platform::Queue& q, std::uint64_t deadline, std::uint64_t interval, Check c,
         std::function<void(bool)> d)
        : queue(q),
          deadlineNs(deadline),
          intervalNs(interval),
          condition(std::move(c)),
          done(std::move(d)) {}

    void test() {
        condition([self = shared_from_this()](bool holds) {
            // The answer may come from another queue; the rest of the wait belongs to ours.
            self->queue.post([self, holds] { self->answered(holds); });
        });
    }

    void answered(bool holds) {
        // The answer is looked at before the clock, so a condition that holds at or past the
        // deadline still succeeds.
        if (holds) return done(true);
        if (queue.nowNs() >= deadlineNs) return done(false);
        queue.postAfter(intervalNs, [self = shared_from_this()] { self->test(); });
    }
};

}  // namespace

void waitUntil(platform::Queue& queue, std::uint64_t limitNs, std::uint64_t intervalNs,
               Check condition, std::function<void(bool)> done) {
    const std::uint64_t now = queue.nowNs();
    // A sum that would overflow is capped at the maximum, since a wrapped deadline would already
    // have passed.
    const std::uint64_t deadline = limitNs > UINT64_MAX - now ? UINT64_MAX : now + limitNs;
    std::make_shared<Wait>(queue, deadline, intervalNs, std::move(condition), std::move(done))
        ->test();
}

}  // namespace duvela::ReportBuildPolicy
