/*
 * Hands tasks and timers to a shared ManualClock, with the queue's own address as the key under
 * which the clock files them and later forgets them. The main queue adds watched descriptors on
 * top: once the clock has nothing to run, a poll that does not block turns each readable
 * descriptor into an ordinary posted task, which the clock runs in its next round. The entry table
 * has shared ownership, so the queue and its watches may be destroyed in either order.
 */
#include "Platform/Runtime/ManualQueue.h"

#include <poll.h>

#include <map>
#include <vector>

#include "Platform/Runtime/DescriptorWatch.h"

namespace duvela::platform {

struct ManualMainQueue::Watches {
    struct Entry {
        int fd;
        Task readable;
        // Its task waits on the queue: not looked at again before it ran.
        bool posted = false;
    };
    // Holds the owning reference; posted tasks keep weak ones, so erasing an entry is enough to
    // end its watch.
    std::map<std::uint64_t, std::shared_ptr<Entry>> entries;
    std::uint64_t nextID = 1;
};

namespace {

constexpr std::size_t taskBound = 1'000'000;

class ManualDescriptorWatch final : public DescriptorWatch {
  public:
    ManualDescriptorWatch(std::weak_ptr<ManualMainQueue::Watches> watches, std::uint64_t id)
        : watches_(std::move(watches)), id_(id) {}
    ~ManualDescriptorWatch() override {
        if (auto watches = watches_.lock()) watches->entries.erase(id_);
    }

  private:
    std::weak_ptr<ManualMainQueue::Watches> watches_;
    std::uint64_t id_;
};

}  // namespace

ManualQueue::ManualQueue(std::shared_ptr<ManualClock> clock, std::string name)
    : clock_(std::move(clock)), name_(std::move(name)) {}

ManualQueue::~ManualQueue() {
    clock_->forget(this);
}

void ManualQueue::post(Task task) {
    clock_->enqueue(this, std::move(task));
}

void ManualQueue::scheduleAt(std::uint64_t deadlineNs, Task task) {
    clock_->schedule(this, deadlineNs, std::move(task));
}

ManualMainQueue::ManualMainQueue(std::shared_ptr<ManualClock> clock)
    : clock_(std::move(clock)), watches_(std::make_shared<Watches>()) {}

ManualMainQueue::~ManualMainQueue() {
    clock_->forget(this);
}

bool ManualMainQueue::pumpUntil(const std::function<bool()>& done, std::uint64_t timeoutNs) {
    const std::uint64_t now = clock_->nowNs();
    // Saturates instead of wrapping: at now = 10 a time-out of UINT64_MAX would otherwise give a
    // deadline of 9, already past.
    const std::uint64_t deadline = timeoutNs > UINT64_MAX - now ? UINT64_MAX : now + timeoutNs;
    while (!done()) {
        if (clock_->runUntilIdle(1) > 0 || postReadable()) continue;
        const auto next = clock_->nextDeadline();
        // A timer exactly at the deadline still runs: from 100 with a time-out of 50, one at 150
        // is waited for and one at 151 is not.
        if (!next || *next > deadline) {
            clock_->waitUntil(deadline);
            return done();
        }
        clock_->waitUntil(*next);
    }
    return true;
}

std::size_t ManualMainQueue::runUntilIdle() {
    // The rounds share one budget: if the first runs 300 tasks, the next may run 999'700.
    std::size_t ran = clock_->runUntilIdle(taskBound);
    while (ran < taskBound && postReadable()) ran += clock_->runUntilIdle(taskBound - ran);
    return ran;
}

std::size_t ManualMainQueue::advance(std::uint64_t ns) {
    std::size_t ran = clock_->advance(ns, taskBound);
    while (ran < taskBound && postReadable()) ran += clock_->runUntilIdle(taskBound - ran);
    return ran;
}

std::unique_ptr<DescriptorWatch> ManualMainQueue::watchReadable(int fd, Task readable) {
    const auto id = watches_->nextID++;
    watches_->entries.emplace(id, std::make_shared<Watches::Entry>(fd, std::move(readable)));
    return std::make_unique<ManualDescriptorWatch>(watches_, id);
}

bool ManualMainQueue::postReadable() {
    std::vector<std::shared_ptr<Watches::Entry>> waiting;
    std::vector<pollfd> descriptors;
    for (const auto& [id, entry] : watches_->entries) {
        // Without this, a descriptor still unread would be posted again at each poll.
        if (entry->posted) continue;
        waiting.push_back(entry);
        descriptors.push_back(pollfd{entry->fd, POLLIN, 0});
    }
    if (descriptors.empty() || ::poll(descriptors.data(), descriptors.size(), 0) <= 0) return false;
    bool any = false;
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
        // A hang-up or an error is for the reader to find, as a read that fails.
        if ((descriptors[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        any = true;
        waiting[i]->posted = true;
        post([weak = std::weak_ptr(waiting[i])] {
            // A watch ended before its turn came runs nothing.
            auto entry = weak.lock();
            if (!entry) return;
            // Cleared before the call, so a pump nested in the task can see this descriptor again;
            // the locked `entry` keeps the task alive if it destroys its own watch.
            entry->posted = false;
            entry->readable();
        });
    }
    return any;
}

void ManualMainQueue::post(Task task) {
    clock_->enqueue(this, std::move(task));
}

void ManualMainQueue::scheduleAt(std::uint64_t deadlineNs, Task task) {
    clock_->schedule(this, deadlineNs, std::move(task));
}

}  // namespace duvela::platform
