/*
 * Lets one injector wait for the other's progress without blocking a queue. A wait either finds
 * its counter far enough and resumes on the spot, or is stored and given a timer; from then on
 * withJam and the timer race for it, and the `claimed` flag lets one of them win. Waiters are
 * picked out under the lock but resumed after it is released, so a resume may use the box again.
 */
#include "DuvelaMacCore/Input/InputJamBox.h"

#include <algorithm>
#include <atomic>

namespace duvela {

struct InputJamBox::Waiter {
    Counter counter;
    std::uint64_t seq;
    // Not kept alive by a wait: a resume for a queue that is gone is dropped.
    std::weak_ptr<platform::Queue> queue;
    Resume resume;
    std::atomic<bool> claimed{false};

    bool claim() { return !claimed.exchange(true); }
    // Called once, by whoever claimed the waiter; the closure goes with the call.
    void fire(bool reached) {
        // The timer's closure can hold the waiter until the time-out, so emptying the member frees
        // what the resume captured as soon as it has run.
        Resume r = std::exchange(resume, nullptr);
        if (r) r(reached);
    }
};

void InputJamBox::waitForPresses(std::uint64_t seq, double timeoutSeconds,
                                 std::shared_ptr<platform::Queue> queue, Resume resume) {
    wait(Counter::presses, seq, timeoutSeconds, std::move(queue), std::move(resume));
}

void InputJamBox::waitForTexts(std::uint64_t seq, double timeoutSeconds,
                               std::shared_ptr<platform::Queue> queue, Resume resume) {
    wait(Counter::texts, seq, timeoutSeconds, std::move(queue), std::move(resume));
}

void InputJamBox::wait(Counter counter, std::uint64_t seq, double timeoutSeconds,
                       std::shared_ptr<platform::Queue> queue, Resume resume) {
    auto waiter = std::make_shared<Waiter>(counter, seq, queue, std::move(resume));
    bool reached = false;
    {
        // Test and registration share one lock; otherwise the counter could reach `seq` between
        // them and the waiter would be left to its time-out.
        std::lock_guard lock(mutex_);
        const std::uint64_t value =
            counter == Counter::presses ? jam_.pressesDecided : jam_.textsDone;
        reached = value >= seq;
        if (!reached) waiters_.push_back(waiter);
    }
    if (reached) {
        waiter->claim();
        waiter->fire(true);
        return;
    }
    // A negative or NaN time-out becomes 0, as converting it to an unsigned count would be
    // undefined.
    const double seconds = timeoutSeconds > 0 ? timeoutSeconds : 0;
    queue->postAfter(static_cast<std::uint64_t>(seconds * 1e9), [waiter] {
        if (waiter->claim()) waiter->fire(false);
    });
}

void InputJamBox::collectLocked(std::vector<std::shared_ptr<Waiter>>& ready) {
    std::erase_if(waiters_, [&](const std::shared_ptr<Waiter>& w) {
        // The timer does not touch the list, so waiters that timed out are cleared here, at the
        // next withJam.
        if (w->claimed) return true;
        const std::uint64_t value =
            w->counter == Counter::presses ? jam_.pressesDecided : jam_.textsDone;
        if (value < w->seq) return false;
        if (w->claim()) ready.push_back(w);
        return true;
    });
}

void InputJamBox::release(std::vector<std::shared_ptr<Waiter>>& ready) {
    for (auto& w : ready)
        if (auto queue = w->queue.lock()) queue->post([w] { w->fire(true); });
}

}  // namespace duvela
