#include "Platform/Runtime/AsioMainQueue.h"

#include "Platform/Runtime/AsioLoop.h"

#include <algorithm>
#include <chrono>

namespace duvela::platform {

AsioMainQueue::AsioMainQueue() : loop_(std::make_shared<AsioLoop>()) {}

AsioMainQueue::~AsioMainQueue() {
    stop();
}

void AsioMainQueue::run() {
    loop_->context.run();
}

void AsioMainQueue::stop() {
    loop_->context.stop();
}

bool AsioMainQueue::pumpUntil(const std::function<bool()>& done, std::uint64_t timeoutNs) {
    using Clock = std::chrono::steady_clock;
    auto& context = loop_->context;
    // A day stands for "no limit" without overflowing the clock's arithmetic.
    const auto limit =
        std::chrono::nanoseconds(std::min<std::uint64_t>(timeoutNs, 86'400'000'000'000));
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (context.stopped()) return false;
        // What is ready runs first (poll_one is the call Asio makes safe to nest); only then the
        // pump waits, at most until the deadline.
        if (context.poll_one() > 0) continue;
        if (Clock::now() >= deadline) return false;
        context.run_one_until(deadline);
    }
    return true;
}

void AsioMainQueue::post(Task task) {
    AsioLoop::post(loop_, this, std::move(task));
}

std::uint64_t AsioMainQueue::nowNs() const {
    return AsioLoop::nowNs();
}

asio::io_context& AsioMainQueue::context() {
    return loop_->context;
}

void AsioMainQueue::scheduleAt(std::uint64_t deadlineNs, Task task) {
    AsioLoop::scheduleAt(loop_, this, deadlineNs, std::move(task));
}

}  // namespace duvela::platform
